// Feeds arbitrary bytes to the debug port's request handling and to the service's
// remote method dispatch, as a hostile client would send them.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "lib/LumoService/OxLumoAgent.h"
#include "lib/LumoService/OxLumoServiceBase.h"
#include "lib/LumoService/OxLumoTestServices.h"
#include "lib/LumoService/OxNimDebugTrace.h"

namespace {

// Gives the request handler a registered object whose output shows the level it was asked for.
struct Text : OxPrintSelf {
  void PrintSelf(std::ostream& out, int level) override { out << "level " << level; }
};

// Makes HandleRequest public so that the fuzzer can call it directly with a stream.
class Requests : public OxNimDebugTrace {
 public:
  Requests() : OxNimDebugTrace(0) {}
  using OxNimDebugTrace::HandleRequest;
};

class Service : public OxServiceImpl<OxLumoServiceBase> {
 public:
  uint32_t GetVersion(int& version) override { version = kVersion; return 0; }
  uint32_t GetUser(const unsigned int& address, OxWString& user) override { return Answer(address, user); }
  uint32_t GetUserWithoutQualified(const unsigned int& address, OxWString& user) override {
    return Answer(address, user);
  }
  uint32_t GetWkStation(const unsigned int&, OxWString&) override { return 0; }

 private:
  // The address parity picks the form, so both paths are reached from input alone: 0x0A010203 is
  // odd and gets the stored name, an even address goes through the directory.
  static uint32_t Answer(unsigned int address, OxWString& user) {
    OxLumoAgent::itself().getUser(address, user, address % 2 == 0);
    return 0;
  }
};

// The services come before the agent because its constructor already needs the configuration
// proxy. setYourself has to run before any request, as Answer goes through itself().
struct World {
  World() {
    agent.init();
    agent.setYourself();
    agent.GetUserMap().InsertEntry(0x0A010203, u"DOM\\alice", OxNimAgentType::LOGON, 0, true);
    requests.registerMeForPrintSelf(&text);
    // The same object is registered twice on purpose, so that duplicate entries are covered too.
    requests.registerMeForPrintSelf(&text);
  }
  OxLumoTest::Services services;
  OxLumoAgent agent;
  Text text;
  Requests requests;
  Service service;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and never deleted, so state such as pending triggers carries over from one input to
  // the next.
  static World* world = new World();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    OxStringDevice device(bytes);
    OxBStream stream(device);
    try {
      world->requests.HandleRequest(stream);
    } catch (const std::exception&) {
    }
  }
  OxCommStream in(bytes);
  OxCommStream out;
  // The same bytes are read again as a method name and its arguments. Only comm exceptions are
  // expected here; any other type escapes and ends the run.
  try {
    std::string method;
    in >> method;
    world->service.DispatchMethod(method, in, out);
  } catch (const OxCommException&) {
  }
  return 0;
}
