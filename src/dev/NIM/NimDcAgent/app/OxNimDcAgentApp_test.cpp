// The application's rebuild against its stop, in process: a configuration change
// after Terminate builds nothing, and changes racing a stop never run against the
// objects the stop destroys (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "dev/NIM/NimDcAgent/app/OxNimDcAgentApp.h"
#include "dev/NIM/common/OxNimAgent.h"
#include "platform/comm/OxCommFramework.h"
#include "platform/foundation/OxFile.h"
#include "platform/testing/OxTestFiles.h"

namespace {

class AppRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.Path();
    previous_ = OxFileSystem::GetCwd();
    ASSERT_TRUE(OxFileSystem::Chdir(dir_));
    // No configuration service: every read fails at once and the settings stay empty
    // (an ephemeral link port, no poller, no controller list).
    OxConfigServiceProxy::SetLocation("127.0.0.1:1");
    const char* argv[] = {"NimDcAgent", "-c"};
    ASSERT_EQ(app_.Init(2, argv), 0u);
  }
  void TearDown() override {
    OxFileSystem::Chdir(previous_);
    OxConfigServiceProxy::SetLocation(OxConfigServiceProxy::kDefaultLocation);
  }
  OxTempDir temp_{"nim_app"};
  std::string dir_;
  std::string previous_;
  OxNimDcAgentApp app_;
};

TEST_F(AppRebuild, AChangeBuildsAndAChangeAfterTerminateIsDropped) {
  testing::internal::CaptureStdout();
  app_.OnConfigurationChanged(nullptr);
  EXPECT_NE(OxNimAgent::Itself(), nullptr);
  app_.Terminate();
  EXPECT_EQ(OxNimAgent::Itself(), nullptr);
  app_.OnConfigurationChanged(nullptr);
  EXPECT_EQ(OxNimAgent::Itself(), nullptr);
  app_.BuildAgentObjects();
  EXPECT_EQ(OxNimAgent::Itself(), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Configuration changed"), out.rfind("Configuration changed"));  // once
}

TEST_F(AppRebuild, ChangesRacingTheStopNeverOverlapIt) {
  testing::internal::CaptureStdout();
  app_.BuildAgentObjects();
  std::thread changes([&] {
    for (int i = 0; i < 5; ++i) app_.OnConfigurationChanged(nullptr);
  });
  app_.Terminate();
  changes.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(OxNimAgent::Itself(), nullptr);  // nothing outlives the stop
}

}  // namespace
