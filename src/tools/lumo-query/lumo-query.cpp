// lumo-query: asks the identification service, wherever it runs, who is at an
// address. Prints the answer on one line (empty when nobody is known); exit 0 on
// result 0, 1 on any other result ("error 0x..."), 2 on bad usage.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/LumoService/OxLumoServiceBase.h"
#include "platform/comm/OxCommFramework.h"
#include "platform/comm/OxCommSocket.h"
#include "platform/net/OxInetAddress.h"

namespace {

constexpr const char* kUsage =
    "usage: lumo-query [--server ADDR:PORT] [--timeout SECONDS] user|plain|wkstation A.B.C.D\n"
    "       lumo-query [--server ADDR:PORT] [--timeout SECONDS] version\n"
    "  user: the qualified user; plain: the user as stored; wkstation: the workstation\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Answer(uint32_t result, const std::string& text) {
  if (result != 0) {
    // Errors go to standard output like answers, so a caller reading one line gets either; only
    // the usage text goes to standard error.
    std::printf("error 0x%08x\n", result);
    return 1;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string server = OxConfigServiceProxy::kDefaultLocation;
  uint32_t timeoutSeconds = 0;
  // Options are taken in pairs from the front, and a repeated one overrides the earlier. An option
  // without its value ends the loop, stays in args[0] and is then refused as an unknown command.
  while (args.size() >= 2 && (args[0] == "--server" || args[0] == "--timeout")) {
    if (args[0] == "--server") {
      uint32_t ip = 0;
      uint16_t port = 0;
      if (!OxCommParseHostPort(args[1], ip, port)) return Usage();
      server = args[1];
    } else {
      auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), timeoutSeconds);
      // The number must use up the whole text, so "5s" fails because parsing stops at the "s".
      // Zero is refused because it means "no timeout given" further down.
      if (ec != std::errc() || end != args[1].data() + args[1].size() || timeoutSeconds == 0) return Usage();
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string command = args[0];
  OxInetAddress address;
  if (command == "version") {
    if (args.size() != 1) return Usage();
  } else if (command == "user" || command == "plain" || command == "wkstation") {
    if (args.size() != 2 || !address.SetIpAddress(args[1])) return Usage();
  } else {
    return Usage();
  }

  OxConfigServiceProxy::SetLocation(server);
  if (timeoutSeconds != 0) {
    OxCommFrameworkBase& framework = OxCommFrameworks::Get(false);
    // The current settings are read, changed and written back, so that the other fields keep their
    // values.
    OxConnectionSettings settings = framework.GetConnectionSettings();
    settings.methodTimeoutSeconds = timeoutSeconds;
    framework.SetConnectionSettings(settings);
  }
  OxLumoServiceProxy proxy;
  // For "version" no address was parsed, and the key is not used.
  const unsigned int key = address.GetIpAddress();
  OxWString text;
  uint32_t result = 0;
  if (command == "version") {
    int version = 0;
    result = proxy.GetVersion(version);
    // When the call failed, Answer prints the error code and ignores this text.
    return Answer(result, std::to_string(version));
  }
  if (command == "user") {
    result = proxy.GetUser(key, text);
  } else if (command == "plain") {
    result = proxy.GetUserWithoutQualified(key, text);
  } else {
    result = proxy.GetWkStation(key, text);
  }
  return Answer(result, makeString(text));
}
