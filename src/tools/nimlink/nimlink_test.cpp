// Runs the nimlink program itself: serve against a raw peer, follow against an agent
// in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimLinkTestPeer.h"
#include "platform/comm/OxPELLETPassword.h"
#include "platform/testing/OxTestFiles.h"
#include "platform/testing/OxTestProcess.h"

namespace {

using namespace OxNimLinkTest;

// Reads and waits give up after this much real time.
constexpr int64_t kLimitMillis = 10'000;

// The program in `directory` with pipes on its standard input and output.
class Program : public OxTestProcess {
 public:
  Program(std::vector<std::string> args, const std::string& directory)
      : OxTestProcess(WithProgram(std::move(args)), InDirectory(directory)) {
    EXPECT_TRUE(Started());
  }
  void Send(const std::string& line) { EXPECT_TRUE(Write(line + "\n", kLimitMillis)); }
  // The next line of standard output ("" after the limit or at its end).
  std::string ReadLine() {
    std::string line;
    return OxTestProcess::ReadLine(line, kLimitMillis) ? line : "";
  }
  // The first line that starts with `prefix`, skipping others ("" when none came).
  std::string ReadLineStartingWith(const std::string& prefix) {
    std::string line;
    return OxTestProcess::ReadLineStartingWith(prefix, line, kLimitMillis) ? line : "";
  }
  // The exit code; -1 when a signal ended it, -2 when it still runs after the limit.
  int Wait() {
    const OxExitStatus status = OxTestProcess::Wait(kLimitMillis);
    if (status.kind == OxExitStatus::Kind::kExited) return status.code;
    return status.kind == OxExitStatus::Kind::kSignalled ? -1 : -2;
  }

 private:
  // Static, since it runs to build the base class's arguments, before that base exists. The
  // program's path goes first, so the test's first word becomes argv[1], the mode.
  static std::vector<std::string> WithProgram(std::vector<std::string> args) {
    args.insert(args.begin(), NIMLINK_PATH);
    return args;
  }
  static Options InDirectory(const std::string& directory) {
    Options options;
    options.directory = directory;
    return options;
  }
};

class NimLinkProgram : public ::testing::Test {
 protected:
  // Declared before directory_, which is initialised from it; swapping the two would read temp_
  // before it exists.
  OxTempDir temp_{"nimlink_test"};
  std::string directory_ = temp_.Path();
};

TEST_F(NimLinkProgram, ServeTakesCommandsAndSavesAtTheEnd) {
  Program serve({"serve", "--port", "0", "--bind", "127.0.0.1", "--password", "secret", "--poller",
                 "--persist-base", "agent"},
                directory_);
  const std::string listening = serve.ReadLine();
  // Must hold before going on: substr(13) below cuts off the 13 characters of "listening on ", and
  // stoi throws when no number follows.
  ASSERT_EQ(listening.rfind("listening on ", 0), 0u) << listening;
  const uint16_t port = static_cast<uint16_t>(std::stoi(listening.substr(13)));

  auto peer = RawPeer::Connect(port);
  const std::u16string password = OxPELLETPassword::Derive(u"secret");
  // The peer sends the length of the derived password as 16 bits, then its wide text, and expects
  // OK followed by two 32-bit numbers.
  ASSERT_EQ(peer->HandShake(U16(static_cast<uint16_t>(password.size())) + Wide(password)),
            "OK\r\n" + U32(0x2002) + U32(0x2000));
  // Starts at 1 so that a 0 afterwards proves the transfer set it; nothing has been added yet.
  size_t count = 1;
  peer->ReadTransfer(count);
  EXPECT_EQ(count, 0u);

  serve.Send("add 10.1.2.3 DOM\\alice WKSPOLLING 0");
  // These are 28 bytes: a 16-bit 2, the address, the user's length 9, its 9 characters in 18
  // bytes, and type 4 for WKSPOLLING.
  EXPECT_EQ(peer->Read(2 + 4 + 2 + 18 + 2), U16(2) + U32(0x0A010203) + U16(9) + Wide(u"DOM\\alice") + U16(4));
  serve.Send("bogus line");
  peer->Send(PollRequestBytes(0x0A090807));
  // The refused "bogus line" went to standard error, so the next line here is the poll, which also
  // shows that serve kept running.
  EXPECT_EQ(serve.ReadLine(), "poll 10.9.8.7");
  serve.Send("dump");
  EXPECT_NE(serve.ReadLineStartingWith("IP : 10.1.2.3 User: DOM\\alice"), "");
  serve.CloseInput();  // end of input stops it
  EXPECT_EQ(serve.Wait(), 0);
  // The base name "agent" is relative, so the map is saved in the program's working directory.
  EXPECT_TRUE(std::filesystem::exists(directory_ + "/agent.bak"));
}

TEST_F(NimLinkProgram, AnInterruptStopsServeAndSaves) {
  Program serve({"serve", "--port", "0", "--bind", "127.0.0.1", "--persist-base", "agent"}, directory_);
  ASSERT_EQ(serve.ReadLine().rfind("listening on ", 0), 0u);
  serve.Send("add 10.1.2.3 DOM\\alice DC 0");
  // Waiting for the dump proves that the add was carried out. A signal sent sooner could win, as
  // the input loop looks at signals before input.
  serve.Send("dump");
  ASSERT_NE(serve.ReadLineStartingWith("IP : 10.1.2.3 "), "");
  serve.Signal(OxSignal::kInterrupt);
  EXPECT_EQ(serve.Wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(directory_ + "/agent.bak"));
}

TEST_F(NimLinkProgram, FollowPrintsChangesAndEventsAndSendsPolls) {
  struct Poller : OxNimPoller {
    void Poll(uint32_t address) override { last = address; }
    // Atomic, because the test reads it while the agent may set it from another thread.
    std::atomic<uint32_t> last{0};
  } poller;
  OxNimAgent agent;
  OxNimAgentParameters parameters;
  parameters.persist = false;
  parameters.bindAddress = OxInetAddress(0x7F000001);
  parameters.poller = &poller;
  ASSERT_TRUE(agent.Start(parameters));
  OxNimUserMap& map = agent.GetCollector()->GetUserMap();
  // Added before follow connects, so follow has to get it from the map's existing content, not as
  // a live change.
  map.InsertEntry(0x0A000001, OxNimUserEntry(u"DOM\\bob", OxNimAgentType::DC, 0, 1'700'000'000), false);

  const std::string port = std::to_string(agent.GetPort());
  Program follow({"follow", "127.0.0.1:" + port}, directory_);
  EXPECT_EQ(follow.ReadLine(), "event 1 Lumo Agent: Connected to the NIM agent at this location. [server: 127.0.0.1] [port: " +
                                   port + "]");
  EXPECT_EQ(follow.ReadLine(), "add 10.0.0.1 DOM\\bob 3 0 1700000000");
  // Added while follow is connected, so it tests a live change; the empty user leaves two spaces
  // in the line.
  map.InsertEntry(0x0A000002, OxNimUserEntry(u"", OxNimAgentType::WKSPOLLING, 0, 1'700'000'001), true);
  EXPECT_EQ(follow.ReadLine(), "add 10.0.0.2  4 0 1700000001");
  // A DC entry ends the address's workstation-polling entry in the follower's map too.
  map.InsertEntry(0x0A000002, OxNimUserEntry(u"DOM\\carl", OxNimAgentType::DC, 0, 1'700'000'002), true);
  EXPECT_EQ(follow.ReadLine(), "remove 10.0.0.2 4");
  EXPECT_EQ(follow.ReadLine(), "add 10.0.0.2 DOM\\carl 3 0 1700000002");
  follow.Send("poll 10.1.2.3");
  // The request crosses a socket, so the test waits for it instead of checking at once.
  EXPECT_TRUE(WaitUntil([&] { return poller.last.load() == 0x0A010203; }));
  // A stop signal ends the input loop by an ordinary return, so the exit code is 0 and not a death
  // by signal, which Wait would give as -1.
  follow.Signal(OxSignal::kTerminate);
  EXPECT_EQ(follow.Wait(), 0);
  agent.Stop();
}

TEST_F(NimLinkProgram, PasswordAndUsage) {
  Program password({"password", "secret"}, directory_);
  EXPECT_EQ(password.ReadLine(), makeString(OxPELLETPassword::Derive(u"secret")));
  EXPECT_EQ(password.Wait(), 0);
  // In turn: no mode, serve without a port, a port that is no number, follow without a colon, and
  // an unknown mode. Each ends with the usage exit code 2.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"serve"}, {"serve", "--port", "x"}, {"follow", "nohost"}, {"frob"}}) {
    Program bad(args, directory_);
    EXPECT_EQ(bad.Wait(), 2);
  }
}

}  // namespace
