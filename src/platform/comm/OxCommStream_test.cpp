/*
 * Checks the byte stream, the message frame built on it and the records that travel in it, all in
 * memory without a socket. The encoding carries no type marks, so the tests read values back in
 * exactly the order they were written. Malformed bodies are spelled out byte by byte, so that a
 * count can claim more than follows it.
 */
#include "platform/comm/OxCommStream.h"

#include <gtest/gtest.h>

#include "platform/comm/OxCommRecords.h"

namespace {

TEST(OxCommStream, RoundTripOfEveryKind) {
  OxCommStream s;
  // The last string gets an explicit length because it starts with a zero byte; as a plain literal
  // it would arrive empty.
  s << uint32_t{0xDEADBEEF} << int32_t{-5} << uint16_t{65535} << true << "narrow" << OxWString(u"wïde")
    << std::string("\0x", 2);
  s.WriteData("abc", 3);
  // The fixed fields take 4 + 4 + 2 + 4 = 14 bytes, a bool travelling as 32 bits. Each variable
  // field adds a 4-byte count: 10, 12 (four UTF-16 units), 6 and 7, so 49 in all.
  EXPECT_EQ(s.GetSize(), 4u + 4 + 2 + 4 + (4 + 6) + (4 + 8) + (4 + 2) + (4 + 3));
  uint32_t u = 0;
  int32_t i = 0;
  uint16_t h = 0;
  bool b = false;
  std::string n, zero;
  OxWString w;
  s >> u >> i >> h >> b >> n >> w >> zero;
  EXPECT_EQ(u, 0xDEADBEEFu);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(h, 65535);
  EXPECT_TRUE(b);
  EXPECT_EQ(n, "narrow");
  EXPECT_EQ(w, u"wïde");
  EXPECT_EQ(zero, std::string("\0x", 2));
  EXPECT_EQ(s.ReadData(), "abc");
  EXPECT_EQ(s.Remaining(), 0u);
}

TEST(OxCommStream, ShortOrLyingBodiesThrowWithoutReadingPastTheEnd) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first two bodies lack a whole 4-byte count, the third claims 4294967295 bytes with none
  // behind it, and the fourth claims 5 with 3 left. The literal is split before "abc" because
  // those letters are hex digits and would join the escape.
  const Case cases[] = {
      {"empty", ""},
      {"three bytes", std::string("\x00\x00\x01", 3)},
      {"huge narrow length", std::string("\xFF\xFF\xFF\xFF", 4)},
      {"length beyond the rest", std::string("\x00\x00\x00\x05" "abc", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OxCommStream s(c.bytes);
    std::string out;
    try {
      s >> out;
      // Reached only if the extraction returned; the try block is there so that the code can be
      // checked as well as the type.
      ADD_FAILURE() << "no exception";
    } catch (const OxCommException& e) {
      EXPECT_EQ(e.GetCode(), OxCommCode::kProtocolError);
    }
  }
  // Claims 2147483647 UTF-16 units while only 2 bytes, a single unit, follow.
  OxCommStream wide(std::string("\x7F\xFF\xFF\xFF" "ab", 6));
  OxWString w;
  EXPECT_THROW(wide >> w, OxCommException);
  // A list count the body cannot hold is refused before anything is reserved.
  OxCommStream list(std::string("\x10\x00\x00\x00", 4));
  // The count above is 268435456, with no bytes behind it.
  std::vector<OxLumoAgentRecord> agents;
  EXPECT_THROW(OxReadList(list, agents), OxCommException);
}

TEST(OxMessage, FrameRoundTripAndHeaderChecks) {
  OxMessage m;
  m.id = 42;
  m.type = static_cast<uint32_t>(OxMessageType::kCall);
  m.from = {0x7F000001, 1234, ""};
  m.to = {0x0A010203, 55806, "OxLumoConfig"};
  m.body << "GetAgentList1";
  const std::string frame = m.ToFrame();
  // Skips the 4-byte length, because FromFrameBody takes only what follows it.
  OxMessage back = OxMessage::FromFrameBody(frame.substr(4));
  EXPECT_EQ(back.id, 42u);
  EXPECT_EQ(back.type, m.type);
  EXPECT_EQ(back.from, m.from);
  EXPECT_EQ(back.to, m.to);
  EXPECT_EQ(back.body.GetData(), m.body.GetData());

  const OxMessage response = OxMessage::ResponseTo(back);
  EXPECT_EQ(response.id, 42u);
  EXPECT_EQ(response.to, m.from);

  std::string badMagic = frame.substr(4);
  // The header starts with the magic, so one flipped bit in the first byte is enough to spoil it.
  badMagic[0] ^= 1;
  EXPECT_THROW(OxMessage::FromFrameBody(badMagic), OxCommException);
  // Ten bytes cover the magic, the id and half of the type, so the header ends too early.
  EXPECT_THROW(OxMessage::FromFrameBody(frame.substr(4, 10)), OxCommException);
}

TEST(OxCommRecords, AFreshSettingsRecordHoldsNothingAndSeededTheDefaults) {
  const OxDcAgentSettings fresh;
  EXPECT_EQ(fresh.NimPort, 0);
  EXPECT_EQ(fresh.DiagnosticPort, 0);
  EXPECT_EQ(fresh.WorkstationTimeout, 0u);
  EXPECT_EQ(fresh.QueryInterval, 0u);
  EXPECT_FALSE(fresh.WorkstationPollEnabled);
  EXPECT_FALSE(fresh.DCAgentEnabled);
  EXPECT_EQ(fresh.usePassword, 0);
  EXPECT_EQ(fresh.DCTimeout, 0u);
  EXPECT_EQ(fresh.VerifyInterval, 0u);
  EXPECT_TRUE(fresh.password.GetEncryptedPassword().IsEmpty());
  const OxDcAgentSettings seeded = OxDcAgentSettings::Seeded();
  EXPECT_EQ(seeded.NimPort, 30600);
  EXPECT_EQ(seeded.DiagnosticPort, 30601);
  EXPECT_EQ(seeded.WorkstationTimeout, 3600u);
  EXPECT_EQ(seeded.QueryInterval, 10u);
  EXPECT_TRUE(seeded.WorkstationPollEnabled);
  EXPECT_TRUE(seeded.DCAgentEnabled);
  EXPECT_EQ(seeded.DCTimeout, 54000u);
  EXPECT_EQ(seeded.VerifyInterval, 3600u);
}

// All four records share one stream, so a record that reads more or fewer bytes than it wrote also
// spoils the ones after it.
TEST(OxCommRecords, RecordsRoundTrip) {
  OxDcAgentSettings settings;
  settings.password.SetPassword(u"pw", false);
  settings.usePassword = 1;
  settings.NimPort = 1;
  settings.DCAgentEnabled = false;
  OxLumoAgentRecord agent{u"host-ä", 30600, 1, OxPELLETPassword(u"x", false), 2};
  OxVantrelJobRecord job{u"/OxlumenReporter/Jobs/u/1", 3, u"start", u"end"};
  OxVantrelAuditRecord audit{u"n", u"s", u"e", 7, "author"};
  OxCommStream s;
  s << settings << agent << job << audit;
  OxDcAgentSettings settings2;
  OxLumoAgentRecord agent2;
  OxVantrelJobRecord job2;
  OxVantrelAuditRecord audit2;
  s >> settings2 >> agent2 >> job2 >> audit2;
  EXPECT_EQ(settings2, settings);
  EXPECT_EQ(agent2, agent);
  EXPECT_EQ(job2, job);
  EXPECT_EQ(audit2, audit);
}

}  // namespace
