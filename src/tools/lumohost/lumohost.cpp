// lumohost: the outside service host of the identification service. Loads
// libLumoService.so by path (its load-time factory registration is what makes the
// service reachable), opens the comm framework at the policy server, creates the
// service through the registry and publishes it, optionally opens the debug trace
// port, and runs until SIGINT or SIGTERM.
#include <cstdio>
#include <ctime>
#include <string>

#include "dev/NIM/diagnostics/OxNimCoreLogger.h"
#include "lib/LumoService/OxLumoServiceBase.h"
#include "lib/LumoService/OxNimDebugTrace.h"
#include "platform/comm/OxCommFramework.h"
#include "platform/comm/OxCommSocket.h"
#include "platform/foundation/OxApplication.h"
#include "platform/foundation/OxSharedLibrary.h"
#include "platform/foundation/OxSignals.h"
#include "platform/net/OxInetAddress.h"

namespace {

constexpr const char* kUsage =
    "usage: lumohost [--server ADDR:PORT] [--library PATH] [--debug-port P] [--debug-bind A.B.C.D] [--port P]\n"
    "  --server ADDR:PORT    the policy server (default 127.0.0.1:55806)\n"
    "  --library PATH        the service library (default libLumoService.so beside the program,\n"
    "                        else the one in the build tree)\n"
    "  --debug-port P        open the debug trace port (0: any free port)\n"
    "  --debug-bind A.B.C.D  the debug port's address (default 127.0.0.1)\n"
    "  --port P              the comm framework's port for remote callers (default 0: any free)\n";

// Proxies and the framework's announcer retry a lost policy server this often.
constexpr uint32_t kReconnectMillis = 2000;

// What the command line chose. The flag "debug" is separate from debugPort because port 0 is a
// valid request for any free port and so cannot mean "no debug port".
struct Options {
  std::string server = "127.0.0.1:55806";
  std::string library;
  bool debug = false;
  uint16_t debugPort = 0;
  uint32_t debugBind = OxNimDebugTrace::kLoopback;
  uint16_t port = 0;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes a value, so an option in last place, or a lone "--help", ends in the usage
    // text before argv is read past its end.
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    uint32_t ip = 0;
    uint16_t port = 0;
    if (arg == "--server") {
      // The parsed address and port only prove that the text is well formed; the text itself is
      // kept.
      if (!OxCommParseHostPort(value, ip, port)) return false;
      o.server = value;
    } else if (arg == "--library") {
      o.library = value;
    } else if (arg == "--debug-port") {
      if (!OxInetAddress::ParsePort(value, o.debugPort)) return false;
      // Only --debug-port switches the trace on; --debug-bind alone has no effect.
      o.debug = true;
    } else if (arg == "--debug-bind") {
      OxInetAddress address;
      if (!address.SetIpAddress(value)) return false;
      o.debugBind = address.GetIpAddress();
    } else if (arg == "--port") {
      if (!OxInetAddress::ParsePort(value, o.port)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::string DefaultLibrary() {
  const std::string beside = OxApplication::GetProgramDirectory() + "/libLumoService.so";
  // Opening for reading tests that the file is there and readable; an unreadable one falls through
  // to the build tree's path.
  if (std::FILE* f = std::fopen(beside.c_str(), "rb")) {
    std::fclose(f);
    return beside;
  }
  return OX_LUMO_LIBRARY_BUILD_PATH;
}

using HostOpenFunction = OxThread* (*)(uint16_t, uint32_t, OxPrintSelf* const*, size_t, uint16_t*);

// Runs the host from setup to teardown and returns the exit code. The policy server's location and
// the reconnect interval are set before the framework opens, and the library is loaded before the
// registry is asked for the service. Teardown goes the other way round.
int Serve(const Options& o, OxStopSignalSet& stopSignals) {
  OxConfigServiceProxy::SetLocation(o.server);
  OxCommFrameworkBase& framework = OxCommFrameworks::Get(false);
  OxConnectionSettings settings = framework.GetConnectionSettings();
  settings.statusCheckFrequencyMillis = kReconnectMillis;
  framework.SetConnectionSettings(settings);

  OxNimCoreLogger logger;
  logger.setYourself();
  logger.init();

  const std::string path = o.library.empty() ? DefaultLibrary() : o.library;
  OxSharedLibrary library;
  if (!library.Open(path)) {
    std::fprintf(stderr, "lumohost: cannot load %s: %s\n", path.c_str(), library.GetError().c_str());
    return 1;
  }
  framework.SetPort(o.port);
  if (framework.Open() != 0) {
    std::fprintf(stderr, "lumohost: cannot open the comm framework on port %u\n", o.port);
    return 1;
  }

  // From here on, a failed step mostly sets status instead of returning, so the later steps are
  // skipped but the shared cleanup still runs. The inner block limits the life of the service
  // proxy, which must be gone before the framework and library close.
  int status = 0;
  {
    OxProxyHandle<OxLumoServiceBase> service;
    try {
      service = OxProxyFactories::Instance().GetProxy<OxLumoServiceBase>(1);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lumohost: cannot create the service: %s\n", e.what());
      framework.Close();
      return 1;
    }
    if (const uint32_t r = service->Open(); r != 0) {
      std::fprintf(stderr, "lumohost: cannot publish the service: error 0x%08x\n", r);
      status = 1;
    }

    OxThread* trace = nullptr;
    if (status == 0 && o.debug) {
      // The function is found by its exported name, so the compiler cannot check the cast:
      // HostOpenFunction has to match the library's definition exactly.
      auto open = reinterpret_cast<HostOpenFunction>(library.Find("OxNimDebugTrace_HostOpen"));
      OxPrintSelf* objects[] = {service.Get()};
      uint16_t bound = 0;
      trace = open != nullptr ? open(o.debugPort, o.debugBind, objects, 1, &bound) : nullptr;
      if (trace == nullptr) {
        std::fprintf(stderr, "lumohost: cannot open the debug port %u\n", o.debugPort);
        status = 1;
      } else {
        // With --debug-port 0, this line is how a caller learns which port was chosen.
        std::printf("debug port %u\n", bound);
      }
    }

    // Ready once a caller from outside reaches the service: through the policy
    // server's directory, like any remote caller.
    bool stopped = false;
    if (status == 0) {
      OxProxyHandle<OxLumoServiceBase> remote = OxProxyFactories::Instance().GetProxy<OxLumoServiceBase>(2);
      int version = 0;
      while (remote->GetVersion(version) != 0) {
        // The wait is both the pause between attempts and the check for a stop signal. A signal
        // seen here is remembered in "stopped", so that the host does not wait for a second one
        // below.
        if (stopSignals.Wait(200)) {
          stopped = true;
          break;
        }
      }
      if (!stopped) {
        std::printf("lumohost ready\n");
        // Output to a pipe is fully buffered, so without the flush a waiting parent process would
        // see neither this line nor the debug port while the host runs.
        std::fflush(stdout);
      }
    }
    if (status == 0 && !stopped) stopSignals.Wait();

    if (trace != nullptr) {
      trace->Stop();
      // The trace was given a raw pointer to the service, so its thread must end before the
      // service closes. Its object is deleted only after the wait, as a running thread may still
      // use it.
      trace->WaitForThread();
      delete trace;
    }
    service->Close();
  }  // the last local proxy: the service shuts its agent down and goes
  framework.Close();
  logger.shutdown();
  // The library is closed last because the service's code lives in it; a service destroyed after
  // this would run code that is no longer mapped.
  library.Close();
  if (status == 0) std::printf("lumohost stopped\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  OxApplication application("lumohost");
  application.Init(argc, argv);
  // Every thread inherits the blocked set, so only the wait sees the stop signals.
  OxStopSignalSet stopSignals;
  // Writing to a connection whose peer has gone then returns an error instead of ending the
  // process with SIGPIPE.
  OxIgnoreBrokenPipe();
  return Serve(options, stopSignals);
}
