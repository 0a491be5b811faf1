/*
 * Checks the text side of nimlink: turning typed lines into commands, turning map changes back
 * into lines, and splitting HOST:PORT. Parse gives a result that tests false for a refused line
 * and puts the reason in its error argument, so good and bad lines are tested apart. The functions
 * are called directly, with no socket or process, and the tests share no state.
 */
#include "tools/nimlink/NimLinkCommands.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using NimLinkCommands::Command;
using Kind = Command::Kind;

TEST(NimLinkCommands, ParsesEveryCommand) {
  struct Case {
    const char* line;
    Kind kind;
    uint32_t address;
    std::u16string domain, name;
    OxNimAgentType type;
    uint32_t ttl;
  };
  const std::vector<Case> cases = {
      {"add 10.1.2.3 DOM\\alice 3 600", Kind::Add, 0x0A010203, u"DOM", u"alice", OxNimAgentType::DC, 600},
      {"add 10.1.2.3 bob WKSPOLLING 0\r", Kind::Add, 0x0A010203, u"", u"bob", OxNimAgentType::WKSPOLLING, 0},
      {"add 10.1.2.3 DOM\\John Smith DC 60", Kind::Add, 0x0A010203, u"DOM", u"John Smith", OxNimAgentType::DC, 60},
      {"add 10.1.2.3 4 60", Kind::Add, 0x0A010203, u"", u"", OxNimAgentType::WKSPOLLING, 60},
      {"add 1.2.3.4 J\xc3\xb6rg 3 5", Kind::Add, 0x01020304, u"", u"J\u00f6rg", OxNimAgentType::DC, 5},
      {"remove 10.1.2.3 4", Kind::Remove, 0x0A010203, u"", u"", OxNimAgentType::WKSPOLLING, 0},
      {"poll 192.168.0.1", Kind::Poll, 0xC0A80001, u"", u"", OxNimAgentType::None, 0},
      {"dump", Kind::Dump, 0, u"", u"", OxNimAgentType::None, 0},
      {"  quit  ", Kind::Quit, 0, u"", u"", OxNimAgentType::None, 0},
      {"", Kind::Empty, 0, u"", u"", OxNimAgentType::None, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    const auto command = NimLinkCommands::Parse(c.line, error);
    // Ends the test on failure, since the checks below read through command.
    ASSERT_TRUE(command) << error;
    EXPECT_EQ(command->kind, c.kind);
    EXPECT_EQ(command->address, c.address);
    EXPECT_EQ(command->domain, c.domain);
    EXPECT_EQ(command->name, c.name);
    // The other kinds carry no type, so their None in the table is not compared.
    if (c.kind == Kind::Add || c.kind == Kind::Remove) {
      EXPECT_EQ(command->type, c.type);
    }
    EXPECT_EQ(command->ttl, c.ttl);
  }
}

TEST(NimLinkCommands, RefusesBadLinesWithAReason) {
  // Among the numbers, 999 does not fit an octet, 5 is no accepted type, and 99999999999 is above
  // the 32-bit limit of 4294967295.
  for (const char* line : {"add 10.1.2.3 alice 3", "add 10.1.2.999 alice 3 60", "add 10.1.2.3 alice 5 60",
                           "add 10.1.2.3 alice DC -1", "add 10.1.2.3 alice DC 99999999999", "remove 10.1.2.3",
                           "remove host 3", "poll", "dump now", "frobnicate"}) {
    SCOPED_TRACE(line);
    std::string error;
    EXPECT_FALSE(NimLinkCommands::Parse(line, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(NimLinkCommands, FormatsChanges) {
  EXPECT_EQ(NimLinkCommands::FormatAdd(0x0A010203, OxNimUserEntry(u"DOM\\alice", OxNimAgentType::DC, 1700000600, 1700000000)),
            "add 10.1.2.3 DOM\\alice 3 1700000600 1700000000");
  // With no user both spaces stay, so the type is still the fourth field when the line is split at
  // single spaces.
  EXPECT_EQ(NimLinkCommands::FormatAdd(0x0A010203, OxNimUserEntry(u"", OxNimAgentType::WKSPOLLING, 0, 5)),
            "add 10.1.2.3  4 0 5");
  EXPECT_EQ(NimLinkCommands::FormatRemove(0x0A010203, 4), "remove 10.1.2.3 4");
}

TEST(NimLinkCommands, HostAndPort) {
  std::string host;
  uint16_t port = 0;
  EXPECT_TRUE(NimLinkCommands::ParseHostPort("agent.example:15880", host, port));
  EXPECT_EQ(host, "agent.example");
  EXPECT_EQ(port, 15880);
  // Port 0 and port 65536 lie just outside the accepted 1 to 65535, and ":80" has no host.
  for (const char* bad : {"agent", ":80", "agent:0", "agent:65536", "agent:x"}) {
    EXPECT_FALSE(NimLinkCommands::ParseHostPort(bad, host, port)) << bad;
  }
}

}  // namespace
