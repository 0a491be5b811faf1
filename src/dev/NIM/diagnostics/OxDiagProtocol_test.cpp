/*
 * Checks the datagram format from both sides: encoded requests and replies are parsed back, and
 * hand-built datagrams with wrong lengths show what is refused, cut or marked invalid. Header and
 * WithPath build those datagrams field by field, so a stated length can differ from the bytes that
 * follow. The last test covers the path rules that file access relies on.
 */
#include "dev/NIM/diagnostics/OxDiagProtocol.h"

#include <gtest/gtest.h>

#include <string>

#include "dev/NIM/diagnostics/OxDiagFiles.h"

using namespace OxDiagProtocol;

namespace {

// The name length is written as given, whatever the caller appends after it. The fixed values,
// such as request id 77, are what the table test looks for after parsing.
std::string Header(uint32_t nameLength, int32_t command = 2) {
  std::string out;
  PutUInt32(out, static_cast<uint32_t>(command));
  PutUInt32(out, 77);
  PutUInt32(out, 5);
  PutUInt32(out, 4000);
  PutUInt32(out, 0x7F000001);
  PutUInt32(out, nameLength);
  return out;
}

// Takes the path length apart from the path, so that a case can claim more bytes than it supplies.
std::string WithPath(std::string datagram, uint32_t pathLength, const std::string& path) {
  PutUInt32(datagram, pathLength);
  return datagram + path;
}

TEST(OxDiagProtocol, RequestRoundTrip) {
  Request r;
  r.command = kWriteRaw;
  // A negative id shows that the sign survives the trip through the unsigned wire form.
  r.requestId = -5;
  r.argument = 3;
  r.tcpPort = 1234;
  r.address = 0x0A010203;
  r.name = "Nim DC Tracing";
  r.path = "dump.wtr";
  Request parsed;
  std::string datagram = EncodeRequest(r, true);
  ASSERT_TRUE(ParseRequest(datagram.data(), datagram.size(), parsed));
  EXPECT_EQ(parsed.command, kWriteRaw);
  EXPECT_EQ(parsed.requestId, -5);
  EXPECT_EQ(parsed.argument, 3);
  EXPECT_EQ(parsed.tcpPort, 1234u);
  EXPECT_EQ(parsed.address, 0x0A010203u);
  EXPECT_EQ(parsed.name, "Nim DC Tracing");
  EXPECT_EQ(parsed.path, "dump.wtr");
  EXPECT_TRUE(parsed.pathValid);
}

// A bad name length refuses the whole datagram, while a bad path length only clears pathValid and
// leaves the path empty. The two huge lengths would wrap in 32-bit arithmetic if an offset were
// added to them. The case with a zero byte passes its size of 5 explicitly, because a plain
// literal would end at that byte.
TEST(OxDiagProtocol, EveryLengthIsCheckedAgainstTheDatagram) {
  struct Case {
    const char* what;
    std::string datagram;
    bool accepted;
    std::string name;
    bool pathValid;
    std::string path;
  } cases[] = {
      {"empty", "", false, "", false, ""},
      {"one byte short of a header", Header(0).substr(0, 23), false, "", false, ""},
      {"header only", Header(0), true, "", false, ""},
      {"name past the end", Header(5) + "abcd", false, "", false, ""},
      {"huge name length", Header(0xFFFFFFFF) + "abcd", false, "", false, ""},
      {"name without path", Header(4) + "abcd", true, "abcd", false, ""},
      {"name cut at a zero byte", Header(5) + std::string("ab\0cd", 5), true, "ab", false, ""},
      {"long name cut to 79", Header(200) + std::string(200, 'n'), true, std::string(79, 'n'), false, ""},
      {"path length cut short", Header(1) + "a" + std::string("\0\0", 2), true, "a", false, ""},
      {"path past the end", WithPath(Header(1) + "a", 9, "12345678"), true, "a", false, ""},
      {"huge path length", WithPath(Header(1) + "a", 0xFFFFFFF0, "x"), true, "a", false, ""},
      {"path", WithPath(Header(1) + "a", 4, "f.tx"), true, "a", true, "f.tx"},
      {"long path cut to 999", WithPath(Header(1) + "a", 3000, std::string(3000, 'p')), true, "a", true,
       std::string(999, 'p')},
  };
  for (const Case& c : cases) {
    Request r;
    bool ok = ParseRequest(c.datagram.data(), c.datagram.size(), r);
    EXPECT_EQ(ok, c.accepted) << c.what;
    // A refused datagram has no parsed fields to compare.
    if (!ok) continue;
    EXPECT_EQ(r.command, 2) << c.what;
    EXPECT_EQ(r.requestId, 77) << c.what;
    EXPECT_EQ(r.name, c.name) << c.what;
    EXPECT_EQ(r.pathValid, c.pathValid) << c.what;
    EXPECT_EQ(r.path, c.path) << c.what;
  }
}

TEST(OxDiagProtocol, ListRepliesCarryAsManyNamesAsFitIn1024Bytes) {
  Reply reply;
  reply.code = kReplyListTraces;
  reply.requestId = 9;
  // Each name takes 4 + 46 = 50 bytes of the list, so 20 names use 1000 of the 1024 bytes and a
  // 21st would need 1050.
  for (int i = 0; i < 40; ++i) reply.names.push_back(std::string(46, static_cast<char>('a' + i % 26)));
  reply.value = 40;
  std::string datagram = EncodeReply(reply);
  EXPECT_EQ(datagram.size(), kReplyHeaderSize + 20u * 50u);  // 20 names of 4 + 46 bytes
  Reply parsed;
  ASSERT_TRUE(ParseReply(datagram.data(), datagram.size(), parsed));
  EXPECT_EQ(parsed.code, kReplyListTraces);
  EXPECT_EQ(parsed.requestId, 9);
  // The value field still carries 40, so it is independent of how many names fitted.
  EXPECT_EQ(parsed.value, 40);
  ASSERT_EQ(parsed.names.size(), 20u);
  // Index 19 holds the letter 19 places after 'a', which shows that the first names were kept in
  // order.
  EXPECT_EQ(parsed.names[19], std::string(46, 't'));
  // A cut reply keeps only its whole names.
  ASSERT_TRUE(ParseReply(datagram.data(), datagram.size() - 1, parsed));
  // Without its last byte the twentieth name claims 46 bytes where 45 remain, so it is dropped.
  EXPECT_EQ(parsed.names.size(), 19u);
  // One byte less than the 16-byte reply header.
  EXPECT_FALSE(ParseReply(datagram.data(), 15, parsed));
}

// Only a component that is exactly "." or ".." is refused, so "..." and "..x" pass. A ".." is
// refused even where the path would stay inside, as in "a/..", and a doubled slash is accepted.
TEST(OxDiagFiles, RequestPathsMustStayRelativeAndDownward) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"dump.wtr", true}, {"sub/dump.wtr", true}, {"sub//dump", true}, {"", false},
               {"/etc/passwd", false}, {"..", false}, {"../x", false}, {"a/../../x", false},
               {"a/..", false}, {"./x", false}, {"/", false}, {"...", true}, {"..x", true}};
  for (const Case& c : cases) EXPECT_EQ(OxConfinedFiles::IsAcceptablePath(c.path), c.ok) << c.path;
}

}  // namespace
