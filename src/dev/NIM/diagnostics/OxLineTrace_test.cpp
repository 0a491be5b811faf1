/*
 * Drives OxLineTrace through its public calls and checks the statuses, sizes and bytes that come
 * back. A mode other than circular is chosen before Start, because a running trace refuses the
 * change. ReadAll then fetches the raw bytes and RecordData splits them into the data of each
 * record; the streaming test feeds RecordData from TakeStreamBlock instead. Sizes are picked
 * around the 2048-byte minimum capacity and the 16-byte header, so that limits are reached after
 * few writes.
 */
#include "dev/NIM/diagnostics/OxLineTrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxThread.h"
#include "platform/log/OxLogger.h"

namespace {

constexpr size_t kHeader = OxTraceRecordHeader::kSize;

// The data of every whole record in `raw`, in order.
std::vector<std::string> RecordData(const std::string& raw) {
  std::vector<std::string> out;
  size_t pos = 0;
  // pos stays at or below raw.size(), so the unsigned subtraction cannot wrap. With 26 bytes
  // holding one 10-byte record, the first pass moves pos to 26 and the 0 bytes then left end the
  // loop.
  while (raw.size() - pos >= kHeader) {
    auto h = OxTraceRecordHeader::Decode(reinterpret_cast<const unsigned char*>(raw.data() + pos));
    // The length is compared with what is left instead of being added to pos, so a huge value
    // cannot overflow a sum. A record whose data is cut short ends the list and is left out.
    if (h.length > raw.size() - pos - kHeader) break;
    out.push_back(raw.substr(pos + kHeader, h.length));
    pos += kHeader + h.length;
  }
  return out;
}

// Size and bytes come from two separate calls, so writers may get in between. Read copies whole
// records while they fit and returns the byte count, to which the string is then cut.
std::string ReadAll(OxLineTrace& trace) {
  std::string raw(trace.GetUsedSize(), '\0');
  raw.resize(trace.Read(raw.data(), raw.size()));
  return raw;
}

// The header is picked apart by hand and not through Decode, so that a mistake shared by Encode
// and Decode would still show. The clock's 1'700'000'123'456 ms split into 1'700'000'123 s in
// bytes 0 to 3 and 456 ms in bytes 4 and 5; padding is at 10 and 11, the length starts at 12.
TEST(OxLineTrace, TenByteRecordOccupiesTwentySixBytesWithLittleEndianHeader) {
  OxManualClockScope clock(1'700'000'123'456LL);
  OxLineTrace trace(2048);
  trace.Start();
  ASSERT_EQ(trace.Write("0123456789", 10), kOxTraceWritten);
  EXPECT_EQ(trace.GetUsedSize(), 26u);
  std::string raw = ReadAll(trace);
  ASSERT_EQ(raw.size(), 26u);
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  // The top byte is widened to unsigned first; as an int, a value of 128 or more shifted by 24
  // would reach the sign bit.
  uint32_t seconds = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  EXPECT_EQ(seconds, 1'700'000'123u);
  EXPECT_EQ(p[4] | (p[5] << 8), 456);
  EXPECT_EQ(p[10], 0);
  EXPECT_EQ(p[11], 0);
  EXPECT_EQ(p[12], 10);
  EXPECT_EQ(raw.substr(16), "0123456789");
}

// Offsets count minutes west of UTC, as POSIX zone strings do: EST5 gives 300 and IST-5:30 gives
// -(5 * 60 + 30) = -330. Summer time sets only the flag, so the June cases repeat the winter
// offset.
TEST(OxLineTrace, HeaderCarriesTheStandardZoneOffsetAndTheDaylightFlag) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned. Later the pointer is only
  // tested for null, which tells an unset TZ from an empty one.
  const std::string savedZone = saved != nullptr ? saved : "";
  struct Case {
    const char* zone;
    int64_t millis;  // UTC
    int16_t minutesWest;
    uint16_t daylight;
  } cases[] = {
      {"UTC0", 1'797'504'089'007LL, 0, 0},                            // December
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1'797'504'089'007LL, -60, 0},   // winter in Central Europe
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1'782'000'000'000LL, -60, 1},   // June: summer time
      {"EST5EDT,M3.2.0,M11.1.0", 1'797'504'089'007LL, 300, 0},        // winter in New York
      {"EST5EDT,M3.2.0,M11.1.0", 1'782'000'000'000LL, 300, 1},
      {"IST-5:30", 1'782'000'000'000LL, -330, 0},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    OxManualClockScope clock(c.millis);
    // A new trace for each case starts with zeroed zone fields, so nothing from the previous zone
    // carries over.
    OxLineTrace trace(2048);
    trace.Start();
    ASSERT_EQ(trace.WriteText("x"), kOxTraceWritten);
    std::string raw = ReadAll(trace);
    ASSERT_EQ(raw.size(), kHeader + 1);
    auto h = OxTraceRecordHeader::Decode(reinterpret_cast<const unsigned char*>(raw.data()));
    EXPECT_EQ(h.timezoneMinutes, c.minutesWest) << c.zone << " at " << c.millis;
    EXPECT_EQ(h.dstFlag, c.daylight) << c.zone << " at " << c.millis;
    EXPECT_EQ(h.seconds, static_cast<uint32_t>(c.millis / 1000));
  }
  if (saved != nullptr) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A record takes at most 22 bytes (16 plus "3:2999"), so 12,000 of them need no more than 264,000
// bytes and linear mode does not stop the trace. The reader takes snapshots meanwhile to contend
// for the lock.
TEST(OxLineTrace, WritersOnSeveralThreadsLeaveWholeRecordsInOrderPerThread) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 3000;
  OxLineTrace trace(4u << 20);  // holds every record
  ASSERT_TRUE(trace.SetMode(kOxTraceLinear));
  trace.Start();
  struct Writer : OxRunnable {
    OxLineTrace* trace;
    int id;
    void Run() override {
      for (int i = 0; i < kRecords; ++i) trace->WriteText(std::to_string(id) + ":" + std::to_string(i));
    }
  };
  struct Reader : OxRunnable {
    OxLineTrace* trace;
    std::atomic<bool> stop{false};
    void Run() override {
      while (!stop.load()) ReadAll(*trace);
    }
  } reader;
  reader.trace = &trace;
  OxThread readerThread(&reader);
  ASSERT_TRUE(readerThread.Start());
  // Each Writer has its own allocation, so the raw pointer its thread holds stays valid when the
  // vector grows.
  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<std::unique_ptr<OxThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    writers.push_back(std::make_unique<Writer>());
    writers.back()->trace = &trace;
    writers.back()->id = t;
    threads.push_back(std::make_unique<OxThread>(writers.back().get()));
    ASSERT_TRUE(threads.back()->Start());
  }
  for (auto& thread : threads) thread->WaitForThread();
  // The reader is stopped only after the writers have ended, so it overlaps all their work; the
  // final read then runs alone.
  reader.stop = true;
  readerThread.WaitForThread();
  std::vector<std::string> records = RecordData(ReadAll(trace));
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kRecords));
  // Threads may interleave freely, but the numbers of one thread must come as 0, 1, 2 and so on.
  // Together with the exact total this rules out lost, doubled and reordered records.
  std::vector<int> next(kThreads, 0);
  for (const std::string& r : records) {
    size_t colon = r.find(':');
    ASSERT_NE(colon, std::string::npos) << r;
    int id = std::stoi(r.substr(0, colon));
    ASSERT_TRUE(id >= 0 && id < kThreads) << r;
    EXPECT_EQ(std::stoi(r.substr(colon + 1)), next[id]++) << r;
  }
}

TEST(OxLineTrace, WriteStatuses) {
  OxLineTrace trace(2048);
  EXPECT_EQ(trace.Write("x", 1), kOxTraceNotRunning);
  trace.Start();
  EXPECT_EQ(trace.Write("x", 0), kOxTraceEmptyData);
  // A record has to be smaller than the capacity, header included: 2032 + 16 = 2048 is refused,
  // while one byte less makes 2047 and is taken.
  std::string big(2048 - kHeader, 'b');
  EXPECT_EQ(trace.Write(big.data(), big.size()), kOxTraceTooLarge);
  big.pop_back();
  EXPECT_EQ(trace.Write(big.data(), big.size()), kOxTraceWritten);
  // Only one byte is free, so the circular trace must drop the big record to store this 20-byte
  // one.
  EXPECT_EQ(trace.Printf("%s", "late"), kOxTraceWritten);
}

TEST(OxLineTrace, CapacityHasAFloorAndPrintfIsCut) {
  OxLineTrace trace(10);
  EXPECT_EQ(trace.GetCapacity(), OxLineTrace::kMinimumCapacity);
  EXPECT_EQ(trace.Printf("%d", 1), kOxTraceNotRunning);
  trace.Start();
  std::string longText(3000, 'p');
  ASSERT_EQ(trace.Printf("%s", longText.c_str()), kOxTraceWritten);
  auto records = RecordData(ReadAll(trace));
  ASSERT_EQ(records.size(), 1u);
  // The terminating null uses one of the 1024 bytes and is not stored, which leaves 1023.
  EXPECT_EQ(records[0].size(), OxLineTrace::kPrintfLimit - 1);
}

TEST(OxLineTrace, LinearModeStopsAtTheFirstRecordThatDoesNotFit) {
  OxLineTrace trace(2048);
  ASSERT_TRUE(trace.SetMode(kOxTraceLinear));
  trace.Start();
  std::string data(100, 'a');  // 116 bytes a record: 17 fit in 2048
  int written = 0;
  int status = kOxTraceWritten;
  while ((status = trace.Write(data.data(), data.size())) == kOxTraceWritten) ++written;
  // 17 records use 1972 bytes and the 76 left cannot hold another. The 18th write itself stops the
  // trace and reports kOxTraceNotRunning, and it sets the saved size as Stop would.
  EXPECT_EQ(written, 17);
  EXPECT_EQ(status, kOxTraceNotRunning);
  EXPECT_FALSE(trace.IsRunning());
  EXPECT_EQ(trace.Write("x", 1), kOxTraceNotRunning);
  EXPECT_EQ(trace.GetUsedSize(), 17u * 116u);
  EXPECT_EQ(trace.GetSavedSize(), 17u * 116u);
  EXPECT_EQ(RecordData(ReadAll(trace)).size(), 17u);
}

TEST(OxLineTrace, CircularModeKeepsTheNewestWholeRecordsInOrder) {
  OxLineTrace trace(2048);
  EXPECT_EQ(trace.GetMode(), kOxTraceCircular);
  trace.Start();
  // Records of varying sizes, so that the buffer wraps at every possible offset.
  for (int i = 0; i < 1000; ++i) {
    std::string data = "record " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), '.');
    ASSERT_EQ(trace.WriteText(data), kOxTraceWritten) << i;
  }
  auto records = RecordData(ReadAll(trace));
  ASSERT_GT(records.size(), 10u);
  for (size_t k = 0; k < records.size(); ++k) {
    // The newest record is number 999, so with 50 survivors k = 0 stands for 950 and k = 49 for
    // 999.
    int i = 1000 - static_cast<int>(records.size()) + static_cast<int>(k);
    EXPECT_EQ(records[k], "record " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), '.'));
  }
  EXPECT_LE(trace.GetUsedSize(), trace.GetCapacity());
}

TEST(OxLineTrace, SwitchingAWrappedCircularTraceToLinearKeepsItsRecords) {
  OxLineTrace trace(2048);
  trace.Start();
  // These records take 22 to 24 bytes each, 4690 in all, so the 2048-byte buffer has wrapped
  // before the mode changes.
  for (int i = 0; i < 200; ++i) trace.WriteText("line " + std::to_string(i));
  std::string before = ReadAll(trace);
  trace.Stop();
  ASSERT_TRUE(trace.SetMode(kOxTraceLinear));
  EXPECT_EQ(ReadAll(trace), before);
}

TEST(OxLineTrace, StreamingHandsTheFullBufferToTheReaderAndWritesOn) {
  OxLineTrace trace(2048);
  ASSERT_TRUE(trace.SetMode(kOxTraceStreaming));
  trace.Start();
  // 116-byte records: 17 fill a 2048-byte buffer.
  int next = 0;
  // Dots follow the number up to 100 bytes, so a prefix such as "17." identifies one record.
  auto write = [&] {
    std::string data = std::to_string(next++);
    data.resize(100, '.');
    return trace.Write(data.data(), data.size());
  };
  for (int i = 0; i < 17; ++i) ASSERT_EQ(write(), kOxTraceWritten);
  std::string block;
  EXPECT_FALSE(trace.TakeStreamBlock(block, 0));  // nothing full yet
  // The 18th record does not fit: the full buffer is handed over, writing goes on.
  ASSERT_EQ(write(), kOxTraceWritten);
  ASSERT_TRUE(trace.TakeStreamBlock(block, 0));
  auto handed = RecordData(block);
  ASSERT_EQ(handed.size(), 17u);
  EXPECT_EQ(handed.front().substr(0, 2), "0.");
  EXPECT_EQ(handed.back().substr(0, 3), "16.");
  // Another full buffer while the reader has not taken the last one: the record that
  // finds no room is dropped and reported, not claimed as written.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(write(), kOxTraceWritten);  // 18..33 fill buffer two
  ASSERT_EQ(write(), kOxTraceWritten);                                 // 34: hand-over
  for (int i = 0; i < 16; ++i) ASSERT_EQ(write(), kOxTraceWritten);  // 35..50
  // Record 34 opened the current buffer and 35 to 50 filled it, while the block with 17 to 33
  // still waits for the reader; 51 has nowhere to go.
  EXPECT_EQ(write(), kOxTraceDropped);                                 // 51
  EXPECT_EQ(trace.GetDroppedRecords(), 1u);
  ASSERT_TRUE(trace.TakeStreamBlock(block, 0));
  handed = RecordData(block);
  ASSERT_EQ(handed.size(), 17u);
  EXPECT_EQ(handed.front().substr(0, 3), "17.");
  // The last block: what the current buffer holds.
  ASSERT_TRUE(trace.TakeStreamBlock(block, 0, true));
  handed = RecordData(block);
  ASSERT_EQ(handed.size(), 17u);
  EXPECT_EQ(handed.front().substr(0, 3), "34.");
  EXPECT_EQ(handed.back().substr(0, 3), "50.");
  EXPECT_EQ(trace.GetUsedSize(), 0u);
  EXPECT_FALSE(trace.TakeStreamBlock(block, 0, true));
}

TEST(OxLineTrace, AttachedLoggerMirrorsRecordsAtTheInformationLevel) {
  OxLineTrace trace(2048);
  oxlm::diag::OxLogger* logger = trace.AttachLogger("mirror");
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(trace.AttachLogger("other"), logger);  // the first name stays
  EXPECT_EQ(logger->getName(), "mirror");
  trace.Start();
  // Nulls are expected as newlines, 0x7F and 0x01 unchanged, and the data containing 0x80 as hex.
  // An empty list means the threshold held the message back. The second string needs its explicit
  // length, or it would end at the first null.
  struct Case {
    std::string data;
    int32_t threshold;
    std::vector<std::string> messages;
  } cases[] = {
      {"plain text", oxlm::diag::kLevelInformation, {"plain text"}},
      {std::string("a\0b\0", 4), oxlm::diag::kLevelInformation, {"a\nb\n"}},
      {"\x7F\x01", oxlm::diag::kLevelInformation, {"\x7F\x01"}},
      {"\x80\x01z", oxlm::diag::kLevelInformation, {"hex: 80 01 7A"}},
      {"switched off", oxlm::diag::kLevelOff, {}},
      {"warnings only", oxlm::diag::kLevelWarning, {}},
  };
  for (const Case& c : cases) {
    oxlm::diag::OxLogCaptureScope capture;
    logger->setThreshold(c.threshold);
    // All six records together take 140 bytes, so nothing is dropped and the used size grows by
    // exactly one record each time.
    size_t before = trace.GetUsedSize();
    ASSERT_EQ(trace.Write(c.data.data(), c.data.size()), kOxTraceWritten) << c.data;
    EXPECT_EQ(trace.GetUsedSize(), before + kHeader + c.data.size()) << c.data;  // the trace keeps it anyway
    EXPECT_EQ(capture.Sink().GetMessages("mirror"), c.messages) << c.data;
  }
}

TEST(OxLineTrace, ModeSizeAndResetChangeOnlyWhileStopped) {
  OxLineTrace trace(4096);
  trace.Start();
  trace.WriteText("keep");
  EXPECT_FALSE(trace.SetMode(kOxTraceLinear));
  EXPECT_EQ(trace.Resize(8192), kOxTraceRunning);
  EXPECT_EQ(trace.Reset(), kOxTraceRunning);
  EXPECT_EQ(trace.GetCapacity(), 4096u);
  EXPECT_EQ(trace.GetMode(), kOxTraceCircular);
  trace.Halt();
  EXPECT_EQ(trace.GetSavedSize(), 0u);  // Halt leaves the saved size alone
  EXPECT_FALSE(trace.SetMode(7));
  EXPECT_EQ(trace.Resize(100), kOxTraceSizeTooSmall);
  EXPECT_EQ(trace.Resize(OxLineTrace::kMaximumCapacity + 1), kOxTraceSizeTooLarge);
  EXPECT_EQ(trace.GetUsedSize(), 20u);  // failed resizes change nothing
  EXPECT_EQ(trace.Resize(8192), kOxTraceResized);
  EXPECT_EQ(trace.GetCapacity(), 8192u);
  // A successful resize discards the records, so the next write counts from zero: 16 + 5 = 21.
  EXPECT_EQ(trace.GetUsedSize(), 0u);
  trace.Start();
  trace.WriteText("again");
  trace.Stop();
  EXPECT_EQ(trace.GetSavedSize(), 21u);
  EXPECT_EQ(trace.Reset(), kOxTraceResized);
  EXPECT_EQ(trace.GetUsedSize(), 0u);
}

}  // namespace
