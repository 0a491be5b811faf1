/*
 * Exercises the logger through its public calls and checks what comes out at three places: the
 * sink, the attached listeners and the formatted line. Tests that look at written records open an
 * OxLogCaptureScope first and read the records back from its sink. Registry loggers outlive a
 * test, along with their thresholds and listeners, so tests use logger names of their own and
 * detach stack-held listeners before returning.
 */
#include "platform/log/OxLogger.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxThread.h"

namespace oxlm::diag {
namespace {

// Keeps copies of the records, because they arrive by reference and the checks run after the call
// has returned. For a change it stores the threshold read at that moment. The vectors have no
// lock, so it suits loggers used from one thread.
struct RecordingListener : OxLoggerListener {
  void onLogRecord(const OxLogRecord& r) override { records.push_back(r); }
  void onLoggerChanged(OxLogger& l) override { changes.push_back(l.getThreshold()); }
  std::vector<OxLogRecord> records;
  std::vector<int32_t> changes;
};

TEST(OxLoggerTest, RegistryGivesOneLoggerPerName) {
  OxLogger& a = OxLogger::GetLogger("test.registry");
  EXPECT_EQ(&a, &OxLogger::GetLogger("test.registry"));
  EXPECT_NE(&a, &OxLogger::GetLogger("test.registry.other"));
  EXPECT_EQ(a.getName(), "test.registry");
}

TEST(OxLoggerTest, ThresholdDecidesWhatIsWritten) {
  OxLogCaptureScope capture;
  OxLogger& log = OxLogger::GetLogger("test.levels");
  log.setThreshold(kLevelInformation);
  // With the threshold at kLevelInformation, that level itself must pass. 19999 shows that a
  // number without a constant in this table is judged by its value too.
  struct Case {
    int32_t level;
    bool written;
  } cases[] = {{kLevelDebug, false}, {kLevelInformation, true}, {kLevelWarning, true},
               {kLevelError, true},  {kLevelFatal, true},       {19999, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(log.isEnabled(c.level), c.written) << c.level;
    // Empties the capture so that the count below belongs to this level alone: 0 for kLevelDebug,
    // 1 for kLevelInformation.
    capture.Sink().Clear();
    log.log(c.level, "m");
    EXPECT_EQ(capture.Sink().GetRecords().size(), c.written ? 1u : 0u) << c.level;
  }
  log.setThreshold(kLevelError);
  EXPECT_FALSE(log.isEnabled(kLevelInformation));
  log.setThreshold(kLevelOff);
  EXPECT_FALSE(log.isEnabled(kLevelFatal));
}

TEST(OxLoggerTest, RecordCarriesEveryField) {
  // Fixes the time so the formatted text can be compared exactly: 1'700'000'000 seconds and 123 ms
  // after the epoch is 2023-11-14 22:13:20.123 in UTC.
  OxManualClockScope clock(1'700'000'000'123LL);
  OxLogCaptureScope capture;
  OxLogger& log = OxLogger::GetLogger("NIM.NimUtils.OxNimConnection");
  // The __LINE__ - 1 that follows gives this statement's line only while the two stay adjacent; a
  // line put between them breaks the check on r.line. The UTF-16 part must arrive as UTF-8, where
  // ö is the two bytes C3 B6.
  OX_LOG(log, kLevelError, "Invalid version " << 7 << " from " << std::u16string(u"Jörg"));
  int line = __LINE__ - 1;
  auto records = capture.Sink().GetRecords();
  ASSERT_EQ(records.size(), 1u);
  const OxLogRecord& r = records[0];
  EXPECT_EQ(r.message, "Invalid version 7 from J\xC3\xB6rg");
  EXPECT_EQ(r.level, kLevelError);
  EXPECT_EQ(r.loggerName, "NIM.NimUtils.OxNimConnection");
  EXPECT_EQ(r.file, __FILE__);
  EXPECT_EQ(r.function, "TestBody");
  EXPECT_EQ(r.line, line);
  EXPECT_EQ(r.timeMillis, 1'700'000'000'123LL);
  EXPECT_EQ(r.threadId, OxThread::ThisThreadId());
  EXPECT_EQ(OxLogger::FormatRecord(r),
            "2023-11-14 22:13:20.123 ERROR [NIM.NimUtils.OxNimConnection] Invalid version 7 from J\xC3\xB6rg (" +
                std::string(__FILE__) + ":" + std::to_string(line) + " TestBody)");
}

TEST(OxLoggerTest, FormattedLineEscapesControlCharacters) {
  OxLogRecord r;
  r.level = kLevelWarning;
  r.loggerName = "x";
  // A raw line feed would let one message pass for two log lines, so it must come out as a
  // backslash and an n. The byte 1 has no short form and is expected as \x01.
  r.message = "a\nFAKE line\r\t\x01";
  std::string line = OxLogger::FormatRecord(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("a\\nFAKE line\\r\\t\\x01"), std::string::npos) << line;
}

TEST(OxLoggerTest, StreamFlushWritesOneRecordAndStartsAfresh) {
  OxLogCaptureScope capture;
  OxLogger& log = OxLogger::GetLogger("test.stream");
  log.setThreshold(kLevelInformation);
  {
    OxLogStream s(log, kLevelInformation);
    // Covers the conversions that could surprise: 255 in hex gives ff, the uint8_t prints as the
    // number 3 and not as a character, true prints as a word, and std::endl becomes a newline
    // inside the message.
    s << "Error " << std::hex << 255 << std::dec << " " << 1.5 << " " << static_cast<uint8_t>(3) << ' ' << true << std::endl;
    s.flush("file.cpp", "Fn", 12);
    // Must form a second record of its own, without the text that flush has already written.
    s << "left over";
  }  // the destructor writes the unflushed text
  auto records = capture.Sink().GetRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Error ff 1.5 3 true\n");
  EXPECT_EQ(records[0].file, "file.cpp");
  EXPECT_EQ(records[0].line, 12);
  EXPECT_EQ(records[1].message, "left over");
}

TEST(OxLoggerTest, MacroBuildsNothingWhenDisabled) {
  OxLogCaptureScope capture;
  OxLogger& log = OxLogger::GetLogger("test.macro");
  log.setThreshold(kLevelError);
  int built = 0;
  // Counts its own calls, which shows whether OX_LOG evaluates the message expression: not at all
  // for a disabled level, once for an enabled one.
  auto part = [&] {
    ++built;
    return "x";
  };
  OX_LOG(log, kLevelInformation, part());
  EXPECT_EQ(built, 0);
  OX_LOG(log, kLevelError, part());
  EXPECT_EQ(built, 1);
  EXPECT_EQ(capture.Sink().GetRecords().size(), 1u);
}

TEST(OxLoggerTest, ListenersSeeRecordsAndChangesUntilRemoved) {
  OxLogCaptureScope capture;
  OxLogger& log = OxLogger::GetLogger("test.listeners");
  RecordingListener a, b;
  log.addListener(&a);
  log.addListener(&a);  // once only
  log.addListener(&b);
  // Done after both addListener calls for a, so the single entry expected in a.changes also proves
  // that the second call added nothing.
  log.setThreshold(kLevelDebug);
  log.log(kLevelDebug, "one", "f.cpp", "g", 3);
  log.removeListener(&a);
  log.log(kLevelError, "two");
  // The logger stays in the registry while b lives on the stack, so without this the logger would
  // keep a dangling pointer.
  log.removeListener(&b);
  ASSERT_EQ(a.records.size(), 1u);
  EXPECT_EQ(a.records[0].message, "one");
  EXPECT_EQ(a.records[0].function, "g");
  EXPECT_EQ(b.records.size(), 2u);
  EXPECT_EQ(a.changes, std::vector<int32_t>{kLevelDebug});
  EXPECT_EQ(capture.Sink().GetMessages("test.listeners"), (std::vector<std::string>{"one", "two"}));
}

TEST(OxLoggerTest, ListenerMayRemoveItselfWhileCalled) {
  OxLogCaptureScope capture;
  OxLogger& log = OxLogger::GetLogger("test.selfremove");
  // Detaches itself inside the callback, so the logger has to accept a removal while it is
  // delivering a record. The second log call must then no longer reach it.
  struct Once : OxLoggerListener {
    explicit Once(OxLogger& l) : logger(l) {}
    void onLogRecord(const OxLogRecord&) override {
      ++calls;
      logger.removeListener(this);
    }
    OxLogger& logger;
    int calls = 0;
  } once(log);
  log.addListener(&once);
  log.log(kLevelFatal, "a");
  log.log(kLevelFatal, "b");
  EXPECT_EQ(once.calls, 1);
}

TEST(OxLoggerTest, LegacyLoggerIsOwnedAndStartsSwitchedOff) {
  OxLogCaptureScope capture;
  std::unique_ptr<OxLogger> legacy = OxLogger::CreateLegacyLogger("Nim DC Tracing");
  // The same name must not tie the owned logger to the registry's one.
  EXPECT_NE(legacy.get(), &OxLogger::GetLogger("Nim DC Tracing"));
  EXPECT_FALSE(legacy->isEnabled(kLevelInformation));
  RecordingListener l;
  legacy->addListener(&l);
  legacy->setThreshold(kLevelInformation);  // a follower is told of the switch
  EXPECT_EQ(l.changes, std::vector<int32_t>{kLevelInformation});
  const unsigned char bytes[] = {0x00, 0x7F, 0xFF};
  legacy->logBinary(kLevelInformation, bytes, sizeof bytes);
  ASSERT_EQ(l.records.size(), 1u);
  // Bytes print as two upper-case hex digits with leading zeros, so 0x00 gives 00.
  EXPECT_EQ(l.records[0].message, "hex: 00 7F FF");
  legacy->removeListener(&l);
}

TEST(OxLoggerTest, DefaultThresholdAppliesToRegistryLoggers) {
  int32_t before = OxLogger::GetDefaultThreshold();
  // Created before the default changes, to show that the new default reaches loggers that already
  // exist as well as later ones.
  OxLogger& existing = OxLogger::GetLogger("test.default.existing");
  OxLogger::SetDefaultThreshold(kLevelWarning);
  EXPECT_EQ(existing.getThreshold(), kLevelWarning);
  EXPECT_EQ(OxLogger::GetLogger("test.default.new").getThreshold(), kLevelWarning);
  // The default is process-wide, so it is put back for the tests that run afterwards.
  OxLogger::SetDefaultThreshold(before);
}

TEST(OxLoggerTest, LevelNames) {
  EXPECT_EQ(LevelName(kLevelDebug), "DEBUG");
  EXPECT_EQ(LevelName(kLevelInformation), "INFO");
  // A number between levels takes a level's name, while 5 matches none and shows its number.
  EXPECT_EQ(LevelName(30500), "WARNING");
  EXPECT_EQ(LevelName(kLevelError), "ERROR");
  EXPECT_EQ(LevelName(kLevelFatal), "FATAL");
  EXPECT_EQ(LevelName(5), "LEVEL5");
}

TEST(OxLoggerTest, ConcurrentWritersProduceWholeRecords) {
  OxLogCaptureScope capture;
  OxLogger& log = OxLogger::GetLogger("test.concurrent");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) OX_LOG(log, kLevelError, "t" << t << " i" << i);
    });
  }
  // Joining first ensures that all 4 x 200 = 800 records are written before they are counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.Sink().GetMessages("test.concurrent").size(), 800u);
}

}  // namespace
}  // namespace oxlm::diag
