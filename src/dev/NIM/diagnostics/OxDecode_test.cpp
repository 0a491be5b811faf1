/*
 * Checks the decoders' exact output, their handling of incomplete buffers, and how they behave on
 * large input, along with the factory that hands out decoders and traces. Most tests build raw
 * records with Record, join them into one buffer and compare the decoded text. The batch tests
 * swap in a decoder that counts its items and a stream buffer that reads this count, which shows
 * how far decoding had got when output began.
 */
#include "dev/NIM/diagnostics/OxDecode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <streambuf>
#include <ctime>
#include <string>

#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxTraceFactory.h"

namespace {

// 2026-12-17 10:41:29 UTC, a Thursday.
constexpr uint32_t kSeconds = 1797504089;

class OxDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected texts hold UTC times while the decoders print local time, so the zone is fixed
    // here; tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

std::string Record(const std::string& data, uint32_t seconds = kSeconds, uint16_t millis = 7) {
  OxTraceRecordHeader h;
  h.seconds = seconds;
  h.millis = millis;
  h.length = static_cast<uint32_t>(data.size());
  unsigned char bytes[OxTraceRecordHeader::kSize];
  h.Encode(bytes);
  // The explicit size keeps zero bytes in the header, which a C string conversion would stop at.
  return std::string(reinterpret_cast<char*>(bytes), sizeof(bytes)) + data;
}

TEST_F(OxDecodeTest, TextRecordsPrintTimeLengthAndText) {
  OxTextDecode decoder;
  std::string raw = Record("hello") + Record("second line", kSeconds + 1, 250);
  EXPECT_EQ(OxDecodeToString(decoder, raw.data(), raw.size()),
            "-----------------------------------------\n"
            "Time = Thu Dec 17 10:41:29.7 2026\n"
            "String Length = 5\n\nhello\n"
            "-----------------------------------------\n"
            "Time = Thu Dec 17 10:41:30.250 2026\n"
            "String Length = 11\n\nsecond line\n");
}

TEST_F(OxDecodeTest, HexRecordsPrintSixteenBytesALineWithCharacters) {
  OxHEXDecode decoder;
  std::string data = "ABCDEFGHIJKLMNOP";
  // The length of 4 is needed because the literal contains a NUL. These bytes spill onto a second
  // line, which is filled up with 12 blank cells of three characters.
  data += std::string("\x80\x0a\x00z", 4);
  std::string raw = Record(data);
  std::string text = OxDecodeToString(decoder, raw.data(), raw.size());
  EXPECT_EQ(text,
            "-----------------------------------------\n"
            "Time = Thu Dec 17 10:41:29.7 2026\n"
            "Data Length = 20\n\n"
            "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50   ABCDEFGHIJKLMNOP\n"
            "80  A  0 7A " + std::string(12 * 3, ' ') + "  ...z\n");
}

TEST_F(OxDecodeTest, EmptyAndCutBuffersDecodeOnlyWholeRecords) {
  OxTextDecode decoder;
  EXPECT_EQ(OxDecodeToString(decoder, nullptr, 0), "");
  std::string raw = Record("whole") + Record("cut off");
  // Leaves 4 of the 7 bytes of "cut off" while its header still says 7, so the walk must end after
  // "whole".
  raw.resize(raw.size() - 3);
  std::string text = OxDecodeToString(decoder, raw.data(), raw.size());
  EXPECT_NE(text.find("whole"), std::string::npos);
  EXPECT_EQ(text.find("cut"), std::string::npos);
  // A header that claims more data than the buffer has.
  std::string lying = Record("x");
  lying[12] = '\xff';
  lying[13] = '\xff';
  EXPECT_EQ(OxDecodeToString(decoder, lying.data(), lying.size()), "");
}

// Only the exact "TEXT" gives the text decoder; a different case or a trailing space gives the
// hexadecimal one. The length label in the output tells which decoder was made.
TEST_F(OxDecodeTest, DecoderFactoryChoosesByExactName) {
  struct Case {
    const char* name;
    bool text;
  } cases[] = {{"TEXT", true}, {"HEX", false}, {"text", false}, {"TEXT ", false}, {"", false}};
  std::string raw = Record("abc");
  for (const Case& c : cases) {
    OxDecode* decoder = OxTraceFactory::CreateDecoder(c.name);
    std::string out = OxDecodeToString(*decoder, raw.data(), raw.size());
    EXPECT_EQ(out.find("String Length") != std::string::npos, c.text) << c.name;
    EXPECT_EQ(out.find("Data Length") != std::string::npos, !c.text) << c.name;
    EXPECT_TRUE(OxTraceFactory::Release(decoder));
  }
}

TEST_F(OxDecodeTest, TraceFactoryKeepsTracesUntilReleased) {
  // Counts are compared with this starting value, so traces that are already alive don't disturb
  // the test.
  size_t before = OxTraceFactory::LiveTraceCount();
  OxLineTrace* trace = OxTraceFactory::CreateTrace();
  EXPECT_EQ(trace->GetCapacity(), OxTraceFactory::kDefaultTraceSize);
  EXPECT_FALSE(trace->IsRunning());
  EXPECT_EQ(OxTraceFactory::LiveTraceCount(), before + 1);
  // This trace lives on the stack and didn't come from the factory, so Release has to refuse it.
  OxLineTrace foreign(2048);
  EXPECT_FALSE(OxTraceFactory::Release(&foreign));
  EXPECT_TRUE(OxTraceFactory::Release(trace));
  EXPECT_EQ(OxTraceFactory::LiveTraceCount(), before);
}

TEST_F(OxDecodeTest, TraceRecordsDecodeRoundTrip) {
  OxLineTrace trace(4096);
  trace.Start();
  trace.WriteText("first");
  trace.Printf("value %d", 42);
  std::string raw(trace.GetUsedSize(), '\0');
  // Trims the buffer to what Read returned, so no filler zeros reach the decoder. The checks below
  // leave out the time line, which this test doesn't control.
  raw.resize(trace.Read(raw.data(), raw.size()));
  OxTextDecode decoder;
  std::string text = OxDecodeToString(decoder, raw.data(), raw.size());
  EXPECT_NE(text.find("String Length = 5\n\nfirst\n"), std::string::npos);
  EXPECT_NE(text.find("String Length = 8\n\nvalue 42\n"), std::string::npos);
}

// A text decoder that counts the items it makes.
class CountingDecode : public OxTextDecode {
 public:
  size_t made = 0;

 protected:
  std::unique_ptr<OxDecodeData> MakeItem(std::string data, uint32_t seconds, uint16_t millis) const override {
    // MakeItem is const, hence the cast; it is well defined because the tests create their
    // decoders as non-const objects.
    ++const_cast<CountingDecode*>(this)->made;
    return OxTextDecode::MakeItem(std::move(data), seconds, millis);
  }
};

// Records how many items the decoder had made when the first text arrived.
class FirstOutputProbe : public std::streambuf {
 public:
  explicit FirstOutputProbe(const CountingDecode& decoder) : decoder_(decoder) {}
  size_t madeAtFirstOutput = 0;
  size_t bytes = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    // bytes is still 0 only on the first write, so later batches don't overwrite the count.
    if (bytes == 0) madeAtFirstOutput = decoder_.made;
    bytes += static_cast<size_t>(n);
    return n;
  }
  // Counts a single character as one byte; the null pointer is fine because xsputn never reads it.
  int_type overflow(int_type c) override { return xsputn(nullptr, 1) == 1 ? c : traits_type::eof(); }

 private:
  const CountingDecode& decoder_;
};

TEST_F(OxDecodeTest, ManyRecordsAreDecodedABatchAtATime) {
  std::string raw;
  // 20000 records make 78 full batches of 256 and a rest of 32, so the print after the loop is
  // covered too.
  for (int i = 0; i < 20000; ++i) raw += Record("x");
  CountingDecode decoder;
  FirstOutputProbe probe(decoder);
  std::ostream out(&probe);
  decoder.Decode(raw.data(), raw.size(), out, 0);
  EXPECT_EQ(decoder.made, 20000u);
  EXPECT_LE(probe.madeAtFirstOutput, OxDecode::kBatchRecords);  // never the whole buffer at once
}

TEST_F(OxDecodeTest, BoundedDecodingStopsAtItsLimit) {
  std::string raw;
  for (int i = 0; i < 20000; ++i) raw += Record("x");
  CountingDecode decoder;
  bool cut = false;
  // The time line alone takes 34 bytes a record, so 256 records exceed 4096 bytes and the stream
  // fails within the first batch.
  std::string text = OxDecodeToBoundedString(decoder, raw.data(), raw.size(), 0, 4096, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(text.size(), 4096u);
  EXPECT_LE(decoder.made, 2 * OxDecode::kBatchRecords);  // the walk ended with the output
  // Reusing the decoder also shows that a cut run leaves no items behind to be printed again.
  std::string whole = OxDecodeToString(decoder, raw.data(), raw.size());
  EXPECT_EQ(whole.compare(0, text.size(), text), 0);
  // A limit equal to the text's size is the boundary case: everything fits, so nothing counts as
  // cut.
  text = OxDecodeToBoundedString(decoder, raw.data(), raw.size(), 0, whole.size(), cut);
  EXPECT_FALSE(cut);
  EXPECT_EQ(text, whole);
}

}  // namespace
