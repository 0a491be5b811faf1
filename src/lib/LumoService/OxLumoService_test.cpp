/*
 * Tests OxLumoService through the proxy factory, as its users get it. The first fixture uses local
 * proxies for lifetime, recursion, counting, tracing and self-description; the second publishes
 * the service on a real framework and calls it through the marshalling proxy. The service is
 * shared by the whole process, so each test has to release its handles for the next one to start
 * with a new service and zero counters.
 */
#include "lib/LumoService/OxLumoService.h"

#include <gtest/gtest.h>

#include <sstream>

#include "dev/NIM/diagnostics/OxDecode.h"
#include "dev/NIM/diagnostics/OxDiagnosticManager.h"
#include "lib/LumoService/OxLumoAgent.h"
#include "lib/LumoService/OxLumoTestServices.h"
#include "platform/comm/OxCommSocket.h"

namespace {

using namespace OxLumoTest;

constexpr unsigned int kAddress = 0x0A010203;  // 10.1.2.3

// Looks the name up among the self-descriptions, which shows whether the service is registered
// there without holding a proxy to it.
bool Published(const std::string& name) {
  for (const std::string& n : OxDiagnosticManager::Itself()->GetPrintSelfNames()) {
    if (n == name) return true;
  }
  return false;
}

class LumoServiceTest : public ::testing::Test {
 protected:
  Services services_;
  OxProxyHandle<OxLumoServiceBase> Local() { return OxProxyFactories::Instance().GetProxy<OxLumoServiceBase>(1); }
  // The cast holds only for a local proxy, where the handle points at the service object itself; a
  // remote proxy is another type.
  static OxLumoService& Impl(OxProxyHandle<OxLumoServiceBase>& p) { return *static_cast<OxLumoService*>(p.Get()); }
};

TEST_F(LumoServiceTest, LocalProxiesShareTheOneServiceUntilTheLastIsGone) {
  auto first = Local();
  auto second = Local();
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_TRUE(first->IsLocal());
  EXPECT_EQ(&OxLumoAgent::itself(), &Impl(first).GetAgent());
  EXPECT_TRUE(Published(OxLumoService::kDiagnosticsName));
  // The second handle must keep the service alive, which the version call below relies on.
  first.Release();
  int version = 0;
  EXPECT_EQ(second->GetVersion(version), 0u);
  EXPECT_EQ(version, 3);
  // The last release runs the destructor, so both the registration and the agent pointer must be
  // gone straight afterwards.
  second.Release();
  EXPECT_FALSE(Published(OxLumoService::kDiagnosticsName));
  EXPECT_EQ(OxLumoAgent::s_mySelf, nullptr);
  // Not published in this process: "any" means the remote service.
  auto any = OxProxyFactories::Instance().GetProxy<OxLumoServiceBase>(0);
  EXPECT_FALSE(any->IsLocal());
  // Publishing is for the owner of a local service, so a remote proxy refuses it.
  EXPECT_EQ(any->Open(), OxCommCode::kNotAvailableOnProxy);
}

TEST_F(LumoServiceTest, ALocalProxyAskedForDuringConstructionIsRefused) {
  // The agent reads its list in init, which runs inside the service's constructor. Asking for a
  // local proxy from there hits the factory while it is still constructing.
  struct AsksForTheService : FakeConfig {
    uint32_t GetAgentList(std::vector<OxLumoAgentRecord>&) override {
      auto again = OxProxyFactories::Instance().GetProxy<OxLumoServiceBase>(1);
      return 0;
    }
  } recursive;
  {
    // Supplies the recursive configuration for this block only; once it ends, the last part of the
    // test gets the fixture's configuration again.
    DirectFactory<OxLumoConfigBase> factory(&recursive);
    try {
      Local();
      ADD_FAILURE() << "no exception";
    } catch (const OxException& e) {
      EXPECT_STREQ(e.what(), "LocalProxy Error - recursive calls");
    }
    // The constructor's catch block has to undo the registration, as the destructor does not run
    // for a service that was never completed.
    EXPECT_FALSE(Published(OxLumoService::kDiagnosticsName));
  }
  auto fine = Local();  // the count went back
  EXPECT_TRUE(fine->IsLocal());
}

TEST_F(LumoServiceTest, RequestsAreCountedAndTraced) {
  auto service = Local();
  OxLumoService& impl = Impl(service);
  impl.GetAgent().GetUserMap().InsertEntry(kAddress, u"DOM\\alice", OxNimAgentType::LOGON, 0, true);
  impl.GetTracer().Start();
  // The starting text is looked for in the trace below, which records the string before it is
  // cleared.
  OxWString user = u"before";
  EXPECT_EQ(service->GetUser(kAddress, user), 0u);
  EXPECT_EQ(user, u"CN=DOM\\alice");
  // The string still holds the previous qualified answer, so that is what the second trace line
  // must show as user data.
  EXPECT_EQ(service->GetUserWithoutQualified(kAddress, user), 0u);
  EXPECT_EQ(user, u"DOM\\alice");
  OxWString station = u"kept";
  EXPECT_EQ(service->GetWkStation(kAddress, station), 0u);
  EXPECT_EQ(station, u"kept");
  // Both name look-ups share one counter; the workstation has its own.
  EXPECT_EQ(impl.GetNameRequests(), 2u);
  EXPECT_EQ(impl.GetWkStationRequests(), 1u);

  std::string raw(impl.GetTracer().GetUsedSize(), '\0');
  // The buffer is sized from the used bytes and then cut to what Read really returned, so the
  // decoder sees no padding.
  raw.resize(impl.GetTracer().Read(raw.data(), raw.size()));
  std::ostringstream text;
  OxTextDecode decoder;
  decoder.Decode(raw.data(), raw.size(), text, 0);
  // 167838211 is 0x0A010203 in decimal.
  EXPECT_NE(text.str().find("GetUser() called with addr 167838211, user data before"), std::string::npos);
  EXPECT_NE(text.str().find("GetUserWithoutQualified() called with addr 167838211, user data CN=DOM\\alice"),
            std::string::npos);
  EXPECT_NE(text.str().find("GetWkStation() called with addr 167838211"), std::string::npos);
}

TEST_F(LumoServiceTest, CallbackTableRemovesOnlyTheExactPair) {
  auto service = Local();
  struct Counting : OxCallback {
    void Notify(const OxWString&, OxData*) override {}
  } a, b;
  // Each removal below gets one half of the pair wrong, then the exact pair works once, and a
  // repeat finds nothing.
  EXPECT_EQ(service->RegisterCallback(u"/path", &a), 0u);
  EXPECT_EQ(service->DeregisterCallback(u"/path", &b), OxCommCode::kCallbackNotRegistered);
  EXPECT_EQ(service->DeregisterCallback(u"/other", &a), OxCommCode::kCallbackNotRegistered);
  EXPECT_EQ(service->DeregisterCallback(u"/path", &a), 0u);
  EXPECT_EQ(service->DeregisterCallback(u"/path", &a), OxCommCode::kCallbackNotRegistered);
}

TEST_F(LumoServiceTest, SelfDescriptionByLevel) {
  auto service = Local();
  const std::string rule(70, '-');
  const std::string shortRule(49, '-');
  struct Case {
    int level;
    std::string body;
  } cases[] = {
      {1, "       Name requests 0\n       WkStation requests 0\n         errors 0\n"},
      {2, "     NIM errors 0\n"},
      {3, "   NIM Name requests 0\n   NIM WkStation requests 0\n     NIM errors 0\n"},
      {7, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    service->PrintSelf(out, c.level);
    const std::string text = out.str();
    // The rule ends in "\r\n" but the heading in "\n" alone, as the service writes them.
    const std::string head = rule + "\r\nLumo Service - PrintSelf - Level: " + std::to_string(c.level) + "\nTime: ";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    // Starts after the heading so as to find the second rule and skip the time, which varies. The
    // 2 added below steps over its "\r\n".
    const size_t body = text.find(rule + "\r\n", head.size());
    ASSERT_NE(body, std::string::npos) << text;
    const std::string rest = text.substr(body + rule.size() + 2);
    // Also checks that the agent's section follows directly after the short rule, beginning with
    // its own long rule.
    EXPECT_EQ(rest.rfind(c.body + shortRule + "\n" + rule + "\r\nNIM Agent - PrintSelf - Level: ", 0), 0u) << rest;
  }
}

// The service published on this process's framework, the directory on the second
// instance, reached through remote proxies as another process would.
class LumoServiceRemoteTest : public LumoServiceTest {
 protected:
  // The order matters. Port 0 lets the system choose, so the directory's port is known only after
  // its Open, and the location must be set before the host and the service are opened. 0x7F000001
  // is 127.0.0.1.
  void SetUp() override {
    directory_.SetDirectoryHost(true);
    directory_.SetPort(0);
    ASSERT_EQ(directory_.Open(), 0u);
    OxConfigServiceProxy::SetLocation(OxCommFormatHostPort(0x7F000001, directory_.GetBoundPort()));
    host_.SetPort(0);
    ASSERT_EQ(host_.Open(), 0u);
    service_ = Local();
    ASSERT_EQ(service_->Open(), 0u);
    Impl(service_).GetAgent().GetUserMap().InsertEntry(kAddress, u"DOM\\bob", OxNimAgentType::DC, 0, true);
  }
  // Takes down in reverse: the service is withdrawn while both frameworks still run. These belong
  // to the process and outlive the fixture, so the role and location are put back for later tests.
  void TearDown() override {
    service_->Close();
    service_.Release();
    host_.Close();
    directory_.SetDirectoryHost(false);
    directory_.Close();
    OxConfigServiceProxy::SetLocation(OxConfigServiceProxy::kDefaultLocation);
  }
  OxCommFrameworkBase& host_ = OxCommFrameworks::Get(false);
  OxCommFrameworkBase& directory_ = OxCommFrameworks::Get(true);
  OxProxyHandle<OxLumoServiceBase> service_;
};

TEST_F(LumoServiceRemoteTest, RemoteCallersUseTheMethodNames) {
  OxLumoServiceProxy proxy;
  // The proxy replaces this text and never sends it, unlike a local call, where the service sees
  // the caller's string.
  OxWString user = u"ignored";
  EXPECT_EQ(proxy.GetUser(kAddress, user), 0u);
  EXPECT_EQ(user, u"CN=DOM\\bob");
  EXPECT_EQ(proxy.GetUserWithoutQualified(kAddress, user), 0u);
  EXPECT_EQ(user, u"DOM\\bob");
  OxWString station = u"caller's text";
  EXPECT_EQ(proxy.GetWkStation(kAddress, station), 0u);
  EXPECT_EQ(station, u"");  // the stub passes a fresh string
  int version = 0;
  EXPECT_EQ(proxy.GetVersion(version), 0u);
  EXPECT_EQ(version, 3);
  // Only the two name look-ups count; the workstation and version calls leave this at 2.
  EXPECT_EQ(Impl(service_).GetNameRequests(), 2u);

  // The factory's "any" is the local service once it is published here.
  EXPECT_TRUE(OxProxyFactories::Instance().GetProxy<OxLumoServiceBase>(0)->IsLocal());
  // Location 2 insists on the remote form even though the service is published in this process.
  EXPECT_FALSE(OxProxyFactories::Instance().GetProxy<OxLumoServiceBase>(2)->IsLocal());

  // Near misses of a real name: digit missing, another digit, other case, and no name at all.
  for (const char* wrong : {"GetUser", "GetUser2", "getuser1", ""}) {
    OxWString out;
    EXPECT_EQ(proxy.CallMethod(wrong, [](OxCommStream& s) { s << uint32_t{kAddress}; },
                               [&](OxCommStream& s) { s >> out; }),
              0x309701F6u)
        << wrong;
  }
  // Refused names never reach an operation, so the counter has not moved.
  EXPECT_EQ(Impl(service_).GetNameRequests(), 2u);
}

}  // namespace
