// oxnet against the demo network: what it prints and how it exits.
#include "tools/oxnet/OxNetTool.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Runs OxNetMain in-process with string streams and checks the exit code and text of each command.
// The Oxnet helper puts the demo network in front of the arguments and returns what came back in a
// ToolRun, and a table of cases goes through it. The usage tests call OxNetMain directly, because
// they must work without a network file.
struct ToolRun {
  int code;
  std::string out, err;
};

// Takes the arguments by value, so the inserted --network pair does not show up in the caller's
// list and args[0] there is still the command.
ToolRun Oxnet(std::vector<std::string> args) {
  args.insert(args.begin(), {"--network", std::string(OX_SOURCE_DIR) + "/examples/network.json"});
  std::ostringstream out, err;
  int code = OxNetMain(args, out, err);
  return {code, out.str(), err.str()};
}

// Each case gives the arguments, the expected exit code and pieces of text that must occur in the
// output. The pieces are searched for separately, so their order is not checked; where two lines
// must be adjacent, one piece spans both, as for dcname CORP.
TEST(Oxnet, CommandsPrintCallsRecordsAndResult) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> lines;
  } cases[] = {
      {{"sessions", "CORP-DC1"},
       0,
       {"NetSessionEnum(\"CORP-DC1\", level 10, resume 0) -> 234, entries 8, total 20\n",
        "NetSessionEnum(\"CORP-DC1\", level 10, resume 16) -> 0, entries 4, total 4\n",
        "sesi10_username=\"CORP-WS05$\"", "result 0\n"}},
      {{"sessions", "CORP-DC2"}, 1, {"-> 53, entries 0", "error 53: The network path was not found.\n"}},
      {{"servers", "CORP"}, 0, {"sv101_name=\"CORP-DC1\"", "sv101_name=\"CORP-DC2\"", "entries 2, total 2"}},
      {{"servers", "LAB", "0x80000000"}, 0, {"sv101_name=\"WORKGROUP\" sv101_version_major=0"}},
      {{"wksta", "\\\\10.1.1.11"}, 0, {"wki100_computername=\"CORP-WS01\" wki100_langroup=\"CORP\""}},
      {{"wksta", "LAB-DC1", "102"}, 0, {"wki102_lanroot=\"C:\\Windows\""}},
      {{"serverinfo", "CORP-DC2"}, 1, {"error 53"}},
      {{"dcname", "CORP"}, 0, {"NetGetDCName(local, \"CORP\") -> 0\n  \"\\\\CORP-DC1\"\n"}},
      {{"dcname", "LAB-DC1", "LAB"}, 0, {"\"\\\\LAB-DC1\""}},
      {{"anydcname", "NOWHERE"}, 1, {"error 1355"}},
      {{"users", "CORP-DC1"}, 0, {"resume 20) -> 0, entries 1", "usri0_name=\"svc_backup\""}},
      {{"neighbourhood"}, 0, {"lpRemoteName=\"Microsoft Windows Network\"", "    lpRemoteName=\"LAB\""}},
      {{"netbios", "LAB-WS03"}, 0, {"node_count=1", "source_addr=10.2.1.13"}},
      {{"netbios", "NOBODY"}, 1, {"-> 5\n", "error 5"}},
      {{"resolve", "corp-ws01.corp.example.com"}, 0, {"  10.1.1.11\n"}},
      {{"resolve", "nosuch"}, 1, {"error 11001"}},
      {{"console-user", "CORP-WS02"}, 0, {"UserName=\"CORP\\mjones\""}},
      {{"console-user", "CORP-WS04"}, 0, {"UserName=null"}},
      {{"console-user", "CORP-WS07"}, 1, {"description: Access is denied.", "error 2147942405 (0x80070005)"}},
      {{"hku", "LAB-WS01"}, 0, {"\"S-1-5-18\"", "_Classes\"", "RegEnumKeyExW(index 6) -> 259"}},
      {{"sid", "CORP-WS12", "S-1-5-21-3623811015-3361044348-30300820-1001"}, 0,
       {"name=\"localadmin\" domain=\"CORP-WS12\""}},
      {{"sid", "CORP-WS01", "S-1-5-21-1-1-1-1"}, 1, {"error 1332"}},
  };
  for (const Case& c : cases) {
    ToolRun r = Oxnet(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << "\n" << r.out << r.err;
    for (const std::string& line : c.lines)
      EXPECT_NE(r.out.find(line), std::string::npos) << c.args[0] << ": wanted " << line << "\n" << r.out;
  }
}

// Covers no arguments, a missing operand, an unsupported level, a negative number, an unknown
// command and an unknown option. All of these fail before a back-end is created.
TEST(Oxnet, BadUsageAndMissingBackend) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"sessions"}, {"wksta", "X", "101"},
                                        {"servers", "D", "-1"}, {"frobnicate"}, {"--verbose", "sessions", "X"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(OxNetMain(args, out, err), kOxNetUsage);
    EXPECT_NE(err.str().find("usage: oxnet"), std::string::npos);
  }
  std::ostringstream out, err;
  // Here the usage is good but the network file cannot be read, so the exit code is the error one
  // and the message names the file.
  EXPECT_EQ(OxNetMain({"--network", "/nonexistent.json", "sessions", "X"}, out, err), kOxNetError);
  EXPECT_NE(err.str().find("/nonexistent.json: cannot be read"), std::string::npos) << err.str();
}

}  // namespace
