// A host as lumohost is one: linked against the shared platform only, it loads
// libLumoService.so by path and reaches the service through the proxy registry.
#include <gtest/gtest.h>

#include <sstream>

#include "dev/NIM/common/OxNimLinkTestPeer.h"
#include "dev/NIM/diagnostics/OxDiagnosticManager.h"
#include "lib/LumoService/OxLumoServiceBase.h"
#include "lib/LumoService/OxLumoTestServices.h"
#include "lib/LumoService/OxNimDebugTrace.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxSharedLibrary.h"

namespace {

using HostOpenFunction = OxThread* (*)(uint16_t, uint32_t, OxPrintSelf* const*, size_t, uint16_t*);

bool Published(const std::string& name) {
  for (const std::string& n : OxDiagnosticManager::Itself()->GetPrintSelfNames()) {
    if (n == name) return true;
  }
  return false;
}

TEST(LumoSharedLibrary, TheLoadedLibraryAndItsHostShareOnePlatform) {
  OxManualClockScope clock(1'700'000'000'000LL);  // 2023-11-14 22:13:20 UTC
  OxLumoTest::Services services;  // the configuration service, registered by the host
  try {
    OxProxyFactories::Instance().GetProxy<OxLumoServiceBase>(1);
    ADD_FAILURE() << "a factory before the library is loaded";
  } catch (const OxCommException& e) {
    EXPECT_EQ(e.GetCode(), OxCommCode::kNoFactory);
  }

  OxSharedLibrary library;
  ASSERT_TRUE(library.Open(OX_LUMO_LIBRARY_PATH)) << library.GetError();
  EXPECT_NE(library.Find("g_OxLumoServiceFactory"), nullptr);
  {
    // The library's load-time registration is in the host's registry.
    auto service = OxProxyFactories::Instance().GetProxy<OxLumoServiceBase>(1);
    ASSERT_TRUE(service->IsLocal());
    int version = 0;
    EXPECT_EQ(service->GetVersion(version), 0u);
    EXPECT_EQ(version, 3);
    // The library's agent asked that same registry for the configuration service.
    EXPECT_GE(services.config.ListReads(), 1);
    EXPECT_EQ(services.config.Registered(u"/VaroServer/Global/Lumo/"), 1u);
    // Its self-descriptions are in the host's diagnostics registry.
    EXPECT_TRUE(Published("Lumo Service"));
    EXPECT_TRUE(Published("NIM User Map"));
    // It reads the host's clock.
    std::ostringstream text;
    service->PrintSelf(text, 1);
    EXPECT_NE(text.str().find("Time: 2023-11-14 22:13:20"), std::string::npos) << text.str();

    auto open = reinterpret_cast<HostOpenFunction>(library.Find("OxNimDebugTrace_HostOpen"));
    ASSERT_NE(open, nullptr);
    OxPrintSelf* objects[] = {service.Get()};
    uint16_t port = 0;
    OxThread* trace = open(0, OxNimDebugTrace::kLoopback, objects, 1, &port);
    ASSERT_NE(trace, nullptr);
    auto peer = OxNimLinkTest::RawPeer::Connect(port);
    peer->Send(OxNimLinkTest::U32(5) + OxNimLinkTest::U32(0x0A010203));
    EXPECT_EQ(peer->Read(64), std::string(8, '\0'));  // nobody there: two empty names
    trace->Stop();
    trace->WaitForThread();
    delete trace;
  }
  EXPECT_FALSE(Published("Lumo Service"));
}

}  // namespace
