/*
 * Checks the tool in two ways: the parser alone against a table of command lines, and whole
 * commands against a real diagnostic manager in the same process. The fixture registers one trace
 * and one self-describing object, opens a port picked by the system, and sends each command
 * through OxDiagMain as the program would. Tests read the exit code and the two string streams,
 * and some also touch the trace or the dump files directly to compare both sides.
 */
#include "tools/oxdiag/OxDiagTool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxDiagnosticManager.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "platform/foundation/OxFile.h"
#include "platform/foundation/OxPrintSelf.h"
#include "platform/testing/OxTestFiles.h"

namespace {

TEST(OxDiagCommandLine, ParsesOptionsAndChecksArguments) {
  // For a good command line errorPart is not looked at; for a bad one it must occur in the
  // message. The 80-byte name and the 1000-byte path are each one byte over their limit, which
  // fixes the boundary.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* errorPart;
  } cases[] = {
      {{"--port", "4000", "list-traces"}, true, ""},
      {{"--host", "10.0.0.1", "--port", "4000", "--timeout", "50", "query", "Nim DC Tracing"}, true, ""},
      {{"--port", "4000", "set-mode", "t", "streaming"}, true, ""},
      {{"--port", "4000", "describe", "NIM User Map", "3"}, true, ""},
      {{"--help"}, true, ""},
      {{"list-traces"}, false, "--port is required"},
      {{"--port", "0", "list-traces"}, false, "--port needs"},
      {{"--port", "70000", "list-traces"}, false, "--port needs"},
      {{"--port", "12x", "list-traces"}, false, "--port needs"},
      {{"--port"}, false, "needs a value"},
      {{"--port", "4000"}, false, "no subcommand"},
      {{"--port", "4000", "explode"}, false, "unknown subcommand"},
      {{"--port", "4000", "--verbose", "1", "list-traces"}, false, "unknown option"},
      {{"--port", "4000", "query"}, false, "query takes NAME"},
      {{"--port", "4000", "list-traces", "extra"}, false, "takes no arguments"},
      {{"--port", "4000", "set-mode", "t", "sideways"}, false, "MODE is"},
      {{"--port", "4000", "resize", "t", "-5"}, false, "BYTES"},
      {{"--port", "4000", "describe", "o", "4"}, false, "LEVEL"},
      {{"--port", "4000", "query", std::string(80, 'n')}, false, "at most 79"},
      {{"--port", "4000", "write-raw", "t", std::string(1000, 'p')}, false, "at most 999"},
  };
  for (const Case& c : cases) {
    OxDiagToolOptions options;
    std::string error;
    bool ok = ParseOxDiagCommandLine(c.args, options, error);
    std::string joined;
    // Each word is cut to 20 characters so that the very long name and path do not flood a failure
    // message.
    for (const auto& a : c.args) joined += a.substr(0, 20) + " ";
    EXPECT_EQ(ok, c.ok) << joined << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << joined << ": " << error;
    }
  }
}

// Writes out the level it was asked for, so a test can see which level travelled through the
// request.
class Described : public OxPrintSelf {
 public:
  void PrintSelf(std::ostream& out, int level) override { out << "described at " << level; }
};

class OxDiagToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.SetDiagnosticsDirectory(dir_);
    ASSERT_TRUE(manager_.RegisterTrace("Nim DC Tracing", &trace_, &decoder_));
    ASSERT_TRUE(manager_.RegisterPrintSelf("NIM User Map", &object_));
    // The port opens after both registrations, so the first request already finds them. The number
    // is known only once the port is bound.
    ASSERT_TRUE(manager_.OpenEphemeralPort());
    port_ = std::to_string(manager_.GetBoundPort());
  }
  void TearDown() override {
    // The port is closed first, so no request can arrive for the object while it is being
    // unregistered.
    manager_.ClosePort();
    manager_.UnregisterPrintSelf("NIM User Map");
  }
  // Both streams are emptied first, so they hold only the latest command's text. The port goes in
  // front because options must precede the subcommand; a test's own options may follow it.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.insert(args.begin(), {"--port", port_});
    return OxDiagMain(args, out_, err_);
  }

  OxTempDir temp_{"oxdiagtool"};
  // Initialised from temp_, so it has to stay below it.
  std::string dir_ = temp_.Path(), port_;
  OxLineTrace trace_{8192};
  OxTextDecode decoder_;
  Described object_;
  // Declared after the trace, decoder and object, so it is destroyed before the things whose
  // addresses it was given.
  OxDiagnosticManager manager_;
  std::ostringstream out_, err_;
};

TEST_F(OxDiagToolTest, ListsSwitchesAndFetchesATrace) {
  EXPECT_EQ(Run({"list-traces"}), kOxDiagOk);
  EXPECT_EQ(out_.str(), "Nim DC Tracing\n");
  EXPECT_EQ(Run({"list-objects"}), kOxDiagOk);
  EXPECT_EQ(out_.str(), "NIM User Map\n");
  // Starting also clears the trace, so the line must be written afterwards to be found by the
  // fetch.
  EXPECT_EQ(Run({"start", "Nim DC Tracing"}), kOxDiagOk);
  EXPECT_EQ(Run({"query", "Nim DC Tracing"}), kOxDiagOk);
  EXPECT_EQ(out_.str(), "Nim DC Tracing: running\n");
  trace_.WriteText("a traced line");
  EXPECT_EQ(Run({"fetch-text", "Nim DC Tracing"}), kOxDiagOk) << err_.str();
  // "a traced line" has 13 characters, which is the length the decoder prints.
  EXPECT_NE(out_.str().find("String Length = 13\n\na traced line\n"), std::string::npos);
  // The trace still runs, so the resize is refused; the 8192 bytes reported at the end show that
  // nothing changed. It has to be stopped before set-mode can succeed.
  EXPECT_EQ(Run({"resize", "Nim DC Tracing", "65536"}), kOxDiagFailed);
  EXPECT_NE(err_.str().find("stop it before resizing"), std::string::npos);
  EXPECT_EQ(Run({"stop", "Nim DC Tracing"}), kOxDiagOk);
  EXPECT_EQ(Run({"set-mode", "Nim DC Tracing", "linear"}), kOxDiagOk);
  EXPECT_EQ(Run({"get-mode", "Nim DC Tracing"}), kOxDiagOk);
  EXPECT_EQ(out_.str(), "Nim DC Tracing: linear\n");
  EXPECT_EQ(Run({"get-size", "Nim DC Tracing"}), kOxDiagOk);
  EXPECT_EQ(out_.str(), "Nim DC Tracing: 8192 bytes\n");
}

TEST_F(OxDiagToolTest, WritesDumpsAndDecodesThemBack) {
  trace_.Start();
  trace_.WriteText("dumped");
  EXPECT_EQ(Run({"write-raw", "Nim DC Tracing", "t.wtr"}), kOxDiagOk) << err_.str();
  // The parent directory lies outside the diagnostics directory, so the server refuses the path.
  // The file written before stays as it was and is decoded next.
  EXPECT_EQ(Run({"write-raw", "Nim DC Tracing", "../t.wtr"}), kOxDiagFailed);
  EXPECT_NE(err_.str().find("inside its diagnostics directory"), std::string::npos);
  EXPECT_EQ(Run({"decode-file", "Nim DC Tracing", "t.wtr"}), kOxDiagOk) << err_.str();
  EXPECT_NE(out_.str().find("dumped"), std::string::npos);
  std::string rawPath = dir_ + "/raw.out";
  EXPECT_EQ(Run({"--output", rawPath, "fetch-raw", "Nim DC Tracing"}), kOxDiagOk) << err_.str();
  std::string fetched, dumped;
  ASSERT_TRUE(OxFileSystem::ReadFile(rawPath, fetched));
  ASSERT_TRUE(OxFileSystem::ReadFile(dir_ + "/t.wtr", dumped));
  // Nothing is traced between the dump and the fetch, so the bytes the server wrote and those sent
  // over the port must be equal.
  EXPECT_EQ(fetched, dumped);
}

TEST_F(OxDiagToolTest, DescribesObjects) {
  EXPECT_EQ(Run({"describe", "NIM User Map", "2"}), kOxDiagOk) << err_.str();
  EXPECT_EQ(out_.str(), "described at 2");
  // No level is given, so the dump must show the default, 1.
  EXPECT_EQ(Run({"write-description", "NIM User Map"}), kOxDiagOk) << err_.str();
  std::string text;
  ASSERT_TRUE(OxFileSystem::ReadFile(manager_.GetPrintSelfFileName("NIM User Map"), text));
  EXPECT_EQ(text, "described at 1");
}

TEST_F(OxDiagToolTest, FailuresPrintAClearMessageAndExitNonZero) {
  // The two fetch-raw rows differ only in where --timeout stands: after the subcommand its words
  // count as extra arguments, before it they are an option. The .invalid domain is reserved and
  // does not resolve.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"query", "Nope"}, kOxDiagFailed, "no trace named \"Nope\""},
      {{"fetch-text", "Nope"}, kOxDiagFailed, "no trace named \"Nope\""},
      {{"describe", "Nope"}, kOxDiagFailed, "no self-description named \"Nope\""},
      {{"fetch-raw", "Nim DC Tracing", "--timeout", "1"}, kOxDiagUsage, "takes NAME"},
      {{"--timeout", "1", "fetch-raw", "Nim DC Tracing"}, kOxDiagNoAnswer, "nothing arrived"},  // empty trace
      {{"--host", "no-such-host.invalid", "list-traces"}, kOxDiagNoAnswer, "cannot resolve"},
  };
  for (const Case& c : cases) {
    // The message uses the first two words, so each row needs at least two.
    EXPECT_EQ(Run(c.args), c.code) << c.args[0] << " " << c.args[1];
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
  }
  // With the port closed the request gets no reply. Run gives no --host, so the message shows the
  // default address with the old port.
  manager_.ClosePort();
  EXPECT_EQ(Run({"--timeout", "1", "list-traces"}), kOxDiagNoAnswer);
  EXPECT_NE(err_.str().find("no reply from 127.0.0.1:" + port_), std::string::npos) << err_.str();
}

}  // namespace
