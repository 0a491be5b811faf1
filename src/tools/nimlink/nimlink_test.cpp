// Runs the nimlink program itself: serve against a raw peer, follow against an agent
// in this process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dev/NIM/common/OxNimAgent.h"
#include "dev/NIM/common/OxNimLinkTestPeer.h"
#include "platform/comm/OxPELLETPassword.h"

extern char** environ;

namespace {

using namespace OxNimLinkTest;

// The program with pipes on its standard input and output; killed if still running
// at the end.
class Program {
 public:
  explicit Program(std::vector<std::string> args, const std::string& directory) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    args.insert(args.begin(), NIMLINK_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, NIMLINK_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Program() {
    if (input_ >= 0) ::close(input_);
    ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    ::close(input_);
    input_ = -1;
  }
  // The next line of standard output ("" after 10 s of real time or at its end).
  std::string ReadLine() {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return "";
      char chunk[4096];
      const ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }
  // The first line that starts with `prefix`, skipping others.
  std::string ReadLineStartingWith(const std::string& prefix) {
    for (std::string line = ReadLine(); !line.empty() || !buffer_.empty(); line = ReadLine()) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
  }
  // Exit status, waiting at most 10 s of real time.
  int Wait() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10'000);
    }
    return -2;
  }
  void Signal(int signal) { ::kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

class NimLinkProgram : public ::testing::Test {
 protected:
  std::string directory_;
  void SetUp() override {
    char pattern[] = "/tmp/nimlink_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
};

TEST_F(NimLinkProgram, ServeTakesCommandsAndSavesAtTheEnd) {
  Program serve({"serve", "--port", "0", "--bind", "127.0.0.1", "--password", "secret", "--poller",
                 "--persist-base", "agent"},
                directory_);
  const std::string listening = serve.ReadLine();
  ASSERT_EQ(listening.rfind("listening on ", 0), 0u) << listening;
  const uint16_t port = static_cast<uint16_t>(std::stoi(listening.substr(13)));

  auto peer = RawPeer::Connect(port);
  const std::u16string password = OxPELLETPassword::Derive(u"secret");
  ASSERT_EQ(peer->HandShake(U16(static_cast<uint16_t>(password.size())) + Wide(password)),
            "OK\r\n" + U32(0x2002) + U32(0x2000));
  size_t count = 1;
  peer->ReadTransfer(count);
  EXPECT_EQ(count, 0u);

  serve.Send("add 10.1.2.3 DOM\\alice WKSPOLLING 0");
  EXPECT_EQ(peer->Read(2 + 4 + 2 + 18 + 2), U16(2) + U32(0x0A010203) + U16(9) + Wide(u"DOM\\alice") + U16(4));
  serve.Send("bogus line");
  peer->Send(PollRequestBytes(0x0A090807));
  EXPECT_EQ(serve.ReadLine(), "poll 10.9.8.7");
  serve.Send("dump");
  EXPECT_NE(serve.ReadLineStartingWith("IP : 10.1.2.3 User: DOM\\alice"), "");
  serve.CloseInput();  // end of input stops it
  EXPECT_EQ(serve.Wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(directory_ + "/agent.bak"));
}

TEST_F(NimLinkProgram, FollowPrintsChangesAndEventsAndSendsPolls) {
  struct Poller : OxNimPoller {
    void Poll(uint32_t address) override { last = address; }
    std::atomic<uint32_t> last{0};
  } poller;
  OxNimAgent agent;
  OxNimAgentParameters parameters;
  parameters.persist = false;
  parameters.bindAddress = OxInetAddress(0x7F000001);
  parameters.poller = &poller;
  ASSERT_TRUE(agent.Start(parameters));
  OxNimUserMap& map = agent.GetCollector()->GetUserMap();
  map.InsertEntry(0x0A000001, OxNimUserEntry(u"DOM\\bob", OxNimAgentType::DC, 0, 1'700'000'000), false);

  const std::string port = std::to_string(agent.GetPort());
  Program follow({"follow", "127.0.0.1:" + port}, directory_);
  EXPECT_EQ(follow.ReadLine(), "event 1 Lumo Agent: Connected to the NIM agent at this location. [server: 127.0.0.1] [port: " +
                                   port + "]");
  EXPECT_EQ(follow.ReadLine(), "add 10.0.0.1 DOM\\bob 3 0 1700000000");
  map.InsertEntry(0x0A000002, OxNimUserEntry(u"", OxNimAgentType::WKSPOLLING, 0, 1'700'000'001), true);
  EXPECT_EQ(follow.ReadLine(), "add 10.0.0.2  4 0 1700000001");
  // A DC entry ends the address's workstation-polling entry in the follower's map too.
  map.InsertEntry(0x0A000002, OxNimUserEntry(u"DOM\\carl", OxNimAgentType::DC, 0, 1'700'000'002), true);
  EXPECT_EQ(follow.ReadLine(), "remove 10.0.0.2 4");
  EXPECT_EQ(follow.ReadLine(), "add 10.0.0.2 DOM\\carl 3 0 1700000002");
  follow.Send("poll 10.1.2.3");
  EXPECT_TRUE(WaitUntil([&] { return poller.last.load() == 0x0A010203; }));
  follow.Signal(SIGTERM);
  EXPECT_EQ(follow.Wait(), 0);
  agent.Stop();
}

TEST_F(NimLinkProgram, PasswordAndUsage) {
  Program password({"password", "secret"}, directory_);
  EXPECT_EQ(password.ReadLine(), makeString(OxPELLETPassword::Derive(u"secret")));
  EXPECT_EQ(password.Wait(), 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"serve"}, {"serve", "--port", "x"}, {"follow", "nohost"}, {"frob"}}) {
    Program bad(args, directory_);
    EXPECT_EQ(bad.Wait(), 2);
  }
}

}  // namespace
