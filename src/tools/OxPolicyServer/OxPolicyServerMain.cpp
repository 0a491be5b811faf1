// OxPolicyServer: the deployment's configuration service, directory, roles and report
// scheduler in one process over one SQLite database.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/comm/OxCommFramework.h"
#include "platform/comm/OxCommSocket.h"
#include "platform/comm/OxPelletLocator.h"
#include "platform/net/OxInetAddress.h"
#include "platform/foundation/OxSignals.h"
#include "tools/OxPolicyServer/OxPolicyServerHost.h"

namespace {

// The usage text repeats these defaults by hand, so a change here needs the same change there.
struct Options {
  std::string listen = "127.0.0.1:55806";
  std::string db = "OxPolicyServer.db";
  uint16_t broadcastPort = 0;
  std::string seed;
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: OxPolicyServer [--listen ADDR:PORT] [--db FILE] [--broadcast-port PORT] [--seed FILE]\n"
               "  --listen ADDR:PORT     address to accept calls on (default 127.0.0.1:55806; port 0: any free)\n"
               "  --db FILE              the database (default OxPolicyServer.db)\n"
               "  --broadcast-port PORT  answer locator broadcasts on this UDP port (default 0: off)\n"
               "  --seed FILE            initial values for an empty database\n");
}

// 0 to go on, else the exit code.
int ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return -1;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "OxPolicyServer: %s needs a value\n", arg.c_str());
      return 2;
    }
    // The value is taken as it stands, even when it starts with "--": "--db --seed" names a
    // database file called "--seed".
    const std::string value = argv[++i];
    if (arg == "--listen") {
      o.listen = value;
    } else if (arg == "--db") {
      o.db = value;
    } else if (arg == "--seed") {
      o.seed = value;
    } else if (arg == "--broadcast-port") {
      if (!OxInetAddress::ParsePort(value, o.broadcastPort)) {
        std::fprintf(stderr, "OxPolicyServer: bad port '%s'\n", value.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "OxPolicyServer: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  return 0;
}

// Returns 2 for an unusable option, 1 when a part of the server cannot start, and 0 after a stop
// signal has ended the wait.
int Serve(const Options& o, OxStopSignalSet& stopSignals) {
  uint32_t ip = 0;
  uint16_t port = 0;
  if (!OxCommParseHostPort(o.listen, ip, port)) {
    std::fprintf(stderr, "OxPolicyServer: --listen wants ADDR:PORT, not '%s'\n", o.listen.c_str());
    return 2;
  }
  // The answer to a broadcast names the listening address: a loopback one would send
  // every remote querier to its own host.
  if (o.broadcastPort != 0 && (ip >> 24) == 127) {
    std::fprintf(stderr,
                 "OxPolicyServer: --broadcast-port needs a --listen address that other hosts can reach "
                 "(%s is loopback; 0.0.0.0 answers with the address each query arrived on)\n",
                 o.listen.c_str());
    return 2;
  }
  // Declared outside the try block so that the host lives on after it; only the construction is
  // guarded.
  std::unique_ptr<OxPolicyServerHost> host;
  try {
    host = std::make_unique<OxPolicyServerHost>(o.db);
  } catch (const OxException& e) {
    std::fprintf(stderr, "OxPolicyServer: %s\n", e.what());
    return 1;
  }
  std::string error;
  // Seeding comes before Open, so no client can connect and read a database that still lacks its
  // initial values.
  if (!host->SeedIfEmpty(o.seed, error)) {
    std::fprintf(stderr, "OxPolicyServer: %s\n", error.c_str());
    return 1;
  }
  if (host->Open(ip, port) != 0) {
    std::fprintf(stderr, "OxPolicyServer: cannot listen on %s\n", o.listen.c_str());
    return 1;
  }
  // With port 0 the system picks the port, so the real one is asked from the host. Both the
  // locator answer and the printed line use it.
  const std::string bound = OxCommFormatHostPort(ip, host->GetBoundPort());

  // Declared after host and therefore destroyed before it, also on the early return below.
  std::unique_ptr<OxPelletLocatorResponder> responder;
  if (o.broadcastPort != 0) {
    // Broadcasts reach only a socket bound to every address.
    responder = std::make_unique<OxPelletLocatorResponder>(0, o.broadcastPort, bound);
    if (!responder->Start()) {
      std::fprintf(stderr, "OxPolicyServer: cannot answer broadcasts on UDP port %u\n", o.broadcastPort);
      return 1;
    }
  }
  std::printf("OxPolicyServer listening on %s\n", bound.c_str());
  // Output to a pipe or file is buffered; without the flush a process that waits for this line
  // would not see it while the server runs.
  std::fflush(stdout);

  stopSignals.Wait();

  // The responder stops first, so that no broadcast is answered with an address that has already
  // stopped accepting calls.
  if (responder) responder->Stop();
  host->Close();
  std::printf("OxPolicyServer stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int r = ParseOptions(argc, argv, options);
  // ParseOptions gives -1 after printing the help, which is a success for the caller: it becomes
  // exit code 0. Positive codes pass through.
  if (r != 0) return r < 0 ? 0 : r;
  // Every thread inherits the blocked set, so only the wait sees the stop signals.
  OxStopSignalSet stopSignals;
  return Serve(options, stopSignals);
}
