// Network file reader: what a good file becomes, and the error of every kind of bad file.
#include "platform/winnet/OxNetworkFile.h"

#include <gtest/gtest.h>

namespace oxwin {
namespace {

// Runs small JSON texts through OxParseNetworkFile and checks either the resulting model or the
// error message. This helper parses with a clock of 0 and the name net.json and returns the error,
// or "parsed" when the text was accepted, which matches none of the expected errors. WithHost
// wraps host fields in an otherwise valid file, so that a failure comes from those fields. One
// test covers a good file, and the other walks a table of bad ones.
std::string Error(const std::string& text) {
  OxNetworkModel model;
  std::string error;
  if (OxParseNetworkFile(text, "net.json", 0, model, error)) return "parsed";
  return error;
}

const std::string kDomain = R"("domains": [{"name": "D"}])";
// The fields follow a comma, so hostFields must hold at least one "key": value pair. The host is
// always the first one, so its errors start with /hosts/0.
std::string WithHost(const std::string& hostFields) {
  return "{" + kDomain + R"(, "hosts": [{"name": "H", "domain": "D", )" + hostFields + "}]}";
}

TEST(NetworkFile, GoodFileBecomesTheModel) {
  OxNetworkModel model;
  std::string error;
  // In the raw string, "\\\\X" is JSON for two backslashes and X. The clock of 10000 and a session
  // time of 3 seconds give the 7000 checked below.
  ASSERT_TRUE(OxParseNetworkFile(WithHost(R"("addresses": ["10.0.0.1"], "sessions": [{"client": "\\\\X", "time": 3}],
      "netbios": [{"name": "D", "suffix": "0x1B"}], "type": "0x1003", "accounts": {"s-1-5-21-1-2-3-7": "u"})"),
                                 "net.json", 10'000, model, error))
      << error;
  // Asserted and not just expected, because the next line indexes the vector.
  ASSERT_EQ(model.hosts.size(), 1u);
  const OxSimHost& h = model.hosts[0];
  EXPECT_EQ(h.type, 0x1003u);
  EXPECT_EQ(h.sessions[0].openedMillis, 7'000);
  EXPECT_EQ(h.netbios[0].name[15], 0x1B);
  // The one-letter name "D" fills byte 0, so byte 1 shows the blank padding.
  EXPECT_EQ(h.netbios[0].name[1], ' ');
  ASSERT_EQ(h.accounts.count(u"S-1-5-21-1-2-3-7"), 1u);  // SIDs are kept in one spelling
  // The account is given as a plain string, so its domain falls back to the computer name.
  EXPECT_EQ(h.accounts.at(u"S-1-5-21-1-2-3-7").domain, u"H");
  EXPECT_TRUE(h.consoleUserNull);
  EXPECT_EQ(h.hku.size(), 4u);  // .DEFAULT and the three service accounts by default
  // Comparing pointers shows that FindHost returns the element in hosts itself. This call goes
  // through backslash removal and the address table, the next one through the upper-case name
  // table.
  EXPECT_EQ(model.FindHost(u"\\\\10.0.0.1"), &h);
  EXPECT_EQ(model.FindHost(u"h"), &h);
  EXPECT_EQ(model.FindHost(u"10.0.0.2"), nullptr);
}

TEST(NetworkFile, BadFilesNameThePlaceAndTheFault) {
  // Arrays at depths 0 to 16 open and the next bracket throws. Sixteen of them have an element by
  // then, hence sixteen "/0" in the expected path. The nested comment case starts three levels
  // down, so it shows thirteen.
  std::string deep(100'000, '[');
  // Serves once as a value and once as a key, since the parser callback checks the length of both.
  std::string hugeName(2'000'000, 'A');
  std::string manyHosts = "{" + kDomain + R"(, "hosts": [)";
  // One host more than kMaxHosts. The empty objects would fail for their missing name, so the
  // expected message also shows that the item count is checked before any host is read.
  for (int i = 0; i < 50'001; ++i) manyHosts += (i ? ",{}" : "{}");
  manyHosts += "]}";
  // The error is a fragment to be found anywhere in the message. Entries starting with "net.json:
  // " also fix the path right after the file name; the others begin at the path or the message and
  // may stop before its end.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"domains\": [", "net.json: /domains: line 1, column 14: syntax error"},
      {"{\n  \"hosts\": [}", "net.json: /hosts: line 2, column 13: syntax error"},
      {"\xff", "syntax error"},
      {"[]", "net.json: /: expected an object, found array"},
      {R"({"hosts": {}})", "net.json: /hosts: expected an array, found object"},
      {R"({"hostz": []})", "net.json: /hostz: unknown key \"hostz\""},
      {WithHost(R"("addresses": ["10.0.0.300"])"), "/hosts/0/addresses/0: \"10.0.0.300\" is not an IPv4 address"},
      {WithHost(R"("addresses": ["10.0.0.1", 7])"), "/hosts/0/addresses/1: expected text, found number"},
      {WithHost(R"("sessionPage": -1)"), "/hosts/0/sessionPage: number -1 out of range 1..1000000"},
      {WithHost(R"("sessionPage": 1.5)"), "/hosts/0/sessionPage: expected a whole number, found a fraction"},
      {WithHost(R"("sessions": [{"client": "X", "time": -5}])"), "/hosts/0/sessions/0/time: number -5 out of range"},
      {WithHost(R"("sessions": [{"user": "u"}])"), "/hosts/0/sessions/0: missing key \"client\""},
      {WithHost(R"("unreachable": "yes")"), "/hosts/0/unreachable: expected true or false, found string"},
      {WithHost(R"("faults": {"NetSesionEnum": {"error": 5}})"), "/hosts/0/faults/NetSesionEnum: unknown call"},
      {WithHost(R"("faults": {"WMI": {"error": "0xZZ"}})"), "/hosts/0/faults/WMI/error: expected a number or \"0x\""},
      {WithHost(R"("faults": {"*": {"delayMs": 99999999}})"), "/hosts/0/faults/*/delayMs: number 99999999 out of range"},
      {WithHost(R"("accounts": {"S-1-x": "u"})"), "/hosts/0/accounts/S-1-x: \"S-1-x\" is not a security identifier"},
      {WithHost(R"("netbios": ["SIXTEEN-LETTERS!"])"), "/hosts/0/netbios/0: NetBIOS name must have 1 to 15 bytes"},
      {WithHost(R"("role": "king")"), "/hosts/0/role: role must be workstation, server, pdc or bdc"},
      {WithHost(R"("comment": "a\u0001b")"), "/hosts/0/comment: control character in text"},
      {WithHost(R"("comment": [[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]])"),
       "/hosts/0/comment/0/0/0/0/0/0/0/0/0/0/0/0/0: nesting deeper than 16 levels"},
      {deep, "net.json: /0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0: nesting deeper than 16 levels"},
      {WithHost("\"comment\": \"" + hugeName + "\""), "/hosts/0/comment: text longer than 256 characters"},
      {"{\"" + hugeName + "\": 1}", "net.json: /" + std::string(20, 'A')},
      {manyHosts, "net.json: /hosts: more than 50000 items"},
      {std::string(9u << 20, ' '), "net.json: file of 9437184 bytes is larger than the limit of 8388608 bytes"},
      {R"({"domains": [{"name": "D"}, {"name": "d"}]})", "/domains/1/name: domain listed twice"},
      {R"({"domains": [{"name": "corp.example"}]})", "/domains/0/name: a domain's NetBIOS name has no backslash or dot"},
      {R"({"hosts": [{"name": "H", "domain": "X"}]})", "/hosts/0/domain: domain \"X\" is not in /domains"},
      {"{" + kDomain + R"(, "hosts": [{"name": "A", "domain": "D", "role": "pdc"},
          {"name": "B", "domain": "D", "role": "pdc"}]})", "/hosts/1/role: domain already has a primary controller at /hosts/0"},
      {"{" + kDomain + R"(, "hosts": [{"name": "A", "domain": "D", "addresses": ["1.2.3.4"]},
          {"name": "B", "domain": "D", "addresses": ["1.2.3.4"]}]})", "/hosts/1/addresses/0: address already belongs"},
      {"{" + kDomain + R"(, "hosts": [{"name": "A", "domain": "D"}, {"name": "a", "domain": "D"}]})",
       "/hosts/1/name: host listed twice"},
      {R"({"localComputer": "NOBODY"})", "net.json: /localComputer: not a host of /hosts"},
      {R"({"domains": [{"name": "W", "workgroup": true}], "hosts": [{"name": "A", "domain": "W", "role": "bdc"}]})",
       "/hosts/0/domain: a workgroup has no controllers"},
  };
  for (const Case& c : cases) {
    std::string error = Error(c.text);
    // The message is cut to 300 characters because the case with the huge key puts all two million
    // letters into the path.
    EXPECT_NE(error.find(c.error), std::string::npos) << "wanted: " << c.error << "\n   got: " << error.substr(0, 300);
  }
}

}  // namespace
}  // namespace oxwin
