// The sectioned INI operations (locking, rewrite, concurrent writers) and the
// "oxlumen.ini" parameters.
#include <gtest/gtest.h>

#include <thread>

#include "dev/NIM/NimDcAgent/settings/OxIniFile.h"
#include "dev/NIM/NimDcAgent/settings/OxIniParameters.h"
#include "dev/NIM/NimDcAgent/settings/OxSettingsTestDir.h"
#include "platform/foundation/OxApplication.h"
#include "platform/foundation/OxLockedFile.h"
#include "platform/log/OxEventLog.h"

namespace {

using namespace OxIniFile;

// Names differing only in case are separate sections, so "b" is not found under "PolicyServer"
// though both later sections have it. On a failure v must stay empty.
TEST(IniText, FindFollowsSectionsExactly) {
  const std::string text = "[PolicyServer]\r\n a = 1 \r\n[policyserver]\r\nb=2\r\n[Other]\r\nb=3\r\n";
  struct Case {
    const char* section;
    const char* key;
    uint32_t result;
    const char* value;
  };
  const Case cases[] = {
      {"PolicyServer", "a", kOk, "1"},
      {"PolicyServer", "b", kNoKey, ""},
      {"policyserver", "b", kOk, "2"},
      {"Missing", "a", kNoSection, ""},
  };
  for (const Case& c : cases) {
    std::string v;
    EXPECT_EQ(FindInText(text, c.section, c.key, v), c.result) << c.section << " " << c.key;
    EXPECT_EQ(v, c.value);
  }
  // A line beyond 1023 characters goes on as the next line.
  std::string v;
  // The x's fill one piece of 1023 characters exactly, so "k=v" starts the next piece and is found
  // as a key.
  EXPECT_EQ(FindInText("[S]\n" + std::string(1023, 'x') + "k=v\n", "S", "k", v), kOk);
}

// In turn: the key's line is replaced in place; the key is inserted under its header although [T]
// has the same key; a missing section is appended after closing the unfinished "x=1"; and a bare
// "[S]" gets its line end before the key.
TEST(IniText, WriteReplacesInsertsOrAppends) {
  EXPECT_EQ(WriteInText("[S]\r\nk=1\r\nz=2\r\n", "S", "k", "9"), "[S]\r\nk=9\r\nz=2\r\n");
  EXPECT_EQ(WriteInText("[S]\r\nz=2\r\n[T]\r\nk=1\r\n", "S", "k", "9"), "[S]\r\nk=9\r\nz=2\r\n[T]\r\nk=1\r\n");
  EXPECT_EQ(WriteInText("x=1", "PolicyServer", "PolicyServerWaitTime", "3"),
            "x=1\r\n\r\n[PolicyServer]\r\nPolicyServerWaitTime=3\r\n");
  EXPECT_EQ(WriteInText("[S]", "S", "k", "1"), "[S]\r\nk=1\r\n");
}

// "VerifyInterval =7" survives even when its own key is deleted, because only a key directly
// followed by "=" matches. EntryLifetime under [Other] shows that the deletion keeps to its
// section.
TEST(IniText, DeleteKeepsLinesWithABlankBeforeTheEquals) {
  const std::string text = "[DCAgent]\r\nEntryLifetime=5\r\nVerifyInterval =7\r\n[Other]\r\nEntryLifetime=6\r\n";
  EXPECT_EQ(DeleteInText(text, "DCAgent", "EntryLifetime"),
            "[DCAgent]\r\nVerifyInterval =7\r\n[Other]\r\nEntryLifetime=6\r\n");
  EXPECT_EQ(DeleteInText(text, "DCAgent", "VerifyInterval"), text);
  EXPECT_EQ(DeleteInText(text, "DCAgent", "Absent"), text);
}

// The retry settings outlive a test, so both hooks put the normal ones back; a shortened pause
// would otherwise leak into later tests.
class IniFiles : public ::testing::Test {
 protected:
  void SetUp() override { SetLockRetry(kLockRetries, 1000); }
  void TearDown() override { SetLockRetry(kLockRetries, 1000); }
  OxSettingsTestDir dir_;
};

TEST_F(IniFiles, WriteCreatesTheFileAndLeavesNoTemporary) {
  const std::string file = dir_.File("oxlumen.ini");
  EXPECT_EQ(WriteNumber(file, "PolicyServer", "PolicyServerWaitTime", 3), kOk);
  // The leading blank line comes from appending a section to an empty text.
  EXPECT_EQ(dir_.Read("oxlumen.ini"), "\r\n[PolicyServer]\r\nPolicyServerWaitTime=3\r\n");
  EXPECT_FALSE(OxFileSystem::Exists(dir_.File("ini.tmp")));
  int n = 0;
  EXPECT_EQ(ReadNumber(file, "PolicyServer", "PolicyServerWaitTime", n), kOk);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(WriteText(file, "PolicyServer", "bad\nkey", "1"), kBadName);
  EXPECT_EQ(WriteText(file, "PolicyServer", "key", "two\r\nlines"), kBadName);
  // Deleting opens the file without creating it, so the failure must not leave an empty
  // "absent.ini".
  EXPECT_EQ(DeleteKey(dir_.File("absent.ini"), "S", "k"), kFileError);
  EXPECT_FALSE(OxFileSystem::Exists(dir_.File("absent.ini")));
}

TEST_F(IniFiles, AFileLockedByAnotherHolderFailsAfterTheRetries) {
  const std::string file = dir_.Write("oxlumen.ini", "[S]\r\nk=1\r\n");
  OxLockedFile holder;
  ASSERT_EQ(holder.TryLock(file, OxLockedFile::Mode::kReadWriteCreate, kLockLength), OxLockedFile::Result::kLocked);
  // Two retries without a pause give three attempts, so the failure comes at once instead of after
  // ten seconds. The test relies on two OxLockedFile objects conflicting within one process.
  SetLockRetry(2, 0);
  std::string v;
  EXPECT_EQ(ReadText(file, "S", "k", v), kFileError);
  EXPECT_EQ(WriteText(file, "S", "k", "2"), kFileError);
  holder.Close();
  EXPECT_EQ(ReadText(file, "S", "k", v), kOk);
  EXPECT_EQ(v, "1");
}

TEST_F(IniFiles, ConcurrentWritersKeepEveryChange) {
  const std::string file = dir_.Write("lumo.ini", "[DCAgent]\r\n");
  // The two threads compete all the time, so the retry count is set high enough that a busy lock
  // does not turn into a kFileError.
  SetLockRetry(100000, 0);
  auto writer = [&](char prefix) {
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(WriteNumber(file, "DCAgent", std::string(1, prefix) + std::to_string(i), i), kOk);
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  // Each thread wrote 40 keys under its own prefix. Had one writer worked from text read before
  // the other's rename, some of the 80 keys would be missing here.
  for (char prefix : {'a', 'b'}) {
    for (int i = 0; i < 40; ++i) {
      int n = -1;
      EXPECT_EQ(ReadNumber(file, "DCAgent", std::string(1, prefix) + std::to_string(i), n), kOk);
      EXPECT_EQ(n, i);
    }
  }
}

class IniParameters : public IniFiles {
 protected:
  OxApplication app_{"ini_test"};
};

// The location call reports the error yet still fills in the default address. Asking for the wait
// time afterwards must not record a second event.
TEST_F(IniParameters, AMissingFileGivesTheDefaultsAndOneEvent) {
  OxEventCaptureScope events;
  OxIniParameters params(dir_.File("oxlumen.ini"));
  std::string location;
  EXPECT_EQ(params.GetPolicyServerLocation(location), 0x30710002u);
  EXPECT_EQ(location, "127.0.0.1:55806");
  uint32_t wait = 0;
  params.GetWaitTime(wait);
  EXPECT_EQ(wait, 5u);
  const auto recorded = events.Sink().GetEvents();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].messageId, 0x30710002u);
  EXPECT_EQ(recorded[0].category, 0x718000u);
}

TEST_F(IniParameters, RangesAndConnectionSettings) {
  const std::string file = dir_.Write(
      "oxlumen.ini",
      "[PolicyServer]\r\nPolicyServerIP=10.0.0.5\r\nPolicyServerPort=70000\r\nPolicyServerWaitTime=1440\r\n"
      "ConnectionTimeout=2000\r\nMethodTimeout=30\r\nStatusCheckFrequency=5\r\nSecureSocketLayerLog=true\r\n"
      "LocalServerIP=10.1.2.3\r\nUIDBroadcastResponseTimeout=61\r\n"
      "[CommunicationPorts]\r\nOxlumenDCAgent=70000\r\nOther=4000\r\n");
  OxEventCaptureScope events;
  OxIniParameters params(file);
  std::string location;
  EXPECT_EQ(params.GetPolicyServerLocation(location), OxIniParameters::kNoPort);
  EXPECT_EQ(location, "10.0.0.5:55806");
  uint32_t wait = 0;
  params.GetWaitTime(wait);
  EXPECT_EQ(wait, 5u);
  const OxConnectionSettings c = params.GetConnectionSettings();
  EXPECT_EQ(c.connectionTimeoutMillis, 3000u);
  EXPECT_EQ(c.methodTimeoutSeconds, 30u);
  EXPECT_EQ(c.statusCheckFrequencyMillis, 5000u);
  EXPECT_FALSE(c.secureSocketLayerLog);
  EXPECT_EQ(c.localAddress, 0x0A010203u);
  EXPECT_EQ(params.GetBroadcastResponseTimeout(), 0u);
  // Starting at 1 shows that the refused port is really written as 0 and not just left alone.
  uint16_t port = 1;
  params.GetCommPort(u"OxlumenDCAgent", port);
  EXPECT_EQ(port, 0);
  params.GetCommPort(u"Other", port);
  EXPECT_EQ(port, 4000);
  EXPECT_EQ(params.SetWaitTime(3), 0u);
  // The same object must return the new 3 and not the 5 it gave before.
  params.GetWaitTime(wait);
  EXPECT_EQ(wait, 3u);
  // A fresh object reads the rewritten file: the bad PolicyServerPort is still there, so the
  // status is still kNoPort.
  EXPECT_EQ(OxIniParameters(file).GetStatus(), OxIniParameters::kNoPort);
}

}  // namespace
