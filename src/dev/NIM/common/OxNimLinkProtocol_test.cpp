/*
 * Checks the agent link's messages, hand-shake and full-map transfer against bytes built by hand.
 * The peer is a device with a prepared input, so both sides of a conversation run in one thread:
 * the answers are queued first, then the code under test runs, then its output is compared. U16,
 * U32, Ack and EntryBytes spell out the wire format apart from the production writers, so a
 * mistake made alike in writer and reader still shows. The transfer tests hold the clock at a
 * fixed time and cover the sender, the receiver, damaged input and finally a round trip between
 * two maps.
 */
#include "dev/NIM/common/OxNimLinkProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dev/NIM/common/OxNimUserMap.h"
#include "dev/NIM/common/OxNimUserMapCallback.h"
#include "platform/net/OxInetAddress.h"
#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "platform/foundation/OxClock.h"

namespace {

using namespace std::string_literals;
using OxNimLink::HandShakeResult;

// A device with a fixed input (what the peer sent) that records what is written.
class ScriptedDevice : public OxDevice {
 public:
  explicit ScriptedDevice(std::string input) : input_(std::move(input)) {}
  // The input does not depend on what was written. Once it runs out, a read gets nothing, which
  // the stream sees as a peer that has gone.
  size_t Read(void* buffer, size_t n) override { return input_.Read(buffer, n); }
  void Write(const void* buffer, size_t n) override { output_.append(static_cast<const char*>(buffer), n); }
  const std::string& Output() const { return output_; }
  // Zero here means that the code took the whole script, such as each queued acknowledgement.
  size_t Unread() const { return input_.Remaining(); }

 private:
  OxStringDevice input_;
  std::string output_;
};

// The high byte goes first, so 0x0102 becomes 01 02.
std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A value of -1 becomes FF FF FF FF, the failure acknowledgement.
std::string Ack(int32_t v) { return "ACK:" + U32(static_cast<uint32_t>(v)); }
// The binary form of an entry, spelled out byte by byte.
std::string EntryBytes(const std::u16string& user, uint16_t type, int32_t timeout, int32_t timestamp) {
  std::string out = U16(static_cast<uint16_t>(user.size()));
  for (char16_t c : user) out += U16(c);
  return out + U16(type) + U32(static_cast<uint32_t>(timeout)) + U32(static_cast<uint32_t>(timestamp));
}

constexpr int64_t kStartMillis = 1'700'000'000'000LL;
// The same moment as kStartMillis, in seconds, which is the unit of entry times.
constexpr int32_t kNow = 1'700'000'000;

TEST(NimLinkMessages, BytesOnTheWire) {
  OxStringDevice device;
  OxBStream stream(device);
  OxNimLink::WriteAck(stream, 120);
  OxNimLink::WriteAck(stream, -1);
  OxNimLink::WritePollRequest(stream, 0x0A010203);
  OxNimLink::WriteRemoveRecord(stream, 0x0A010203, 4);
  ASSERT_TRUE(OxNimLink::WriteAddRecord(stream, 0xC0A80001, OxNimUserEntry(u"D\\u", OxNimAgentType::DC, 0x01020304, 0x05060708)));
  OxNimLink::WritePassword(stream, u"");
  OxNimLink::WritePassword(stream, u"ab");
  // The writers do not flush, so without this call bytes could still sit in the stream when the
  // device is compared.
  stream.Flush();
  // The s suffix keeps the zero bytes inside the literals, where a plain C string would end at the
  // first one. 120 appears as 0x78, and the empty password is just its zero length.
  const std::string expected =
      "ACK:\x00\x00\x00\x78"s + "ACK:\xff\xff\xff\xff"s + "\x00\x00\x20\x04\x0a\x01\x02\x03"s +
      "\x00\x01\x0a\x01\x02\x03\x00\x04"s +
      "\x00\x02\xc0\xa8\x00\x01\x00\x03\x00\x44\x00\x5c\x00\x75\x00\x03\x01\x02\x03\x04\x05\x06\x07\x08"s +
      "\x00\x00"s + "\x00\x02\x00\x61\x00\x62"s;
  EXPECT_EQ(device.GetData(), expected);
}

TEST(NimLinkMessages, TransferPairsMatchTheEntryBinaryForm) {
  // These entries sit at the edges: an empty user, a surrogate pair, a negative time and the
  // longest user that a 16-bit length allows. With 122 units an entry takes 2 + 244 + 10 = 256
  // bytes and with 123 it takes 258, so the last two fall on either side of the piece limit.
  const std::vector<OxNimUserEntry> entries = {
      OxNimUserEntry(u"", OxNimAgentType::WKSPOLLING, 0, 1),
      OxNimUserEntry(u"DOM\\J\u00f6rg \U0001F600", OxNimAgentType::DC, 0x7FFFFFFF, -5),
      OxNimUserEntry(std::u16string(0xFFFF, u'x'), static_cast<OxNimAgentType>(0x12345), 0, 2),
      OxNimUserEntry(std::u16string(122, u'y'), OxNimAgentType::LOGON, 0x7FFFFFF0, 4),  // the last that fits one piece
      OxNimUserEntry(std::u16string(123, u'z'), OxNimAgentType::NDS, 0, 6),
  };
  for (const OxNimUserEntry& entry : entries) {
    OxNimUserMap map("", false);
    map.Start();
    map.InsertEntry(0x0A010203, entry, false);
    const auto snapshot = map.TakeTransferSnapshot();
    ASSERT_EQ(snapshot->count, 1u) << map.GetEntryCount();
    // Only the low 16 bits of the type are sent, so 0x12345 goes out as 0x2345. That is why the
    // type cannot be compared with the original after reading back.
    const std::string pair = U32(0x0A010203) + EntryBytes(entry.user, static_cast<uint16_t>(OxNimAgentTypeValue(entry.type)),
                                                          entry.timeout, entry.timestamp);
    EXPECT_EQ(snapshot->pairs, pair);
    // With a single pair there is one batch, and it ends where the pair ends.
    EXPECT_EQ(snapshot->batchEnds, std::vector<size_t>{pair.size()});
    // The first four bytes are the address, which ReadEntry does not expect.
    OxStringDevice in(pair.substr(4));
    OxBStream inStream(in);
    OxNimUserEntry back;
    ASSERT_TRUE(OxNimUserMap::ReadEntry(inStream, back));
    EXPECT_EQ(back.user, entry.user);
    EXPECT_EQ(back.timeout, entry.timeout);
    EXPECT_EQ(back.timestamp, entry.timestamp);
    // The entry itself is pair.size() - 4 bytes long, so this length drops just its last byte.
    OxStringDevice cut(pair.substr(4, pair.size() - 5));
    OxBStream cutStream(cut);
    EXPECT_FALSE(OxNimUserMap::ReadEntry(cutStream, back)) << "one byte short";
  }
}

TEST(NimLinkMessages, PollRequestDecoding) {
  const unsigned char request[8] = {0x00, 0x00, 0x20, 0x04, 0x0a, 0x01, 0x02, 0x03};
  // Differs from the request only in the last opcode byte, 0x2005 instead of 0x2004.
  const unsigned char other[8] = {0x00, 0x00, 0x20, 0x05, 0x0a, 0x01, 0x02, 0x03};
  EXPECT_TRUE(OxNimLink::DecodePollRequest(request).IsRequest());
  EXPECT_EQ(OxNimLink::DecodePollRequest(request).address, 0x0A010203u);
  EXPECT_FALSE(OxNimLink::DecodePollRequest(other).IsRequest());
}

TEST(NimLinkMessages, RecordReading) {
  using Kind = OxNimLink::Record::Kind;
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    size_t unreadAfter;  // bytes left for the next read
  };
  constexpr size_t kAnyRest = SIZE_MAX;  // a broken stream's position is unspecified
  const std::string add = U16(2) + U32(0x0A000001) + EntryBytes(u"D\\x", 3, 5, 6);
  // The extra "tail" stands for the next record and must stay unread. The unknown opcode leaves
  // its four following bytes, since nothing tells the reader how long such a record is. The
  // truncated entry announces five units and carries one.
  const std::vector<Case> cases = {
      {"add", add + "tail", Kind::Add, 4},
      {"remove", U16(1) + U32(0x0A000001) + U16(4) + "tail", Kind::Remove, 4},
      {"other opcode reads only the opcode", U16(7) + U32(0x0A000001), Kind::Other, 4},
      {"truncated entry", U16(2) + U32(0x0A000001) + U16(5) + U16('a'), Kind::BadEntry, kAnyRest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OxStringDevice device(c.bytes);
    OxBStream stream(device);
    const OxNimLink::Record record = OxNimLink::ReadRecord(stream);
    EXPECT_EQ(record.kind, c.kind);
    // The rest is taken through the stream rather than the device, so bytes the stream had already
    // fetched are counted too.
    std::string rest;
    char b;
    while (stream.ReadSome(&b, 1) == 1) rest += b;
    if (c.unreadAfter != kAnyRest) {
      EXPECT_EQ(rest.size(), c.unreadAfter);
    }
    if (c.kind == Kind::Add) {
      EXPECT_EQ(record.address, 0x0A000001u);
      EXPECT_EQ(record.entry, OxNimUserEntry(u"D\\x", OxNimAgentType::DC, 5, 6));
    }
    if (c.kind == Kind::Remove) {
      EXPECT_EQ(record.type, 4);
    }
  }
  OxStringDevice empty;
  OxBStream stream(empty);
  // A missing opcode throws, unlike a damaged entry, which is reported as BadEntry.
  EXPECT_THROW(OxNimLink::ReadRecord(stream), OxStreamException);
}

TEST(NimLinkHandShake, ServiceSide) {
  const uint32_t on = OxNimLink::WKS_POLLING_ON, off = OxNimLink::WKS_POLLING_OFF;
  struct Case {
    const char* name;
    std::string agentBytes;
    bool flagBefore;
    HandShakeResult result;
    bool flagAfter;
    bool passwordSent;
  };
  // The status and the answer are independent, so the flag follows the status even when the
  // password is refused. A wrong version answer stops before either is read, which leaves the flag
  // alone and sends no password.
  const std::vector<Case> cases = {
      {"accepted with polling", "OK\r\n" + U32(on) + U32(0x2000), false, HandShakeResult::Ok, true, true},
      {"polling off clears", "OK\r\n" + U32(off) + U32(0x2000), true, HandShakeResult::Ok, false, true},
      {"other status keeps the flag", "OK\r\n" + U32(0x1234) + U32(0x2000), true, HandShakeResult::Ok, true, true},
      {"refused", "OK\r\n" + U32(off) + U32(0x2001), false, HandShakeResult::AuthFailed, false, true},
      {"any other answer is a protocol error, not a refusal", "OK\r\n" + U32(off) + U32(0), false,
       HandShakeResult::BadAnswer, false, true},
      {"wrong version answer", "NO\r\n", false, HandShakeResult::VersionMismatch, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device(c.agentBytes);
    OxBStream stream(device);
    std::atomic<bool> flag{c.flagBefore};
    EXPECT_EQ(OxNimLink::ClientHandShake(stream, u"pw", flag), c.result);
    EXPECT_EQ(flag.load(), c.flagAfter);
    // The version goes out first in each case. The password follows as its length in units and
    // then the units, so "pw" makes six bytes.
    EXPECT_EQ(device.Output(), c.passwordSent ? "2\r\n"s + U16(2) + U16('p') + U16('w') : "2\r\n"s);
  }
  // Two of the four expected bytes arrive, so this is a broken stream and not a version mismatch.
  ScriptedDevice closed("OK");
  OxBStream stream(closed);
  std::atomic<bool> flag{false};
  EXPECT_THROW(OxNimLink::ClientHandShake(stream, u"", flag), OxStreamException);
}

class NimLinkTransfer : public ::testing::Test {
 protected:
  // Declared before the map, so the fixed clock is in place when the map is built and is removed
  // only after the map is gone.
  OxManualClockScope clock_{kStartMillis};
  OxNimUserMap map_{"", false};
  void SetUp() override { map_.Start(); }
  // Users get zero, one or two extra units in turn, so neighbouring pairs differ in size and a
  // wrong offset would show. Times are relative to kNow, with timeouts 600 seconds ahead of the
  // fixed clock.
  void Fill(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      map_.InsertEntry(static_cast<uint32_t>(0x0A000000 + i),
                       OxNimUserEntry(u"D\\u" + std::u16string(i % 3, u'x'), OxNimAgentType::DC, kNow + 600, kNow - 5),
                       false);
    }
  }
};

// Parses what the agent wrote, independently of our reader: the count, then for
// each batch its count and its pairs. Returns the batch counts.
std::vector<uint32_t> ParseTransfer(const std::string& bytes, uint32_t& total, size_t& entries) {
  // Expects output that ends on a batch boundary, because a batch cut in the middle makes the
  // stream throw.
  OxStringDevice device(bytes);
  OxBStream in(device);
  total = in.ReadUInt32();
  std::vector<uint32_t> batches;
  entries = 0;
  // The device is asked what is left, so this relies on the stream fetching no more than each read
  // needs.
  while (device.Remaining() > 0) {
    const uint32_t c = in.ReadUInt32();
    batches.push_back(c);
    for (uint32_t i = 0; i < c; ++i) {
      in.ReadUInt32();
      const uint16_t len = in.ReadUInt16();
      // Skips the user at two bytes a unit, then 10 bytes for the type, timeout and timestamp.
      in.ReadBytes(len * 2u + 10u);
      ++entries;
    }
  }
  return batches;
}

TEST_F(NimLinkTransfer, AgentSideBatchesAndAcknowledgements) {
  struct Case {
    size_t n;
    std::vector<uint32_t> batches;
  };
  // The exact multiples matter: 100 entries give two full batches with no empty one after them,
  // and no entries give the count alone.
  const std::vector<Case> cases = {{0, {}}, {50, {50}}, {120, {50, 50, 20}}, {100, {50, 50}}, {7, {7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    OxNimUserMap map("", false);
    map.Start();
    for (size_t i = 0; i < c.n; ++i) map.InsertEntry(static_cast<uint32_t>(i + 1), u"u", OxNimAgentType::DC, 600, false);
    // One acknowledgement for the count and one per batch; the values are not checked.
    std::string acks;
    // The loop runs once more than there are batches, because the count is acknowledged too. For
    // 120 entries that makes four.
    for (size_t i = 0; i <= c.batches.size(); ++i) acks += Ack(static_cast<int32_t>(i));
    ScriptedDevice device(acks);
    OxBStream stream(device);
    ASSERT_TRUE(map.WriteUserDataToNetwork(stream));
    EXPECT_EQ(device.Unread(), 0u) << "every acknowledgement is read";
    uint32_t total = 0;
    size_t entries = 0;
    EXPECT_EQ(ParseTransfer(device.Output(), total, entries), c.batches);
    EXPECT_EQ(total, c.n);
    EXPECT_EQ(entries, c.n);
  }
}

TEST_F(NimLinkTransfer, AgentSideStopsOnBadAcknowledgement) {
  Fill(120);
  struct Case {
    const char* name;
    std::string acks;
    size_t entriesSent;
  };
  // The sender waits after the count and after each batch, so a failure shows in how much was
  // sent: 50 entries when the second answer is -1, none when the first is bad. A peer that has
  // gone must end in false, not in an exception.
  const std::vector<Case> cases = {
      {"-1 after the first batch", Ack(120) + Ack(-1), 50},
      {"-1 for the count", Ack(-1), 0},
      {"wrong text", "NAK:" + U32(120), 0},
      {"peer gone after the count", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device(c.acks);
    OxBStream stream(device);
    EXPECT_FALSE(map_.WriteUserDataToNetwork(stream));
    uint32_t total = 0;
    size_t entries = 0;
    ParseTransfer(device.Output(), total, entries);
    EXPECT_EQ(entries, c.entriesSent);
  }
}

TEST_F(NimLinkTransfer, EntryWithoutBinaryFormIsLeftOutBeforeTheCount) {
  // 70,000 units exceed the 65,535 that the length field can carry.
  map_.InsertEntry(0x0A000001, OxNimUserEntry(std::u16string(70'000, u'x'), OxNimAgentType::DC, 0, kNow), false);
  map_.InsertEntry(0x0A000002, OxNimUserEntry(u"D\\b", OxNimAgentType::DC, 0, kNow), false);
  // The map itself keeps both entries. Only the transfer leaves one out.
  ASSERT_EQ(map_.GetEntryCount(), 2u);
  // Counted, it would leave the reader waiting for an entry that never comes; sent
  // whole, it would not fit its 16-bit length. The others still go over.
  ScriptedDevice device(Ack(1) + Ack(1));
  OxBStream stream(device);
  EXPECT_TRUE(map_.WriteUserDataToNetwork(stream));
  EXPECT_EQ(device.Unread(), 0u);
  // The total and the batch count are both 1, so they agree with the single pair that follows.
  EXPECT_EQ(device.Output(), U32(1) + U32(1) + U32(0x0A000002) + EntryBytes(u"D\\b", 3, 0, kNow));
}

TEST_F(NimLinkTransfer, ServiceSideAcknowledgesEachBatchAndKeepsAgentTimes) {
  std::string agent = U32(120);
  uint32_t address = 0x0A000001;
  // Addresses run on from batch to batch, so the last entry is at 0x0A000001 + 119.
  for (uint32_t batch : {50u, 50u, 20u}) {
    agent += U32(batch);
    for (uint32_t i = 0; i < batch; ++i) agent += U32(address++) + EntryBytes(u"D\\a", 3, kNow + 100, kNow - 50);
  }
  ScriptedDevice device(agent);
  OxBStream stream(device);
  ASSERT_TRUE(map_.ReadUserDataFromNetwork(stream));
  // The first answer repeats the total, and the others repeat the size of their batch.
  EXPECT_EQ(device.Output(), Ack(120) + Ack(50) + Ack(50) + Ack(20));
  EXPECT_EQ(map_.GetEntryCount(), 120u);
  OxNimUserEntry entry;
  ASSERT_TRUE(map_.GetEntry(entry, 0x0A000001 + 119, OxNimAgentType::DC));
  // Both times are stored as the agent sent them, not worked out again from the receiver's clock.
  EXPECT_EQ(entry, OxNimUserEntry(u"D\\a", OxNimAgentType::DC, kNow + 100, kNow - 50));

  // An empty transfer succeeds after its one acknowledgement, even into a map that already has
  // entries.
  ScriptedDevice none(U32(0));
  OxBStream noneStream(none);
  EXPECT_TRUE(map_.ReadUserDataFromNetwork(noneStream));
  EXPECT_EQ(none.Output(), Ack(0));
}

// The service acknowledges a batch once all its bytes have been read, before it
// decodes or applies any of them, and reads nothing of the next batch first (without
// read-ahead). The peer's bytes arrive a few at a time.
TEST_F(NimLinkTransfer, ServiceSideAcknowledgesABatchOnceItsBytesAreInBeforeApplyingIt) {
  class TrickleDevice : public OxDevice {
   public:
    TrickleDevice(std::string input, OxNimUserMap& map) : input_(std::move(input)), map_(map) {}
    // At most three bytes a call, so even a 4-byte count has to be put together from several
    // reads.
    size_t Read(void* buffer, size_t n) override { return input_.Read(buffer, std::min<size_t>(n, 3)); }
    // Each write notes how much input was used and how many entries the map held at that moment.
    // The expected lists below have one element per acknowledgement, so each must arrive as a
    // single write.
    void Write(const void* buffer, size_t n) override {
      output.append(static_cast<const char*>(buffer), n);
      readAtAck.push_back(consumed());
      entriesAtAck.push_back(map_.GetEntryCount());
    }
    size_t consumed() const { return total - input_.Remaining(); }
    std::string output;
    std::vector<size_t> readAtAck, entriesAtAck;
    // The creator has to set this to the full input length before the first write, or consumed()
    // would be wrong.
    size_t total = 0;

   private:
    OxStringDevice input_;
    OxNimUserMap& map_;
  };
  std::string agent = U32(53);
  std::vector<size_t> batchEnds;
  uint32_t address = 0x0A000001;
  for (uint32_t batch : {50u, 3u}) {
    agent += U32(batch);
    for (uint32_t i = 0; i < batch; ++i) {
      // User lengths start at 161, since 0x0A000001 is 167,772,161, run up to 199 and go on from 0
      // to 13. Batches therefore mix long, short and empty users.
      agent += U32(address) + EntryBytes(std::u16string(address % 200, u'u'), 3, kNow + 100, kNow - 50);
      ++address;
    }
    batchEnds.push_back(agent.size());
  }
  OxNimUserMap receiver("", false);
  receiver.Start();
  TrickleDevice device(agent, receiver);
  device.total = agent.size();
  OxBStream stream(device);
  ASSERT_TRUE(receiver.ReadUserDataFromNetwork(stream));
  EXPECT_EQ(device.output, Ack(53) + Ack(50) + Ack(3));
  // The first acknowledgement needs only the 4-byte count. The others come exactly at the end of
  // their batch, so no byte of the next one has been touched.
  EXPECT_EQ(device.readAtAck, (std::vector<size_t>{4, batchEnds[0], batchEnds[1]}));
  // The first batch is acknowledged while the map is still empty, and the second when it holds the
  // first 50 but none of the last three.
  EXPECT_EQ(device.entriesAtAck, (std::vector<size_t>{0, 0, 50}));
  EXPECT_EQ(receiver.GetEntryCount(), 53u);
  OxNimUserEntry entry;
  ASSERT_TRUE(receiver.GetEntry(entry, 0x0A000001 + 52, OxNimAgentType::DC));
  EXPECT_EQ(entry, OxNimUserEntry(std::u16string((0x0A000001 + 52) % 200, u'u'), OxNimAgentType::DC, kNow + 100,
                                  kNow - 50));
}

TEST_F(NimLinkTransfer, ServiceSideRefusesDamagedTransfers) {
  const std::string one = U32(0x0A000001) + EntryBytes(u"a", 3, kNow + 100, kNow);
  const std::string two = U32(0x0A000002) + EntryBytes(u"b", 3, kNow + 100, kNow);
  struct Case {
    const char* name;
    std::string agent;
    std::string expectedAcks;
    size_t applied;
  };
  // A bad batch count is refused before its entries are read, even when the bytes for them are
  // there. If the stream ends where a batch count is due, no failure acknowledgement follows. The
  // huge total 0xFFFFFFFF is echoed as its 32 bits, which read as -1, and the one complete batch
  // after it is still applied before the missing next batch makes the result false.
  const std::vector<Case> cases = {
      {"batch count 0 while entries remain", U32(2) + U32(0), Ack(2) + Ack(-1), 0},
      {"batch count over 50", U32(100) + U32(51) + one, Ack(100) + Ack(-1), 0},
      {"batch count over what remains", U32(1) + U32(2) + one + two, Ack(1) + Ack(-1), 0},
      {"entry cut short: the pairs before it stay", U32(3) + U32(3) + one + two + U32(0x0A000003) + U16(9) + U16('x'),
       Ack(3) + Ack(-1), 2},
      {"stream ends after the count", U32(5), Ack(5), 0},
      {"huge count, little data", U32(0xFFFFFFFF) + U32(1) + one, Ack(-1) + Ack(1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OxNimUserMap map("", false);
    map.Start();
    ScriptedDevice device(c.agent);
    OxBStream stream(device);
    // Broken input must end in a false result here, since an exception would fail the test.
    EXPECT_FALSE(map.ReadUserDataFromNetwork(stream));
    EXPECT_EQ(device.Output(), c.expectedAcks);
    EXPECT_EQ(map.GetEntryCount(), c.applied);
  }
}

// The count is traced as a line of the receiving map's own trace, also when another
// map holds the published trace name.
TEST_F(NimLinkTransfer, ServiceSideTracesTheCountInTheReceivingMapsTrace) {
  OxNimUserMap receiver("", false);
  receiver.Start();
  OxLineTrace& published = map_.GetTrace();
  OxLineTrace& own = receiver.GetTrace();
  // Both traces run during the transfer, so a line sent to the wrong one would be caught there and
  // not simply lost.
  published.Start();
  own.Start();
  ScriptedDevice device(U32(0));
  OxBStream stream(device);
  ASSERT_TRUE(receiver.ReadUserDataFromNetwork(stream));
  published.Stop();
  own.Stop();
  auto text = [](OxLineTrace& trace) {
    std::string raw(trace.GetUsedSize(), '\0');
    // The buffer starts at the used size and is then cut to what Read delivered, so the decoder
    // gets no padding.
    raw.resize(trace.Read(raw.data(), raw.size()));
    OxTextDecode decoder;
    return OxDecodeToString(decoder, raw.data(), raw.size());
  };
  EXPECT_NE(text(own).find("NimUserMap::InsertUserData inserting 0\n"), std::string::npos);
  EXPECT_EQ(text(published).find("InsertUserData"), std::string::npos);
}

TEST_F(NimLinkTransfer, RoundTripThroughOurOwnReaderAndWriter) {
  Fill(75);
  // Adds an entry of another type with an empty user, which makes 76 entries and batches of 50 and
  // 26.
  map_.InsertEntry(0x0B000001, OxNimUserEntry(u"", OxNimAgentType::WKSPOLLING, 0, kNow), false);
  // Agent output with the acknowledgements pre-loaded, then read back by the service.
  ScriptedDevice agent(Ack(76) + Ack(50) + Ack(26));
  OxBStream agentStream(agent);
  ASSERT_TRUE(map_.WriteUserDataToNetwork(agentStream));
  OxNimUserMap copy("", false);
  copy.Start();
  // What the agent wrote becomes the service's input unchanged, so the two sides must agree on
  // each byte.
  ScriptedDevice service(agent.Output());
  OxBStream serviceStream(service);
  ASSERT_TRUE(copy.ReadUserDataFromNetwork(serviceStream));
  EXPECT_EQ(service.Output(), Ack(76) + Ack(50) + Ack(26));
  auto a = map_.GetSnapshot(), b = copy.GetSnapshot();
  // Two maps need not list their entries in the same order. Each address has one entry here, so
  // sorting by address makes the lists comparable.
  std::sort(a.begin(), a.end(), [](auto& x, auto& y) { return x.first < y.first; });
  std::sort(b.begin(), b.end(), [](auto& x, auto& y) { return x.first < y.first; });
  EXPECT_EQ(a, b);
}

// Records what a map tells its listeners, in order.
class ChangeLog : public OxNimUserMapCallback {
 public:
  // The three unnamed numbers are left out of the line, which holds just the values compared
  // below.
  void AddRecord(const OxInetAddress& address, const OxNimUserEntry& entry, int32_t, int32_t, int32_t) override {
    lines.push_back("add " + address.ToString() + " " + makeString(entry.user) + " " +
                    std::to_string(OxNimAgentTypeValue(entry.type)) + " " + std::to_string(entry.timeout));
  }
  void RemoveRecord(const OxInetAddress& address, int32_t type) override {
    lines.push_back("remove " + address.ToString() + " " + std::to_string(type));
  }
  std::vector<std::string> lines;
};

// Listeners of the receiving map hear of each transferred entry with its user, and of
// the workstation-polling entry that a domain-controller entry ends, before its add.
TEST_F(NimLinkTransfer, ServiceSideTellsListenersOfEachEntryAsStored) {
  OxNimUserMap copy("", false);
  copy.Start();
  // Inserted before the listener is added, so the log starts with the transfer. Its address is the
  // second one that the agent sends.
  copy.InsertEntry(0x0A000002, OxNimUserEntry(u"D\\w", OxNimAgentType::WKSPOLLING, kNow + 60, kNow - 10), false);
  ChangeLog log;
  copy.AddCallback(&log);
  // The total and the only batch count, both 3.
  std::string agent = U32(3) + U32(3);
  for (uint32_t i = 1; i <= 3; ++i) agent += U32(0x0A000000 + i) + EntryBytes(u"D\\u" + std::u16string(i, u'x'), 3, kNow + 100, kNow - 50);
  ScriptedDevice device(agent);
  OxBStream stream(device);
  ASSERT_TRUE(copy.ReadUserDataFromNetwork(stream));
  const std::string timeout = std::to_string(kNow + 100);
  // The removal carries type 4, that of the polling entry inserted above, and comes between the
  // first and second add. Entries are therefore reported one by one in wire order, not collected
  // until the batch is done.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"add 10.0.0.1 D\\ux 3 " + timeout, "remove 10.0.0.2 4",
                                                 "add 10.0.0.2 D\\uxx 3 " + timeout,
                                                 "add 10.0.0.3 D\\uxxx 3 " + timeout}));
  // The log was declared after the map and is destroyed first, so it is removed here to keep the
  // map from holding a pointer to a dead listener.
  copy.RemoveCallback(&log);
}

}  // namespace
