/*
 * Checks the agent and core loggers: time stamps, the trace file, the in-memory traces and their
 * names in the registry, and the hooks that open the diagnostic port. Most tests build a logger on
 * a file in a temporary directory, call init, trace, and compare the file or the trace's used size
 * before shutdown. The registry and the process-wide logger pointers outlive a single test, so
 * each test withdraws what it registered.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxDiagnosticManager.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxNimCoreLogger.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "platform/comm/OxCommDiagnosticsHooks.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxFile.h"
#include "platform/net/OxSocket.h"
#include "platform/testing/OxTestFiles.h"

namespace {

// 2026-12-17 10:41:29.007 UTC, a Thursday.
constexpr int64_t kMillis = 1797504089007LL;

class OxNimLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time stamps are in local time, so the expected texts hold only with a fixed zone; tzset
    // makes the C library take over the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    tracePath_ = dir_ + "/nim_trace.txt";
  }

  std::string ReadTraceFile() {
    std::string text;
    OxFileSystem::ReadFile(tracePath_, text);
    return text;
  }
  static bool IsRegistered(const std::string& name) {
    auto names = OxDiagnosticManager::Itself()->GetTraceNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // Must stay declared before dir_, whose initialiser reads its path; members are initialised in
  // order of declaration.
  OxTempDir temp_{"oxnimlogger"};
  std::string dir_ = temp_.Path();
  std::string tracePath_;
};

TEST_F(OxNimLoggerTest, TimeStampIsAsctimeWithoutYearAndWithMilliseconds) {
  EXPECT_EQ(OxNimDcLogger::FormatTimeStamp(kMillis), "Thu Dec 17 10:41:29:7");
  // The milliseconds are not padded: 007 prints as 7, and 7 + 243 gives 250.
  EXPECT_EQ(OxNimDcLogger::FormatTimeStamp(kMillis + 243), "Thu Dec 17 10:41:29:250");
  EXPECT_EQ(OxNimDcLogger::FormatTimeStamp(1797504000000LL), "Thu Dec 17 10:40:00:0");
}

TEST_F(OxNimLoggerTest, FileTraceWritesATimeStampedLineAndNothingInMemory) {
  // Holds the clock at kMillis, so the stamp in the file can be compared exactly.
  OxManualClockScope clock(kMillis);
  OxNimDcLogger logger(0, true, tracePath_);
  ASSERT_EQ(logger.init(), 0);
  // With the memory trace running, a used size of 0 proves that the line went to the file alone
  // and was not merely dropped by a stopped trace.
  logger.GetTracingTrace()->Start();
  EXPECT_TRUE(logger.TracingOn());
  logger.Trace("hello", "file.cpp", 12);
  // Read while the file is still open, which works because each line is flushed.
  EXPECT_EQ(ReadTraceFile(), "Thu Dec 17 10:41:29:7: hello\n");
  EXPECT_EQ(logger.GetTracingTrace()->GetUsedSize(), 0u);
  EXPECT_EQ(logger.GetLastLine(), "Thu Dec 17 10:41:29:7: hello\n");
  logger.shutdown();
}

TEST_F(OxNimLoggerTest, RebuildAppendsToTheTraceFile) {
  OxManualClockScope clock(kMillis);
  // Each pass builds a new logger on the same path; opening without append would lose the first
  // line.
  for (const char* text : {"first build", "second build"}) {
    OxNimDcLogger logger(0, true, tracePath_);
    logger.init();
    logger.WriteLine(std::string(text));
    logger.shutdown();
  }
  EXPECT_EQ(ReadTraceFile(), "Thu Dec 17 10:41:29:7: first build\nThu Dec 17 10:41:29:7: second build\n");
}

TEST_F(OxNimLoggerTest, LastLineIsCutTo1023BytesWhileTheFileGetsTheWholeLine) {
  OxManualClockScope clock(kMillis);
  OxNimDcLogger logger(0, true, tracePath_);
  logger.init();
  // The stamp and ": " take 23 bytes, so the line has 23 + 5000 + 1 = 5024 bytes; the last-line
  // buffer keeps 1023 of them, the prefix and 1000 letters.
  std::string line = "Thu Dec 17 10:41:29:7: " + std::string(5000, 'L') + "\n";
  logger.WriteLine(std::string(5000, 'L'));
  EXPECT_EQ(logger.GetLastLine(), line.substr(0, OxNimDcLogger::kLastLineSize - 1));
  EXPECT_EQ(ReadTraceFile(), line);
  logger.shutdown();
}

TEST_F(OxNimLoggerTest, WithoutFileTraceTracingFollowsThePublishedTrace) {
  OxNimDcLogger logger(0, false, tracePath_);
  ASSERT_EQ(logger.init(), 0);
  EXPECT_TRUE(IsRegistered(OxNimDcLogger::kTracingName));
  EXPECT_TRUE(IsRegistered(OxNimDcLogger::kStreamTracingName));
  EXPECT_FALSE(logger.TracingOn());
  // The trace is published but not started, so TraceAt returns without writing.
  logger.Trace("dropped");
  OxLineTrace* published = OxDiagnosticManager::Itself()->GetTrace(OxNimDcLogger::kTracingName);
  ASSERT_EQ(published, logger.GetTracingTrace());
  published->Start();  // what the diagnostic port's start command does
  EXPECT_TRUE(logger.TracingOn());
  EXPECT_TRUE(logger.TracingOnAgain());
  logger.Trace("kept", "src.cpp", 7);
  logger.Trace("plain");
  // The used size covers more than the text, so the checks below search for the lines and do not
  // compare the whole content.
  std::string raw(published->GetUsedSize(), '\0');
  raw.resize(published->Read(raw.data(), raw.size()));
  EXPECT_NE(raw.find("kept:src.cpp:7\n"), std::string::npos);
  // The one-argument call supplies "none" and 0 as file and line.
  EXPECT_NE(raw.find("plain:none:0\n"), std::string::npos);
  EXPECT_EQ(raw.find("dropped"), std::string::npos);
  EXPECT_EQ(ReadTraceFile(), "");
  logger.shutdown();
  EXPECT_FALSE(IsRegistered(OxNimDcLogger::kTracingName));
  EXPECT_FALSE(IsRegistered(OxNimDcLogger::kStreamTracingName));
}

TEST_F(OxNimLoggerTest, UnopenableFileLeavesTheMemoryTraceWorking) {
  // The directory "missing" is not created, so the file cannot be opened.
  OxNimDcLogger logger(0, false, dir_ + "/missing/nim_trace.txt");
  logger.init();
  EXPECT_FALSE(logger.IsFileOpen());
  logger.WriteLine(std::string("nowhere"));
  // A line that did not reach the file must not appear as the last line either.
  EXPECT_EQ(logger.GetLastLine(), "");
  logger.GetTracingTrace()->Start();
  logger.Trace("still traced");
  EXPECT_GT(logger.GetTracingTrace()->GetUsedSize(), 0u);
  logger.shutdown();
}

TEST_F(OxNimLoggerTest, GlobalLoggerIsClearedWhenItsLoggerIsDeleted) {
  auto* first = new OxNimDcLogger(0, true, tracePath_);
  first->setYourself();
  EXPECT_EQ(OxNimDcLogger::itself(), first);
  int evaluated = 0;
  // Counts how often the macro evaluates its text expression.
  auto text = [&] { ++evaluated; return std::string("macro"); };
  // The flag alone turns tracing on; init was not called, so no file is open and the line itself
  // goes nowhere.
  OX_NIM_DC_TRACE(text());  // file trace flag on: traced
  EXPECT_EQ(evaluated, 1);
  delete first;
  EXPECT_EQ(OxNimDcLogger::itself(), nullptr);
  OX_NIM_DC_TRACE(text());  // no logger: the text is not even built
  EXPECT_EQ(evaluated, 1);

  // Has neither the file flag nor a running trace, so this covers the macro's second condition,
  // with a logger present.
  OxNimDcLogger second(0, false, tracePath_);
  second.setYourself();
  OX_NIM_DC_TRACE(text());  // tracing off
  EXPECT_EQ(evaluated, 1);
}

// A free UDP port on loopback (bound once by the system, then let go).
uint16_t FreeUdpPort() {
  OxUdpSocket probe;
  // Port 0 lets the system choose; a failed bind returns 0, which Start treats as no port.
  if (!probe.Bind(OxInetAddress(0x7F000001, 0))) return 0;
  return probe.GetLocalAddress().GetPort();
}

TEST_F(OxNimLoggerTest, CommHooksReachTheProcessRegistry) {
  OxDiagnosticManager* registry = OxDiagnosticManager::Itself();
  EXPECT_EQ(OxRegistrationManager::Instance(0), registry);
  // Empty hooks remove any that were installed earlier in the process.
  OxCommDiagnostics::SetHooks({}, {});
  uint16_t port = FreeUdpPort();
  ASSERT_NE(port, 0);
  OxCommDiagnostics::Start(port);  // no hooks: nothing opens
  EXPECT_EQ(registry->GetBoundPort(), 0);

  OxDiagnosticManager::InstallCommHooks();
  OxCommDiagnostics::Start(0);  // no port: nothing opens
  EXPECT_EQ(registry->GetBoundPort(), 0);
  // The port may have been taken meanwhile: try a few.
  for (int attempt = 0; attempt < 5 && registry->GetBoundPort() == 0; ++attempt) {
    // Another process can bind the port between the probe's release and Start, so each attempt
    // asks for a new one.
    port = FreeUdpPort();
    OxCommDiagnostics::Start(port);
  }
  EXPECT_EQ(registry->GetBoundPort(), port);
  EXPECT_EQ(registry->GetPort(), port);
  OxCommDiagnostics::Stop();
  EXPECT_EQ(registry->GetBoundPort(), 0);
  EXPECT_EQ(registry->GetPort(), 0);
  // Leaves no hooks installed for later tests.
  OxCommDiagnostics::SetHooks({}, {});
}

TEST_F(OxNimLoggerTest, ALoggerWithdrawsOnlyTheNamesItWasGranted) {
  // Declared outside the logger scopes, because the registry holds its address until the end of
  // the test.
  OxLineTrace foreign(4096);
  OxTextDecode decoder;
  for (const char* taken : {OxNimDcLogger::kTracingName, OxNimCoreLogger::kTracingName}) {
    ASSERT_TRUE(OxDiagnosticManager::Itself()->RegisterTrace(taken, &foreign, &decoder));
  }
  {
    OxNimDcLogger logger(0, false, tracePath_);
    logger.init();  // "Nim DC Tracing" is refused
    EXPECT_TRUE(IsRegistered(OxNimDcLogger::kStreamTracingName));
    logger.shutdown();
    EXPECT_FALSE(IsRegistered(OxNimDcLogger::kStreamTracingName));
  }
  {
    OxNimCoreLogger logger;
    logger.init();  // "Nim Core Tracing" is refused
    logger.shutdown();
    // The logging name must be gone after shutdown even though another of the logger's names was
    // refused.
    EXPECT_FALSE(IsRegistered(OxNimCoreLogger::kLoggingName));
  }
  for (const char* taken : {OxNimDcLogger::kTracingName, OxNimCoreLogger::kTracingName}) {
    EXPECT_EQ(OxDiagnosticManager::Itself()->GetTrace(taken), &foreign) << taken;  // still the other holder's
    // The test withdraws the names itself, or the registry would keep a pointer to a destroyed
    // local trace.
    OxDiagnosticManager::Itself()->UnregisterTrace(taken);
  }
}

TEST_F(OxNimLoggerTest, CoreLoggerPublishesItsThreeTraces) {
  EXPECT_EQ(OxNimCoreLogger::getStreamName(), "Nim Stream Tracing");
  {
    OxNimCoreLogger logger;
    // Construction alone does not set the process-wide pointer; setYourself does.
    EXPECT_EQ(OxNimCoreLogger::itself(), nullptr);
    logger.setYourself();
    EXPECT_EQ(OxNimCoreLogger::itself(), &logger);
    ASSERT_EQ(logger.init(), 0);
    for (const char* name : {"Nim Core Logging", "Nim Core Tracing", "Nim Stream Tracing"}) {
      EXPECT_TRUE(IsRegistered(name)) << name;
    }
    EXPECT_EQ(OxDiagnosticManager::Itself()->GetTrace("Nim Core Logging"), logger.GetLoggingTrace());
    EXPECT_FALSE(logger.TracingOn());
    logger.GetTracingTrace()->Start();
    logger.Trace("core line", "c.cpp", 3);
    // The text "core line:c.cpp:3\n" has 18 bytes, so the expected size is 16 + 18 = 34.
    EXPECT_EQ(logger.GetTracingTrace()->GetUsedSize(), 16u + std::string("core line:c.cpp:3\n").size());
    logger.shutdown();
    for (const char* name : {"Nim Core Logging", "Nim Core Tracing", "Nim Stream Tracing"}) {
      EXPECT_FALSE(IsRegistered(name)) << name;
    }
  }
  // Leaving the scope destroyed the logger, which also cleared the pointer.
  EXPECT_EQ(OxNimCoreLogger::itself(), nullptr);
}

}  // namespace
