/*
 * Runs OxBStream over three kinds of device: an in-memory string, a real socket pair and a
 * scripted device that hands out odd-sized pieces. Most tests load bytes into a device and check
 * what the stream returns, what it throws, and how many bytes stay on the device or in the
 * stream's buffer. Writes reach a device only through Flush here, so tests that inspect the device
 * or read from the peer flush first.
 */
#include "platform/foundation/OxBStream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

TEST(OxBStreamTest, IntegersAreBigEndian) {
  OxStringDevice device;
  OxBStream out(device);
  out.WriteUInt16(0x0102);
  out.WriteUInt32(0x0A010203);
  out.WriteInt32(-1);
  out.WriteWString(u"A\u00E9");
  out.Flush();
  // The explicit length is needed because the literal contains zero bytes: 2 + 4 + 4 for the
  // integers and 2 × 2 for the string make 14.
  EXPECT_EQ(device.GetData(), std::string("\x01\x02\x0A\x01\x02\x03\xFF\xFF\xFF\xFF\x00\x41\x00\xE9", 14));

  OxBStream in(device);
  EXPECT_EQ(in.ReadUInt16(), 0x0102);
  EXPECT_EQ(in.ReadUInt32(), 0x0A010203u);
  EXPECT_EQ(in.ReadInt32(), -1);
  EXPECT_EQ(in.ReadWString(2), u"A\u00E9");
  EXPECT_THROW(in.ReadUInt16(), OxStreamException);
}

TEST(OxBStreamTest, NothingReachesTheDeviceBeforeFlushAndResetDropsIt) {
  OxStringDevice device;
  OxBStream out(device);
  out.WriteUInt32(7);
  EXPECT_EQ(device.GetData().size(), 0u);
  EXPECT_EQ(out.Pending(), 4u);
  out.Reset();
  // If Reset had kept the four pending bytes, this Flush would deliver them and the next check
  // would fail.
  out.Flush();
  EXPECT_EQ(device.GetData().size(), 0u);
}

TEST(OxBStreamTest, ShortReadsThrow) {
  struct Case {
    std::string data;
    int what;  // 0 = u16, 1 = u32, 2 = 3 wide chars, 3 = 10 bytes
  };
  // Each input ends just short of its request. The five-byte case holds two and a half code units
  // where three need six bytes, and it carries an explicit length because of its zero bytes.
  const Case cases[] = {{"", 0}, {"\x01", 0}, {"\x01\x02\x03", 1}, {std::string("\x00\x41\x00\x42\x00", 5), 2},
                        {"123456789", 3}};
  for (const Case& c : cases) {
    OxStringDevice device(c.data);
    OxBStream in(device);
    switch (c.what) {
      case 0: EXPECT_THROW(in.ReadUInt16(), OxStreamException); break;
      case 1: EXPECT_THROW(in.ReadUInt32(), OxStreamException); break;
      case 2: EXPECT_THROW(in.ReadWString(3), OxStreamException); break;
      default: EXPECT_THROW(in.ReadBytes(10), OxStreamException); break;
    }
  }
}

TEST(OxBStreamTest, HugeCountFromAPeerFailsWithoutAllocatingIt) {
  OxStringDevice device(std::string(100, 'x'));
  OxBStream in(device);
  // Four gigabytes announced, a hundred bytes present: a clean exception.
  EXPECT_THROW(in.ReadBytes(0xFFFFFFFFu), OxStreamException);
}

TEST(OxBStreamTest, SocketPeerClosedGivesStreamException) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  OxFdDevice a(fds[0], true, true);
  {
    // This device does not own its descriptor, so leaving the scope keeps the socket open and the
    // test closes it by hand below.
    OxFdDevice b(fds[1], true, false);
    OxBStream out(b);
    out.WriteUInt32(0xCAFEBABE);
    out.Flush();
  }
  ::close(fds[1]);
  OxBStream in(a);
  // The four bytes were queued in the kernel before the close, so they are still delivered; only
  // the read after them meets the end.
  EXPECT_EQ(in.ReadUInt32(), 0xCAFEBABEu);
  EXPECT_THROW(in.ReadUInt16(), OxStreamException);  // peer closed
  OxBStream out(a);
  // Writing to a closed peer raises the exception rather than SIGPIPE; the first
  // write may still be buffered by the kernel, the next ones fail.
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) {
          out.WriteUInt32(1);
          // Without a flush each time, the 400 bytes of the whole loop would stay in the stream's
          // buffer and never touch the socket.
          out.Flush();
        }
      },
      OxStreamException);
}

TEST(OxBStreamTest, ExactReadsLeaveUnreadBytesOnTheDevice) {
  OxStringDevice device(std::string("\x00\x01\x00\x02", 4));
  OxBStream in(device);
  EXPECT_EQ(in.ReadUInt16(), 1);
  EXPECT_EQ(device.Remaining(), 2u);
  in.SetReadAhead(4096);
  OxStringDevice device2(std::string("\x00\x01\x00\x02", 4));
  OxBStream in2(device2);
  in2.SetReadAhead(4096);
  EXPECT_EQ(in2.ReadUInt16(), 1);
  // With read-ahead the first read takes all four bytes at once; two are consumed and two wait in
  // the stream.
  EXPECT_EQ(in2.Buffered(), 2u);
  EXPECT_EQ(in2.ReadUInt16(), 2);
}

}  // namespace

namespace {

// A socket-like device whose peer first sent one byte, then whole 4-byte records:
// after every read one byte beyond what was consumed stays buffered.
class OffsetRecordsDevice : public OxDevice {
 public:
  explicit OffsetRecordsDevice(size_t total) : total_(total) {}
  size_t Read(void* buffer, size_t n) override {
    // The first call gives one byte and later ones up to four. A 4-byte read thus collects 1 + 4 =
    // 5 bytes and leaves one over, so the buffer is not empty between records.
    size_t count = std::min({n, total_ - given_, given_ == 0 ? size_t{1} : size_t{4}});
    std::memset(buffer, 'x', count);
    given_ += count;
    return count;
  }
  void Write(const void*, size_t) override {}

 private:
  size_t total_;
  size_t given_ = 0;
};

TEST(OxBStreamTest, ReadAheadBufferStaysSmallOnALongStream) {
  OffsetRecordsDevice device(1 << 20);
  OxBStream in(device);
  in.SetReadAhead(4096);
  // 2^18 reads of 4 bytes consume exactly the 2^20 bytes the device holds.
  for (int i = 0; i < (1 << 18); ++i) {
    in.ReadUInt32();
    // The size includes consumed bytes, so a buffer that discarded them only once fully drained
    // would grow towards 1 MiB here.
    ASSERT_LE(in.ReadBufferSize(), 32u * 1024) << i;
  }
}

}  // namespace
