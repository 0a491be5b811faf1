// The rpc back-end against a Samba Active Directory domain controller on loopback: the
// domain's accounts page by page, the controller names of the netlogon locator with
// their Windows codes, and the controllers and domains of NetServerEnum; then the agent's
// own domain discovery and user list, and the operator's tool, on that controller. One
// controller serves every test; ctest runs this program as one test.
#include "platform/winnet/OxRpcWinNet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "dev/NIM/NimDcAgent/polling/OxDomainUsers.h"
#include "dev/NIM/NimDcAgent/polling/OxNTDomains.h"
#include "dev/NIM/NimDcAgent/polling/OxPollingTestSupport.h"
#include "dev/NIM/NimDcAgent/verify/OxWorkstationUserQuery.h"
#include "platform/net/OxSocket.h"
#include "platform/winnet/OxRpcTestSupport.h"
#include "platform/winnet/OxWinApi.h"

namespace {

using namespace oxwin;
using namespace oxwin::rpctest;
namespace fs = std::filesystem;

const std::string kRpcDir = OX_WINRPC_DIR;
const std::string kOxnet = OX_OXNET_BINARY;

// ---- Against a Samba Active Directory domain controller ----------------------------------

// A loopback address where nothing listens on the controller's fixed ports (LDAP 389, the
// endpoint mapper 135), so that the controller can bind them there.
uint32_t FreeControllerAddress() {
  for (uint32_t last = 1; last < 255; ++last) {
    uint32_t address = 0x7F001300 + last;  // 127.0.19.x
    try {
      OxTcpSocket ldap{OxInetAddress(address, 389)};
      OxTcpSocket mapper{OxInetAddress(address, 135)};
      ldap.Listen(1);
      mapper.Listen(1);
      return address;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

std::string Dotted(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// One controller for all tests of the suite (provisioning takes seconds): domain OXTEST,
// controller OXDC1, accounts oxpoller (Domain Admins), oxalice and oxbob.
class RpcAgainstSambaDc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/samba") || !fs::exists("/usr/share/samba/setup/ad-schema")) return;
    address_ = FreeControllerAddress();
    if (!address_) return;
    // Readable by all, as the controller's own services need (its registry among them).
    dir_ = FreshTempDir("ox_rpc_dc_");
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    port_ = FreePort(address_);
    output_ = RunCommand(kRpcDir + "/samba_dc_fixture.sh start " + dir_.string() + " " + Dotted(address_) + " " +
                         std::to_string(port_) + " " + std::to_string(::getpid()) + " 2>&1");
    started_ = output_.find("ready") != std::string::npos;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) {
      RunCommand(kRpcDir + "/samba_dc_fixture.sh stop " + dir_.string());
      fs::remove_all(dir_);
    }
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the domain controller fixture needs root";
    ASSERT_TRUE(fs::exists("/usr/sbin/samba") && fs::exists("/usr/share/samba/setup/ad-schema"))
        << "samba-ad-dc is not installed (scripts/setup.sh installs it)";
    ASSERT_NE(address_, 0u) << "no free loopback address for the controller";
    ASSERT_TRUE(started_) << output_;
  }

  // The back-end with oxpoller's account; `locator` answers for the local computer.
  std::shared_ptr<OxRpcWinNet> Backend(const std::string& locator = "", int timeout = 5) {
    fs::path dir = TestDir();
    OxWinNetConfig config;
    config.backend = "rpc";
    config.credentialsFile = Credentials(dir, "oxpoller", "oxpoller-Pw1!", port_, timeout);
    config.locator = locator;
    auto backend = std::make_shared<OxRpcWinNet>(config);
    fs::remove_all(dir);  // read at construction
    return backend;
  }
  static OxWString Server() { return makeWideString("\\\\" + Dotted(address_)); }

  static inline uint32_t address_ = 0;
  static inline uint16_t port_ = 0;
  static inline fs::path dir_;
  static inline bool started_ = false;
  static inline std::string output_;
};

std::vector<OxWString> AllUsers(const OxWString& server, DWORD prefMaxLen, int* pages) {
  std::vector<OxWString> names;
  DWORD resume = 0;
  *pages = 0;
  for (NET_API_STATUS status = ERROR_MORE_DATA; status == ERROR_MORE_DATA && *pages < 100;) {
    OxNetBuffer<USER_INFO_0> users;
    DWORD read = 0, total = 0;
    status = NetUserEnum(server.c_str(), 0, FILTER_NORMAL_ACCOUNT, &users, prefMaxLen, &read, &total, &resume);
    if (status != NERR_Success && status != ERROR_MORE_DATA) return {u"error " + makeWideString(std::to_string(status))};
    for (const auto& u : users) names.push_back(u.usri0_name);
    ++*pages;
  }
  return names;
}

bool Contains(const std::vector<OxWString>& names, const OxWString& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(RpcAgainstSambaDc, UserEnumListsTheDomainAccountsPageByPage) {
  OxWinNetScope scope(Backend());
  int pages = 0;
  std::vector<OxWString> all = AllUsers(Server(), MAX_PREFERRED_LENGTH, &pages);
  EXPECT_EQ(pages, 1);
  for (const char16_t* name : {u"Administrator", u"oxpoller", u"oxalice", u"oxbob"}) {
    EXPECT_TRUE(Contains(all, name)) << makeString(OxWString(name));
  }
  EXPECT_FALSE(Contains(all, u"OXDC1$")) << "the controller's account is not a normal account";
  // A small preferred length: 234 with the resume handle until the last page, and the
  // pages together hold the same accounts.
  std::vector<OxWString> paged = AllUsers(Server(), 20, &pages);
  EXPECT_GT(pages, 1);
  EXPECT_EQ(paged, all);
}

TEST_F(RpcAgainstSambaDc, ControllerNamesComeFromTheLocator) {
  OxWinNetScope scope(Backend(Dotted(address_)));
  for (const char16_t* domain : {u"OXTEST", u"oxtest", u""}) {
    OxNetBuffer<DC_NAME> primary, any;
    EXPECT_EQ(NetGetDCName(Server().c_str(), domain, &primary), NERR_Success) << makeString(OxWString(domain));
    EXPECT_EQ(NetGetAnyDCName(Server().c_str(), domain, &any), NERR_Success) << makeString(OxWString(domain));
    if (primary) {
      EXPECT_EQ(primary->name, u"\\\\OXDC1");
    }
    if (any) {
      EXPECT_EQ(any->name, u"\\\\OXDC1");
    }
  }
  OxNetBuffer<DC_NAME> name;
  EXPECT_EQ(NetGetDCName(Server().c_str(), u"NOSUCH", &name), NERR_DCNotFound);
  EXPECT_EQ(NetGetAnyDCName(Server().c_str(), u"NOSUCH", &name), ERROR_NO_SUCH_DOMAIN);

  // The local computer: the locator answers.
  ASSERT_EQ(NetGetAnyDCName(nullptr, u"OXTEST", &name), NERR_Success);
  EXPECT_EQ(name->name, u"\\\\OXDC1");
  // The controller's flat name reaches it at the address the locator gave (there is no
  // name service for it here): the domain's users as the agent reads them.
  int pages = 0;
  EXPECT_TRUE(Contains(AllUsers(name->name, MAX_PREFERRED_LENGTH, &pages), u"oxalice"));
}

TEST_F(RpcAgainstSambaDc, ControllerNamesWithoutALocatorOrServer) {
  OxWinNetScope scope(Backend("", 2));
  OxNetBuffer<DC_NAME> name;
  EXPECT_EQ(NetGetDCName(nullptr, u"OXTEST", &name), NERR_DCNotFound);
  EXPECT_EQ(NetGetAnyDCName(u"", u"OXTEST", &name), ERROR_NO_LOGON_SERVERS);
  // Nothing listens on the controller's SMB port at the next address.
  const OxWString silent = makeWideString("\\\\" + Dotted(address_ + 1));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(NetGetDCName(silent.c_str(), u"OXTEST", &name), ERROR_BAD_NETPATH);
  EXPECT_EQ(NetGetAnyDCName(silent.c_str(), u"OXTEST", &name), ERROR_BAD_NETPATH);
  OxNetBuffer<SERVER_INFO_101> servers;
  DWORD read = 0, total = 0;
  EXPECT_EQ(NetServerEnum(silent.c_str(), 101, &servers, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_DOMAIN_CTRL,
                          u"OXTEST", nullptr),
            ERROR_BAD_NETPATH);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3 * (2 + 2)));
}

TEST_F(RpcAgainstSambaDc, ServerEnumListsTheControllersAndTheDomains) {
  OxWinNetScope scope(Backend(Dotted(address_)));
  auto list = [](const char16_t* server, DWORD type, const char16_t* domain, DWORD prefMaxLen, NET_API_STATUS* status,
                 DWORD* total) {
    OxNetBuffer<SERVER_INFO_101> buffer;
    DWORD read = 0;
    *status = NetServerEnum(server, 101, &buffer, prefMaxLen, &read, total, type, domain, nullptr);
    return std::vector<SERVER_INFO_101>(buffer.begin(), buffer.end());
  };
  NET_API_STATUS status = 0;
  DWORD total = 0;
  // The agent's question: the primary and backup controllers of a domain, from the
  // local computer (the locator) and from the controller itself.
  for (const OxWString& server : {OxWString(), Server()}) {
    auto dcs = list(server.empty() ? nullptr : server.c_str(), SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL, u"OXTEST",
                    MAX_PREFERRED_LENGTH, &status, &total);
    EXPECT_EQ(status, NERR_Success);
    ASSERT_EQ(dcs.size(), 1u);
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(dcs[0].sv101_name, u"OXDC1");
    EXPECT_EQ(dcs[0].sv101_type & (SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL), SV_TYPE_DOMAIN_CTRL)
        << "the only controller is the primary";
    EXPECT_EQ(dcs[0].sv101_platform_id, PLATFORM_ID_NT);
  }
  EXPECT_TRUE(list(nullptr, SV_TYPE_DOMAIN_BAKCTRL, u"OXTEST", MAX_PREFERRED_LENGTH, &status, &total).empty());
  EXPECT_EQ(status, NERR_Success);
  list(nullptr, SV_TYPE_DOMAIN_CTRL, u"NOSUCH", MAX_PREFERRED_LENGTH, &status, &total);
  EXPECT_EQ(status, ERROR_NO_BROWSER_SERVERS_FOUND);

  auto domains = list(nullptr, SV_TYPE_DOMAIN_ENUM, nullptr, MAX_PREFERRED_LENGTH, &status, &total);
  EXPECT_EQ(status, NERR_Success);
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].sv101_name, u"OXTEST");
  EXPECT_TRUE(domains[0].sv101_type & SV_TYPE_DOMAIN_ENUM);

  OxNetBuffer<SERVER_INFO_101> servers;
  DWORD read = 0;
  EXPECT_EQ(NetServerEnum(nullptr, 102, &servers, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_DOMAIN_CTRL, u"OXTEST",
                          nullptr),
            ERROR_INVALID_LEVEL);
  OxWinNetScope withoutLocator(Backend());
  list(nullptr, SV_TYPE_DOMAIN_CTRL, u"OXTEST", MAX_PREFERRED_LENGTH, &status, &total);
  EXPECT_EQ(status, ERROR_NO_BROWSER_SERVERS_FOUND);
}

TEST_F(RpcAgainstSambaDc, TheAgentFindsTheControllerAndTheUsersOfItsDomain) {
  // The agent on Linux: the locator stands for the local computer it would ask.
  OxWinNetScope scope(Backend(Dotted(address_)));
  OxNTDomainsWinImpl domains;
  std::vector<OxWString> controllers;
  EXPECT_EQ(domains.GetDcForDomain(u"OXTEST", controllers), 0u);
  EXPECT_EQ(controllers, std::vector<OxWString>{u"OXDC1"});
  controllers.clear();
  EXPECT_EQ(domains.GetDcForDomain(u"NOSUCH", controllers), 0u);
  EXPECT_TRUE(controllers.empty());

  OxNTUsersWinImpl::ResetReports();
  OxNTUsersWinImpl reader;
  std::vector<OxWString> paths;
  EXPECT_EQ(reader.GetUsers(u"OXTEST", paths), 0u);
  EXPECT_TRUE(Contains(paths, u"WinNT://OXTEST/oxalice"));
  EXPECT_TRUE(Contains(paths, u"WinNT://OXTEST/oxbob"));
  paths.clear();
  EXPECT_NE(reader.GetUsers(u"NOSUCH", paths), 0u);
  EXPECT_TRUE(paths.empty());
}

// One level of the neighbourhood under `container` (null: the root), read whole.
DWORD Children(const NETRESOURCEW* container, std::vector<NETRESOURCEW>& entries) {
  entries.clear();
  OxWNetHandle handle;
  DWORD status = WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, container, &handle);
  for (int page = 0; status == 0 && page < 1000; ++page) {
    DWORD count = 0xFFFFFFFF, size = 0x20000;
    std::vector<NETRESOURCEW> part;
    status = WNetEnumResourceW(handle, &count, &part, &size);
    entries.insert(entries.end(), part.begin(), part.end());
  }
  if (handle) WNetCloseEnum(handle);
  return status == ERROR_NO_MORE_ITEMS ? 0 : status;
}

TEST_F(RpcAgainstSambaDc, TheNeighbourhoodListsTheDomainAndItsComputers) {
  OxWinNetScope scope(Backend(Dotted(address_)));
  std::vector<NETRESOURCEW> providers, domains, computers, shares;
  ASSERT_EQ(Children(nullptr, providers), 0u);
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].lpRemoteName, u"Microsoft Windows Network");
  EXPECT_EQ(providers[0].dwDisplayType, RESOURCEDISPLAYTYPE_NETWORK);
  ASSERT_EQ(Children(&providers[0], domains), 0u);
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].lpRemoteName, u"OXTEST");
  EXPECT_EQ(domains[0].dwDisplayType, RESOURCEDISPLAYTYPE_DOMAIN);
  EXPECT_TRUE(domains[0].dwUsage & RESOURCEUSAGE_CONTAINER);
  ASSERT_EQ(Children(&domains[0], computers), 0u);
  ASSERT_EQ(computers.size(), 1u);
  EXPECT_EQ(computers[0].lpRemoteName, u"\\\\OXDC1");
  EXPECT_EQ(computers[0].dwDisplayType, RESOURCEDISPLAYTYPE_SERVER);
  EXPECT_EQ(Children(&computers[0], shares), 0u);
  EXPECT_TRUE(shares.empty()) << "a server's shares are not listed";
  NETRESOURCEW other = domains[0];
  other.lpRemoteName = u"NOSUCH";
  EXPECT_EQ(Children(&other, shares), ERROR_NO_BROWSER_SERVERS_FOUND);

  // The buffer contract: an entry that does not fit answers 234 with the size it needs.
  OxWNetHandle handle;
  ASSERT_EQ(WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, &providers[0], &handle), 0u);
  DWORD count = 0xFFFFFFFF, size = 1;
  std::vector<NETRESOURCEW> page;
  EXPECT_EQ(WNetEnumResourceW(handle, &count, &page, &size), ERROR_MORE_DATA);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(size, OxRecordBytes(domains[0]));
  count = 0xFFFFFFFF;
  EXPECT_EQ(WNetEnumResourceW(handle, &count, &page, &size), 0u);
  EXPECT_EQ(count, 1u);
  count = 0xFFFFFFFF;
  EXPECT_EQ(WNetEnumResourceW(handle, &count, &page, &size), ERROR_NO_MORE_ITEMS);
  WNetCloseEnum(handle);

  // The agent's domain list (UseUserService off) walks the same.
  OxNTDomainsWinImpl discovery;
  std::unordered_set<OxWString, OxWStringHasher> names;
  EXPECT_EQ(discovery.GetDomains(names), 0u);
  EXPECT_EQ(names, (std::unordered_set<OxWString, OxWStringHasher>{u"OXTEST"}));
}

TEST_F(RpcAgainstSambaDc, WithoutALocatorTheNeighbourhoodHasNoDomains) {
  OxWinNetScope scope(Backend());
  std::vector<NETRESOURCEW> providers, domains;
  ASSERT_EQ(Children(nullptr, providers), 0u);
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(Children(&providers[0], domains), ERROR_NO_BROWSER_SERVERS_FOUND);
  oxpolltest::EventCapture events;
  OxNTDomainsWinImpl discovery;
  std::unordered_set<OxWString, OxWStringHasher> names;
  EXPECT_EQ(discovery.GetDomains(names), 0u);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(events.CountContaining("Error Retrieving Domains.  Error Code: 6118"), 1u);
}

TEST_F(RpcAgainstSambaDc, WmiFailsClearlyAndTheUserQueryFallsBackToTheRegistry) {
  OxWinNetScope scope(Backend("", 2));
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  SWbemLocator locator;
  std::unique_ptr<OxWbemServices> services;
  const OxWString controller = makeWideString(Dotted(address_));
  auto begin = std::chrono::steady_clock::now();
  // Samba's endpoint mapper answers on port 135 but offers no DCOM activation.
  EXPECT_EQ(locator.ConnectServer(controller, u"root\\cimv2", {}, {}, {}, {}, 0, &services), HRESULT_RPC_S_UNKNOWN_IF);
  // Nothing listens at the next address.
  EXPECT_EQ(locator.ConnectServer(makeWideString(Dotted(address_ + 1)), u"root\\cimv2", {}, {}, {}, {}, 0, &services),
            HRESULT_RPC_S_SERVER_UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2 * (2 + 2)));

  // The workstation query then reads the registry's profiles (the controller has none).
  oxpolltest::TraceCapture trace;
  OxWorkstationUserQuery query;
  OxWString user, domain;
  EXPECT_EQ(query.GetOneUser(controller, user, domain), OxRemoteData::kUserNotFound);
  EXPECT_TRUE(trace.Contains("oxlm::WMI::GetConsoleUser: wksta " + Dotted(address_) + ": The interface is unknown."));
  EXPECT_TRUE(trace.Contains(" : No user found.  Wkstn: " + Dotted(address_)));
  EXPECT_FALSE(trace.Contains("RegConnectRegistry failed")) << "HKEY_USERS opens and holds no profiles";
  CoUninitialize();
}

TEST_F(RpcAgainstSambaDc, TheOperatorsToolSeesTheSame) {
  fs::path dir = TestDir();
  std::string credentials = Credentials(dir, "oxpoller", "oxpoller-Pw1!", port_);
  std::ofstream(dir / "lumo.ini") << "[Network]\nBackend=rpc\nCredentials=" << credentials
                                  << "\nLocator=" << Dotted(address_) << "\n";
  auto oxnet = [&](const std::string& args, int* status) {
    return RunCommand("cd " + dir.string() + " && " + kOxnet + " " + args + " 2>&1", status);
  };
  int status = -1;
  std::string out = oxnet("anydcname OXTEST", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\\\\OXDC1"), std::string::npos) << out;
  out = oxnet("dcname NOSUCH", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("2453"), std::string::npos) << out;
  out = oxnet("servers OXTEST", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OXDC1"), std::string::npos) << out;
  out = oxnet("neighbourhood", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("lpRemoteName=\"OXTEST\" dwDisplayType=1"), std::string::npos) << out;
  // A new helper per run knows no controller's address yet: the operator names it.
  out = oxnet("users " + Dotted(address_), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("oxalice"), std::string::npos) << out;
  fs::remove_all(dir);
}

TEST_F(RpcAgainstSambaDc, SessionsOnTheControllerAndItsServerInformation) {
  OxWinNetScope scope(Backend());
  // oxalice logs on from 127.0.0.5 (the password on the tool's standard input).
  std::string command = "/usr/bin/python3 " + kRpcDir + "/hold_smb_session.py 127.0.0.5 " + Dotted(address_) + " " +
                        std::to_string(port_) + " oxalice >/dev/null";
  FILE* session = ::popen(command.c_str(), "we");  // the helper must not inherit its input
  ASSERT_NE(session, nullptr);
  std::fputs("oxalice-Pw1!\n", session);
  std::fflush(session);
  std::vector<SESSION_INFO_10> sessions;
  bool listed = WaitUntil([&] {
    OxNetBuffer<SESSION_INFO_10> buffer;
    DWORD read = 0, total = 0, resume = 0;
    if (NetSessionEnum(Server().c_str(), nullptr, nullptr, 10, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume) !=
        NERR_Success) {
      return false;
    }
    sessions.assign(buffer.begin(), buffer.end());
    return std::any_of(sessions.begin(), sessions.end(), [](const SESSION_INFO_10& s) {
      return s.sesi10_cname == u"127.0.0.5" && s.sesi10_username == u"oxalice";
    });
  });
  ::pclose(session);
  std::string seen;
  for (const auto& s : sessions) seen += makeString(s.sesi10_cname) + " " + makeString(s.sesi10_username) + "; ";
  EXPECT_TRUE(listed) << "the account name alone, as Windows gives it: " << seen;

  OxNetBuffer<SERVER_INFO_101> info;
  ASSERT_EQ(NetServerGetInfo(Server().c_str(), 101, &info), NERR_Success);
  EXPECT_EQ(info->sv101_name, u"OXDC1");
  // Samba's controller does not set the controller bits here (0x809A03): NetServerEnum,
  // above, is where the agent learns them.
  EXPECT_TRUE(info->sv101_type & SV_TYPE_SERVER);
}

}  // namespace
