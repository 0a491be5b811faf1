// The rpc back-end's cost: one NetSessionEnum of a loopback Samba server holding 100
// sessions, through the back-end (agent thread -> helper process -> server and back),
// beside the helper's bare impacket call of the same enumeration timed inside Python, and
// the helper's own round trip for a call that does no network work; and one NetBIOS name
// query to the fixture's nmbd through the back-end beside that round trip. Needs root and
// Samba (the test fixture starts the servers).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/net/OxSocket.h"
#include "platform/winnet/OxRpcWinNet.h"
#include "platform/winnet/OxWinApi.h"

namespace {

using namespace oxwin;
namespace fs = std::filesystem;
const std::string kRpcDir = OX_WINRPC_DIR;
constexpr int kSessions = 100;

// The command goes through a shell, so the redirections in the callers' strings work. Only
// standard output is captured. A pipe that can't be opened gives an empty string, which the
// constructor below reads as a server that isn't ready.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> chunk{};
  while (size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  ::pclose(pipe);
  return output;
}

// Owns the servers, the process that holds the sessions and the back-end under test. The
// constructor leaves early when a step fails, and backend_ is then null, so a benchmark must check
// Ready() before it uses Backend().
class SambaServer {
 public:
  SambaServer() {
    std::string pattern = (fs::temp_directory_path() / "ox_rpc_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    OxTcpSocket probe{OxInetAddress(0x7F000002, 0)};
    probe.Listen(1);
    port_ = probe.GetLocalAddress().GetPort();
    probe.Close();
    OxUdpSocket udp;
    if (udp.Bind(OxInetAddress(0u, 0))) nbtPort_ = udp.GetLocalAddress().GetPort();
    udp.Close();
    ready_ = RunCommand(kRpcDir + "/samba_fixture.sh start " + dir_.string() + " 127.0.0.2 " + std::to_string(port_) +
                        " " + std::to_string(nbtPort_))
                 .find("ready") != std::string::npos;
    if (!ready_) return;
    // The stream is opened for writing and stays open for the life of this object. The
    // destructor's pclose closes that input and waits for the script to end.
    holder_ = ::popen(("/usr/bin/python3 " + kRpcDir + "/hold_smb_session.py 127.0.0.5 127.0.0.2 " +
                       std::to_string(port_) + " oxalice " + std::to_string(kSessions) + " >/dev/null")
                          .c_str(),
                      "w");
    if (holder_ != nullptr) {
      std::fputs("oxalice-pw\n", holder_);  // the password on its input, not in its arguments
      std::fflush(holder_);
    }
    fs::path credentials = dir_ / "credentials";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the permissions are set and the back-end is built from the file.
    std::ofstream(credentials) << "user=oxpoller\npassword=oxpoller-pw\nport=" << port_ << "\n";
    fs::permissions(credentials, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    std::ofstream(PasswordFile()) << "oxpoller-pw\n";  // the bare baseline's input
    fs::permissions(PasswordFile(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    OxWinNetConfig config;
    config.backend = "rpc";
    config.credentialsFile = credentials.string();
    config.netbiosNameServer = "127.0.0.2";
    config.netbiosPort = nbtPort_;
    backend_ = std::make_shared<OxRpcWinNet>(config);
  }
  ~SambaServer() {
    // The back-end goes first, while the server it talks to still runs, then the session holder,
    // then the server, and last the directory that they used.
    backend_.reset();
    if (holder_) ::pclose(holder_);
    RunCommand(kRpcDir + "/samba_fixture.sh stop " + dir_.string());
    fs::remove_all(dir_);
  }
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  fs::path PasswordFile() const { return dir_ / "poller-password"; }
  std::shared_ptr<OxRpcWinNet> Backend() { return backend_; }

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  uint16_t nbtPort_ = 0;
  bool ready_ = false;
  FILE* holder_ = nullptr;
  std::shared_ptr<OxRpcWinNet> backend_;
};

// Built on the first call and shared by the benchmarks, so the servers start once and are stopped
// when the static object is destroyed at exit.
SambaServer& Server() {
  static SambaServer server;
  return server;
}

// A failed call counts as 0 sessions, so the waiting loop in the next benchmark treats a refused
// call and a short list alike and tries again.
size_t Enumerate() {
  OxNetBuffer<SESSION_INFO_10> buffer;
  DWORD read = 0, total = 0;
  if (NetSessionEnum(u"127.0.0.2", nullptr, nullptr, 10, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr) != 0) {
    return 0;
  }
  return buffer.Count();
}

void BM_SessionEnumThroughTheBackend(benchmark::State& state) {
  if (!Server().Ready()) return state.SkipWithError("no Samba server (needs root)");
  OxWinNetScope scope(Server().Backend());
  // The sessions are opened by another process and appear gradually. Up to 100 tries with 50 ms
  // between them allow about 5 seconds before timing starts regardless.
  for (int i = 0; i < 100 && Enumerate() < kSessions; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t sessions = 0;
  for (auto _ : state) sessions = Enumerate();
  // Reports the size of the last list. A figure below 100 shows that the timed calls did not carry
  // the full load.
  state.counters["sessions"] = static_cast<double>(sessions);
}
// Real time is used because the work happens in other threads and processes, which the calling
// thread's CPU time would miss.
BENCHMARK(BM_SessionEnumThroughTheBackend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_BareImpacketSessionEnum(benchmark::State& state) {
  if (!Server().Ready()) return state.SkipWithError("no Samba server (needs root)");
  for (auto _ : state) {
    std::string mean = RunCommand("/usr/bin/python3 " + kRpcDir + "/bare_session_enum.py 127.0.0.2 " +
                                  std::to_string(Server().Port()) + " oxpoller 20 <" +
                                  Server().PasswordFile().string());
    // The script's own figure is taken as the iteration's time, divided by 1000 to give seconds,
    // so starting Python is not counted. Empty output becomes "0" because std::stod throws on an
    // empty string.
    state.SetIterationTime(std::stod(mean.empty() ? "0" : mean) / 1000.0);
  }
}
BENCHMARK(BM_BareImpacketSessionEnum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_HelperRoundTrip(benchmark::State& state) {
  if (!Server().Ready()) return state.SkipWithError("no Samba server (needs root)");
  OxRpcHelper& helper = Server().Backend()->GetHelper();
  // The helper doesn't know this operation and answers with an error status, so what remains is
  // the cost of passing a request and its answer between the processes.
  for (auto _ : state) benchmark::DoNotOptimize(helper.Call({{"op", "NoSuchCall"}}));
}
BENCHMARK(BM_HelperRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

void BM_NetbiosFindNameThroughTheBackend(benchmark::State& state) {
  if (!Server().Ready()) return state.SkipWithError("no Samba server (needs root)");
  // Seven letters and nine blanks make the 16 bytes. The last blank is the name's suffix and takes
  // part in the match.
  const UCHAR name[NCBNAMSZ] = {'L', 'O', 'O', 'P', 'S', 'R', 'V', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::vector<OxNetbiosNode> nodes;
  bool group = false;
  for (auto _ : state) {
    if (Server().Backend()->NetbiosFindName(0, name, nodes, group) != NRC_GOODRET) {
      return state.SkipWithError("LOOPSRV did not resolve");
    }
  }
}
BENCHMARK(BM_NetbiosFindNameThroughTheBackend)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
