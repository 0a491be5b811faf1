// The DC agent settings overrides, the tuning values and the flat key reader.
#include <gtest/gtest.h>

#include <sstream>

#include "dev/NIM/NimDcAgent/settings/OxDcAgentIniParams.h"
#include "dev/NIM/NimDcAgent/settings/OxDcAgentSettingsReader.h"
#include "dev/NIM/NimDcAgent/settings/OxSettingsTestDir.h"
#include "platform/comm/OxServiceInterfaces.h"
#include "platform/foundation/OxApplication.h"
#include "platform/log/OxEventLog.h"

namespace {

// Stands in for the configuration service. With result 0 it copies `stored` into the caller's
// record; with another result it leaves the record untouched, so a test can tell the two paths
// apart.
class FakeLumoConfig : public OxServiceImpl<OxLumoConfigBase> {
 public:
  uint32_t GetVersion(int& version) override { version = 1; return 0; }
  uint32_t GetDcAgentSettings(OxDcAgentSettings& s) override {
    if (result == 0) s = stored;
    return result;
  }
  uint32_t GetAgentList(std::vector<OxLumoAgentRecord>&) override { return 0; }
  uint32_t AddAgent(const OxLumoAgentRecord&) override { return 0; }
  uint32_t RemoveAgent(const OxLumoAgentRecord&) override { return 0; }
  OxDcAgentSettings stored;
  uint32_t result = 0;
};

// Runs the whole read, service call and overrides, against a temporary "lumo.ini" holding iniText,
// and returns the finished record. The result code goes to `result` only when the caller passes a
// pointer.
OxDcAgentSettings Read(const std::string& iniText, uint32_t* result = nullptr,
                       uint32_t serviceResult = 0) {
  OxSettingsTestDir dir;
  FakeLumoConfig config;
  config.result = serviceResult;
  OxDcAgentSettings record;
  record.NimPort = 1;  // shows whether the service's record arrived
  const uint32_t r = OxReadDcAgentSettings(config, record, dir.Write("lumo.ini", iniText));
  if (result != nullptr) *result = r;
  return record;
}

TEST(DcAgentSettings, OverridesFollowTheirRanges) {
  struct Case {
    const char* ini;
    uint16_t port;
    uint16_t diag;
    uint32_t query;
    uint32_t dcTimeout;
  };
  // The fake's `stored` is default-constructed too, so a field equal to d means that no override
  // was taken for it.
  const OxDcAgentSettings d;
  // The limit of 65335 is tested from both sides with 65335 and 65336. "-1" wraps to 4294967295
  // and is refused; 99999999999999 is clamped to 2147483647 and refused as well. An EntryLifetime
  // of 0 is accepted, while 0 for the other numbers is not, and 30 minutes become 1800. The last
  // case shows that section headers do not matter to this reader: the first "port" wins.
  const Case cases[] = {
      {"port=70000\n", d.NimPort, d.DiagnosticPort, d.QueryInterval, d.DCTimeout},
      {"port=65335\n", 65335, d.DiagnosticPort, d.QueryInterval, d.DCTimeout},
      {"port=65336\nDiagServerPort=0\n", d.NimPort, d.DiagnosticPort, d.QueryInterval, d.DCTimeout},
      {"port=-1\nDiagServerPort=4000\n", d.NimPort, 4000, d.QueryInterval, d.DCTimeout},
      {"EntryLifetime=0\n", d.NimPort, d.DiagnosticPort, d.QueryInterval, 0},
      {"EntryLifetime=30\nQueryInterval=5\n", d.NimPort, d.DiagnosticPort, 5, 1800},
      {"QueryInterval=0\nEntryLifetime=99999999999999\n", d.NimPort, d.DiagnosticPort, d.QueryInterval,
       d.DCTimeout},
      {"[A]\nport=4001\n[B]\nport=4002\n", 4001, d.DiagnosticPort, d.QueryInterval, d.DCTimeout},
  };
  for (const Case& c : cases) {
    const OxDcAgentSettings s = Read(c.ini);
    EXPECT_EQ(s.NimPort, c.port) << c.ini;
    EXPECT_EQ(s.DiagnosticPort, c.diag) << c.ini;
    EXPECT_EQ(s.QueryInterval, c.query) << c.ini;
    EXPECT_EQ(s.DCTimeout, c.dcTimeout) << c.ini;
  }
}

// The record gives out the password in its derived form, so the expected value is derived from the
// same plain text. The blanks around "=" must not become part of it. An empty value counts as no
// override and leaves the password switched off.
TEST(DcAgentSettings, PasswordOverrideIsPlainTextAndTurnsThePasswordOn) {
  const OxDcAgentSettings on = Read("password = s3cret\n");
  EXPECT_EQ(on.usePassword, 1);
  EXPECT_EQ(on.password.GetEncryptedPassword(), OxPELLETPassword::Derive(u"s3cret"));
  const OxDcAgentSettings empty = Read("password=\n");
  EXPECT_EQ(empty.usePassword, 0);
  EXPECT_TRUE(empty.password.IsEmpty());
}

// The file holds a port that would be accepted, so a NimPort still at 1 proves that neither the
// service's record nor the override was applied.
TEST(DcAgentSettings, ServiceFailureSkipsTheFile) {
  uint32_t r = 0;
  const OxDcAgentSettings s = Read("port=4000\n", &r, 0x970005);
  EXPECT_EQ(r, 0x970005u);
  EXPECT_EQ(s.NimPort, 1);  // as the failed call left it
}

// The tuning values are statics shared by the whole process, so they are reset before and after
// each test; otherwise one test's file would show up in the next. Load builds a params object that
// is gone when it returns, and the tests then read the statics it left behind.
class IniParams : public ::testing::Test {
 protected:
  void SetUp() override { OxDcAgentIniParams::ResetToDefaults(); }
  void TearDown() override { OxDcAgentIniParams::ResetToDefaults(); }
  bool Load(const std::string& text) {
    OxDcAgentIniParams params(dir_.Write("lumo.ini", text));
    return params.Load();
  }
  OxApplication app_{"settings_test"};
  OxSettingsTestDir dir_;
};

TEST_F(IniParams, NumbersFollowTheRangeRule) {
  OxEventCaptureScope events;
  // DiscoverInterval 100 is below 3600, StartDelay 121 above 120 and IpCleanInterval 10 below 30,
  // so these three keep their defaults. MaxIgnoreListSize and IpCleanLifetime have no upper bound:
  // 0 is accepted for the first, and "-1" passes for the second as 4294967295.
  ASSERT_TRUE(Load("DiscoverInterval=100\nMaxIgnoreListSize=0\nIpCleanLifetime=-1\nStartDelay=121\n"
                   "IpCleanInterval=10\n"));
  EXPECT_EQ(OxDcAgentIniParams::DiscoverInterval, 86400u);
  EXPECT_EQ(OxDcAgentIniParams::MaxIgnoreListSize, 0u);
  EXPECT_EQ(OxDcAgentIniParams::IpCleanLifetime, 4294967295u);
  EXPECT_EQ(OxDcAgentIniParams::StartDelay, 0u);
  EXPECT_EQ(OxDcAgentIniParams::IpCleanInterval, 600u);
  std::vector<std::string> texts;
  for (const OxEventRecord& e : events.Sink().GetEvents()) {
    EXPECT_EQ(e.messageId, 0x10010001u);
    EXPECT_EQ(e.category, 0x1558000u);
    texts.push_back(e.text);
  }
  // The events follow the order in which Load reads the keys, not the order of the lines in the
  // file, where DiscoverInterval stands before IpCleanInterval. A missing upper bound is printed
  // as 0, hence "between 3600 and 0".
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "IpCleanInterval: 10, out of range. Must be between 30 and 3600.",
                       "DiscoverInterval: 100, out of range. Must be between 3600 and 0.",
                       "StartDelay: 121, out of range. Must be between 0 and 120.",
                   }));
}

TEST_F(IniParams, ZeroTurnsDiscoveryOffAndFlagsTakeOnAndOff) {
  ASSERT_TRUE(Load("DiscoverInterval=0\nIgnoreRepeats=yes\nUseNetBIOS=ON\nAllDollarSign=off\n"));
  EXPECT_EQ(OxDcAgentIniParams::DiscoverInterval, 0u);
  EXPECT_TRUE(OxDcAgentIniParams::IgnoreRepeats);  // "yes" keeps the default
  EXPECT_TRUE(OxDcAgentIniParams::UseNetBIOS);
  EXPECT_FALSE(OxDcAgentIniParams::AllDollarSign);
  // The second Load starts from what the first one left, so the interval goes from 0 to 7200 with
  // no reset in between.
  ASSERT_TRUE(Load("IgnoreRepeats=ON\nDiscoverInterval=7200\n"));
  EXPECT_EQ(OxDcAgentIniParams::DiscoverInterval, 7200u);
}

TEST_F(IniParams, AMissingFileKeepsThePreviousValues) {
  // 7 differs from the default of 0, so the last check can tell a kept value from a restored
  // default.
  ASSERT_TRUE(Load("StartDelay=7\n"));
  OxDcAgentIniParams missing(dir_.File("absent.ini"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(missing.Load());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open ini file: " + dir_.File("absent.ini") + "\n");
  EXPECT_EQ(OxDcAgentIniParams::StartDelay, 7u);
}

// Load is not called here, so the output shows the defaults set by SetUp. The text is compared
// character by character: a changed label, order or line end must be changed here too.
TEST_F(IniParams, DescribesItselfInTheFixedOrder) {
  OxDcAgentIniParams params(dir_.File("absent.ini"));
  std::ostringstream out;
  params.PrintSelf(out, 1);
  EXPECT_EQ(out.str(),
            "Nim Initialization Parameters:\n\tClean Interval: 600\n\tClean Lifetime: 7200\n"
            "\tIgnore Repeats: 1\n\tDiscovery Interval: 86400\n\tIgnore Local Logins: 0\n"
            "\tIgnore Dollar Sign: 1\n\tAll Dollar Sign: 1\n\tStart Delay: 0\n"
            "\tMax Ingore List Size: 70000\n\tVerify User Domain: 0\n\tVerify Tracing: 1\n"
            "\tUse NetBIOS: 0\n\tUse User Service: 1\n\tUse File Trace: 0\n\tUse Winix Trace: 0\n"
            "\tStrip NonSpace Characters: 0\n\n");
}

// Just a, b and c survive. "a" stays 1 although [T] sets it again, because sections are ignored
// and the first key wins; "key=" is dropped for its empty value, and the line with only a zero
// byte for its missing "=".
TEST(IniKeyReader, BadLinesAreSkippedAndTheFirstKeyWins) {
  std::string text = "# comment\nno equals sign\n=value\nkey=\n[S]\n  a = 1 \r\n[T]\na=2\n";
  text += std::string(5000, 'x') + "=long\n";             // cut before its "=": skipped
  text += std::string("b=\x01\xff\xfe", 5) + "\n";        // binary bytes are kept as text
  text.push_back('\0');
  text += "\nc=3";  // no final line feed
  const auto keys = OxIniKeyReader::Parse(text);
  EXPECT_EQ(keys.at("a"), "1");
  EXPECT_EQ(keys.at("c"), "3");
  EXPECT_EQ(keys.count("key"), 0u);
  EXPECT_EQ(keys.size(), 3u);
}

TEST(IniKeyReader, ReadsAFileAndForgetsItOnClose) {
  OxSettingsTestDir dir;
  OxIniKeyReader reader;
  EXPECT_FALSE(reader.Open(dir.File("absent.ini")));
  // The 100000 characters without "=" stand between two good lines: finding q afterwards shows
  // that an overlong line does not end the reading.
  ASSERT_TRUE(reader.Open(dir.Write("lumo.ini", "port=1\n" + std::string(100000, 'y') + "\nq=2\n")));
  EXPECT_TRUE(reader.Load());
  std::string v;
  EXPECT_TRUE(reader.Lookup("q", v));
  EXPECT_EQ(v, "2");
  reader.Close();
  EXPECT_FALSE(reader.Lookup("port", v));
}

}  // namespace
