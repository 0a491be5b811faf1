// The controller list: "dc_config.txt", discovery and the controller threads.
#include "dev/NIM/NimDcAgent/polling/OxDcList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <sstream>

#include "dev/NIM/NimDcAgent/polling/OxFakeWinNet.h"
#include "dev/NIM/NimDcAgent/polling/OxPollingTestSupport.h"
#include "dev/NIM/NimDcAgent/polling/OxUserServiceDirectory.h"
#include "platform/comm/OxCommException.h"
#include "platform/foundation/OxClock.h"

namespace {

using oxpolltest::W;

// A fixed network: the keys of the map are the domains and the values their controllers. An
// unknown domain adds nothing and still returns 0.
class FakeDomains : public OxNTDomains {
 public:
  std::map<OxWString, std::vector<OxWString>> controllers;
  uint32_t GetDomains(std::unordered_set<OxWString, OxWStringHasher>& domains) override {
    for (const auto& [domain, names] : controllers) domains.insert(domain);
    return 0;
  }
  uint32_t GetDcForDomain(const OxWString& domain, std::vector<OxWString>& out) override {
    auto it = controllers.find(domain);
    if (it != controllers.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    return 0;
  }
};

// The User Service, unreachable until told otherwise.
class FakeUserService : public OxUserServiceDirectory {
 public:
  uint32_t GetChildren(const OxWString& path, std::vector<OxWString>& children) override {
    calls.fetch_add(1);
    // Returned before children is touched, and the call is counted first, so the tests can count
    // failed attempts as well.
    if (unreachable.load()) return OxCommCode::kDirectoryUnreachable;
    EXPECT_EQ(path, W("WinNT://"));
    children = {W("WinNT://CORP")};
    return 0;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> unreachable{true};
};

// Gives each test a directory of its own, a clock that moves only when told and a fake network.
// The order of the members matters: file_ is built from dir_, and scope_ from net_.
class DcListTest : public ::testing::Test {
 protected:
  DcListTest() {
    std::filesystem::create_directories(dir_);
    // The default is true; switched off, the domains come from FakeDomains unless a test turns the
    // User Service on.
    params_.UseUserService = false;
  }
  ~DcListTest() override { std::filesystem::remove_all(dir_); }
  void WriteFile(const std::string& text) { ASSERT_TRUE(OxFileSystem::WriteFileAtomically(file_, text)); }
  std::string ReadFile() {
    std::string text;
    OxFileSystem::ReadFile(file_, text);
    return text;
  }
  // The list copies params_ when it is built, so a test has to change them before this call.
  std::unique_ptr<OxDcList> MakeList(std::unique_ptr<OxNTDomains> domains = nullptr,
                                     std::shared_ptr<OxUserServiceDirectory> directory = nullptr) {
    if (!domains) domains = std::make_unique<FakeDomains>();
    return std::make_unique<OxDcList>(settings_, file_, params_, std::move(domains), std::move(directory));
  }

  OxManualClockScope clock_;
  std::shared_ptr<oxpolltest::FakeWinNet> net_ = std::make_shared<oxpolltest::FakeWinNet>();
  oxwin::OxWinNetScope scope_{net_};
  oxpolltest::EventCapture events_;
  const std::string dir_ = oxpolltest::TempPath("dclist");
  const std::string file_ = dir_ + "/dc_config.txt";
  OxDcAgentSettings settings_;
  OxDcPollingParams params_;
};

// Of the four entries X is rejected and three become records. B is off by itself and C through its
// domain's "[E=off]", which outweighs "C=on", so one thread is left.
TEST_F(DcListTest, LoadStartsEnabledControllersAndLogsErroneousLines) {
  WriteFile("[D]\nA=on\nB=off\nX=maybe\n[E=off]\nC=on\n");
  auto list = MakeList();
  list->Load();
  EXPECT_EQ(list->GetThreadCount(), 1u);  // only A
  EXPECT_EQ(list->GetRecords().size(), 3u);
  EXPECT_EQ(events_.CountContaining("Error reading Config File: " + file_ + " Erroneous Entry: X=maybe"), 1u);
  std::ostringstream out;
  list->PrintSelf(out, 3);
  EXPECT_NE(out.str().find("\tDC: B\tDomain: D\t disabled\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("DC Threads:\n\tDC: A\tDomain: D\n"), std::string::npos) << out.str();
  list->Stop();
  EXPECT_EQ(list->GetThreadCount(), 0u);
  // Without discovery the file is never written.
  EXPECT_EQ(ReadFile(), "[D]\nA=on\nB=off\nX=maybe\n[E=off]\nC=on\n");
}

TEST_F(DcListTest, DiscoveryAddsNewPairsKeepsDisabledOnesAndRewritesTheFile) {
  WriteFile("[D]\nA=on\nB=off\n[E=off]\nC=on\n");
  auto domains = std::make_unique<FakeDomains>();
  domains->controllers[W("D")] = {W("A"), W("B"), W("N")};  // B stays off, N is new
  domains->controllers[W("F")] = {W("B")};                  // B under another domain
  auto list = MakeList(std::move(domains));
  list->ReadConfigFile();
  list->StartPendingThreads();
  list->DiscoverControllers();
  // The file gives one thread for A. Discovery then adds (N, D) and (B, F), while (A, D) and (B,
  // D) are already known: 1 + 2 = 3.
  EXPECT_EQ(list->GetThreadCount(), 3u);  // A, then N and (B, F)
  EXPECT_TRUE(list->IsChanged());
  ASSERT_TRUE(list->WriteConfigFile());
  // The map order is A, B of D, B of F, C, N, so the domains first appear as D, F, E, and N joins
  // the D group. "[E=off]" comes back as "[E]" with C itself off.
  EXPECT_EQ(ReadFile(), "[D]\nA=on\nB=off\nN=on\n[F]\nB=on\n[E]\nC=off\n");
  list->Stop();
}

TEST_F(DcListTest, AFailedWriteKeepsTheOldFileAndIsRetried) {
  WriteFile("[D]\nA=off\n");
  // A directory takes the name of the temporary file, so the write fails before the rename and the
  // old file is untouched.
  std::filesystem::create_directories(file_ + ".tmp");  // the temporary file cannot be made
  auto domains = std::make_unique<FakeDomains>();
  domains->controllers[W("D")] = {W("N")};
  auto list = MakeList(std::move(domains));
  list->ReadConfigFile();
  list->DiscoverControllers();
  EXPECT_FALSE(list->WriteConfigFile());
  EXPECT_EQ(ReadFile(), "[D]\nA=off\n");
  std::filesystem::remove_all(file_ + ".tmp");
  // N is still in the map after the failure, so the second write needs no new discovery to include
  // it.
  EXPECT_TRUE(list->WriteConfigFile());
  EXPECT_EQ(ReadFile(), "[D]\nA=off\nN=on\n");
  list->Stop();
}

TEST_F(DcListTest, RunDiscoversEveryIntervalThroughTheUserServiceAndStopEndsTheRetryWait) {
  params_.UseUserService = true;
  // An hour is sixty steps of the clock below, far more than the first discovery needs.
  params_.DiscoverInterval = 3600;
  auto domains = std::make_unique<FakeDomains>();
  domains->controllers[W("CORP")] = {W("DC1")};
  auto service = std::make_shared<FakeUserService>();
  auto list = MakeList(std::move(domains), service);
  list->SetDestroySelfWhenFinished(false);
  ASSERT_TRUE(list->Start());
  // Unreachable: a retry every 60 s.
  for (int i = 0; i < 100000 && service->calls.load() < 3; ++i) {
    // Advances only when some thread is in a timed wait, as time that passes earlier would not
    // count towards that wait. The step equals kUserServiceRetryMillis, so one step ends one retry
    // wait.
    if (OxClock::TimedWaiters() > 0) OxClock::Advance(60'000);
    std::this_thread::sleep_for(std::chrono::microseconds(100));  // lets the other thread run
  }
  EXPECT_GE(service->calls.load(), 3);
  // No domain has been listed yet and there is no file, so nothing could be started.
  EXPECT_EQ(list->GetThreadCount(), 0u);
  service->unreachable.store(false);
  for (int i = 0; i < 100000 && list->GetDiscoveryCount() < 1; ++i) {
    if (OxClock::TimedWaiters() > 0) OxClock::Advance(60'000);
    std::this_thread::sleep_for(std::chrono::microseconds(100));  // lets the other thread run
  }
  EXPECT_EQ(list->GetThreadCount(), 1u);  // DC1 of CORP
  EXPECT_EQ(ReadFile(), "[CORP]\nDC1=on\n");
  list->Stop();  // ends the discovery sleep and the controller thread, no clock needed
  EXPECT_TRUE(list->WaitForThread(60'000));
}

TEST_F(DcListTest, StopDuringTheUserServiceRetryReturnsWithoutListing) {
  params_.UseUserService = true;
  auto service = std::make_shared<FakeUserService>();
  auto list = MakeList(nullptr, service);
  list->SetDestroySelfWhenFinished(false);
  ASSERT_TRUE(list->Start());
  // Waits until the first call has failed and the thread is in its retry wait. The clock is never
  // advanced here, so only the event posted by Stop can end that wait.
  for (int i = 0; i < 100000 && !(service->calls.load() == 1 && OxClock::TimedWaiters() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));  // lets the other thread run
  }
  list->Stop();
  EXPECT_TRUE(list->WaitForThread(60'000));
  // Still one call: after the wait the stop flag is read before the service is asked again.
  EXPECT_EQ(service->calls.load(), 1);
}

TEST_F(DcListTest, AHugeOrChangingFileGivesAClearError) {
  // Nine bytes come before the filler, so the read limit falls nine bytes short of its end and
  // "B=on" is never read. A lies before the cut and is kept.
  std::string text = "[D]\nA=on\n" + std::string(OxDcConfigFile::kMaxFileBytes, 'x') + "\nB=on\n";
  WriteFile(text);
  auto list = MakeList();
  EXPECT_TRUE(list->ReadConfigFile());
  EXPECT_EQ(list->GetRecords().size(), 1u);
  EXPECT_EQ(events_.CountContaining("bytes; the rest is ignored"), 1u);
  list->Stop();
}

}  // namespace
