// The rpc back-end against a real Samba server on loopback: sessions opened from other
// loopback source addresses are listed with their users and addresses, the workstation
// information names the server, a wrong password and a stopped server give their
// Windows codes, and the helper process is supervised.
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
#include <functional>
#include <thread>

#include "dev/NIM/NimDcAgent/polling/OxRemoteData.h"
#include "dev/NIM/NimDcAgent/verify/OxWorkstationUserQuery.h"
#include "platform/foundation/OxClock.h"
#include "platform/foundation/OxException.h"
#include "platform/net/OxSocket.h"
#include "platform/winnet/OxRpcTestSupport.h"
#include "platform/winnet/OxWinApi.h"

namespace {

using namespace oxwin;
using namespace oxwin::rpctest;
namespace fs = std::filesystem;

const std::string kRpcDir = OX_WINRPC_DIR;
const std::string kOxnet = OX_OXNET_BINARY;
constexpr uint32_t kServerAddress = 0x7F000002;  // 127.0.0.2

// Each test gets its own directory, port and server. SetUp must have run before Backend or
// OpenSession, since both use dir_ or port_. TearDown undoes only what was reached.
class RpcAgainstSamba : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, but googletest still
    // calls TearDown. That is why started_ and an empty dir_ are checked there.
    if (::geteuid() != 0) GTEST_SKIP() << "the Samba fixture makes local accounts and needs root";
    ASSERT_TRUE(fs::exists("/usr/sbin/smbd")) << "samba is not installed (scripts/setup.sh installs it)";
    dir_ = TestDir();
    port_ = FreePort(kServerAddress);
    // The name server's port is passed only when it is not 0. A derived fixture that wants a name
    // server must therefore set nbtPort_ before this SetUp runs.
    std::string out = RunCommand(kRpcDir + "/samba_fixture.sh start " + dir_.string() + " 127.0.0.2 " +
                                 std::to_string(port_) + (nbtPort_ ? " " + std::to_string(nbtPort_) : ""));
    ASSERT_NE(out.find("ready"), std::string::npos) << out;
    started_ = true;
  }
  void TearDown() override {
    // pclose closes the script's input and waits for it to exit, so the session holders are gone
    // before the server they are connected to is stopped.
    for (FILE* session : sessions_) ::pclose(session);
    if (started_) RunCommand(kRpcDir + "/samba_fixture.sh stop " + dir_.string());
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The time-out is in seconds and goes into the credentials file with the account and the port.
  // Tests that wait for a failure pass a short one and check the elapsed time against it.
  std::shared_ptr<OxRpcWinNet> Backend(const std::string& user = "oxpoller", const std::string& password = "oxpoller-pw",
                                       int timeout = 5) {
    OxWinNetConfig config;
    config.backend = "rpc";
    config.credentialsFile = Credentials(dir_, user, password, port_, timeout);
    if (nbtPort_) {
      config.netbiosNameServer = "127.0.0.2";
      config.netbiosPort = nbtPort_;
    }
    return std::make_shared<OxRpcWinNet>(config);
  }
  // Holds an SMB session from `source` until the test ends.
  void OpenSession(const std::string& source, const std::string& user) {
    std::string command = "/usr/bin/python3 " + kRpcDir + "/hold_smb_session.py " + source + " 127.0.0.2 " +
                          std::to_string(port_) + " " + user + " >/dev/null";
    FILE* session = ::popen(command.c_str(), "w");
    // The assertion returns from this method only. The calling test goes on, and its wait for the
    // session then fails.
    ASSERT_NE(session, nullptr);
    // The password is the user name with "-pw" added, so oxalice sends "oxalice-pw". The flush is
    // needed because the stream is a buffered pipe that stays open: without it the script would
    // not see the line until TearDown.
    std::fputs((user + "-pw\n").c_str(), session);  // the password on its input, not in its arguments
    std::fflush(session);
    sessions_.push_back(session);
  }

  fs::path dir_;
  uint16_t port_ = 0;
  uint16_t nbtPort_ = 0;  // the name server's UDP port; 0: no name server
  bool started_ = false;
  std::vector<FILE*> sessions_;
};

// Both fields must match in the same record, so a user listed under another client's address does
// not count.
bool HasSession(const std::vector<SESSION_INFO_10>& sessions, const OxWString& client, const OxWString& user) {
  for (const auto& s : sessions) {
    if (s.sesi10_cname == client && s.sesi10_username == user) return true;
  }
  return false;
}

TEST_F(RpcAgainstSamba, SessionsAreListedWithTheirUsersAndSourceAddresses) {
  OxWinNetScope scope(Backend());
  OpenSession("127.0.0.5", "oxalice");
  OpenSession("127.0.0.6", "oxbob");
  std::vector<SESSION_INFO_10> sessions;
  // The holders connect in processes of their own, so the list is polled until both sessions show.
  // A failed enumeration is treated as not yet and tried again.
  ASSERT_TRUE(WaitUntil([&] {
    OxNetBuffer<SESSION_INFO_10> buffer;
    // The resume handle starts at 0 in every attempt, so each one reads the list from its
    // beginning.
    DWORD read = 0, total = 0, resume = 0;
    if (NetSessionEnum(u"\\\\127.0.0.2", nullptr, nullptr, 10, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume) !=
        NERR_Success) {
      return false;
    }
    // The records are copied out because the buffer ends with the lambda, while the list is still
    // wanted by the checks on it.
    sessions.assign(buffer.begin(), buffer.end());
    return HasSession(sessions, u"127.0.0.5", u"oxalice") && HasSession(sessions, u"127.0.0.6", u"oxbob");
  }));

  // The operator's tool sees the same, through the back-end named in lumo.ini.
  std::ofstream(dir_ / "lumo.ini") << "[Network]\nBackend=rpc\nCredentials=" << (dir_ / "credentials").string() << "\n";
  int status = -1;
  // The command changes to the test's directory because the tool picks up lumo.ini from there. The
  // single quotes keep the shell from consuming the two backslashes of the server name.
  std::string listing = RunCommand("cd " + dir_.string() + " && " + kOxnet + " sessions '\\\\127.0.0.2'", &status);
  EXPECT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find("sesi10_cname=\"127.0.0.5\" sesi10_username=\"oxalice\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("sesi10_cname=\"127.0.0.6\" sesi10_username=\"oxbob\""), std::string::npos) << listing;
}

TEST_F(RpcAgainstSamba, WorkstationInformationNamesTheServerAndItsWorkgroup) {
  OxWinNetScope scope(Backend());
  OxNetBuffer<WKSTA_INFO_100> info;
  ASSERT_EQ(NetWkstaGetInfo(u"127.0.0.2", 100, &info), NERR_Success);
  EXPECT_EQ(info->wki100_computername, u"LOOPSRV");
  EXPECT_EQ(info->wki100_langroup, u"TESTGRP");
  OxNetBuffer<USER_INFO_0> users;
  DWORD read = 0, total = 0, resume = 0;
  ASSERT_EQ(NetUserEnum(u"127.0.0.2", 0, FILTER_NORMAL_ACCOUNT, &users, MAX_PREFERRED_LENGTH, &read, &total, &resume),
            NERR_Success);
  std::vector<OxWString> names;
  for (const auto& u : users) names.push_back(u.usri0_name);
  // Only one known account is looked for, since the server may list other accounts of the machine
  // as well.
  EXPECT_NE(std::find(names.begin(), names.end(), u"oxalice"), names.end());
}

// SID to account through the server's lsarpc: a well-known group, a SID nobody owns,
// and buffers too small for the answer.
TEST_F(RpcAgainstSamba, SidsResolveToTheServersAccounts) {
  OxWinNetScope scope(Backend());
  struct Case {
    const char* sid;
    BOOL ok;
    DWORD error;
    const char* account;
  } cases[] = {
      {"S-1-5-32-544", TRUE, 0, "BUILTIN\\Administrators"},
      {"S-1-5-21-1-2-3-99999", FALSE, ERROR_NONE_MAPPED, ""},
  };
  for (const Case& c : cases) {
    PSID sid;
    ASSERT_TRUE(ConvertStringSidToSidW(OxWString::FromUtf8(c.sid), &sid)) << c.sid;
    char16_t user[256], domain[256];
    DWORD userLen = 256, domainLen = 256;
    SID_NAME_USE use;
    // The last error outlives the call that set it, so it is cleared first. Otherwise the
    // successful case, which expects 0, could see a value left by an earlier call.
    SetLastError(0);
    const BOOL ok = LookupAccountSidW(u"127.0.0.2", sid.get(), user, &userLen, domain, &domainLen, &use);
    EXPECT_EQ(ok, c.ok) << c.sid;
    EXPECT_EQ(GetLastError(), c.error) << c.sid;
    if (ok) EXPECT_EQ(OxWString(domain).ToUtf8() + "\\" + OxWString(user).ToUtf8(), c.account);
    if (ok) {
      // Too small for "Administrators": 122 with the sizes needed, terminators included.
      char16_t shortUser[4];
      DWORD shortLen = 4;
      // The first lookup overwrote domainLen with the length of its answer. It is set back to the
      // full size so that only the user buffer is too small.
      domainLen = 256;
      EXPECT_FALSE(LookupAccountSidW(u"127.0.0.2", sid.get(), shortUser, &shortLen, domain, &domainLen, &use));
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      // "Administrators" has 14 letters, and the terminator makes 15.
      EXPECT_EQ(shortLen, 15u);
    }
    FreeSid(sid);
  }
}

TEST_F(RpcAgainstSamba, WrongPasswordIsALogonFailureAndAPlainUserIsDenied) {
  {
    // The inner block ends this scope before the next back-end is put in place, so the two
    // accounts are never active together.
    OxWinNetScope scope(Backend("oxpoller", "not-the-password"));
    OxNetBuffer<SESSION_INFO_10> buffer;
    DWORD read = 0, total = 0;
    EXPECT_EQ(NetSessionEnum(u"127.0.0.2", nullptr, nullptr, 10, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              ERROR_LOGON_FAILURE);
  }
  // This account's password is right, so the logon succeeds and it is the enumeration itself that
  // is refused. The different code tells the two failures apart.
  OxWinNetScope scope(Backend("oxalice", "oxalice-pw"));
  OxNetBuffer<SESSION_INFO_10> buffer;
  DWORD read = 0, total = 0;
  EXPECT_EQ(NetSessionEnum(u"127.0.0.2", nullptr, nullptr, 10, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
            ERROR_ACCESS_DENIED);
}

TEST_F(RpcAgainstSamba, StoppedServerIsUnreachableWithinTheTimeOut) {
  OxWinNetScope scope(Backend("oxpoller", "oxpoller-pw", 2));
  RunCommand(kRpcDir + "/samba_fixture.sh stop " + dir_.string());
  // The server is already stopped, so TearDown must not run the stop script again.
  started_ = false;
  auto begin = std::chrono::steady_clock::now();
  OxNetBuffer<WKSTA_INFO_100> info;
  EXPECT_EQ(NetWkstaGetInfo(u"127.0.0.2", 100, &info), ERROR_BAD_NETPATH);
  // The first 2 is the time-out given to Backend, the rest is slack. The call must return within 9
  // seconds, however the machine is loaded.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2 + 2 + 5));
}

// ---- NetBIOS name queries to the fixture's name server (nmbd) ------------------------------

// A UDP port free on every address (the name server also binds the wildcard address).
uint16_t FreeUdpPort() {
  OxUdpSocket probe;
  // Port 0 asks the kernel for a free number. A returned 0 means that none could be had, which the
  // fixture's SetUp turns into a failure.
  if (!probe.Bind(OxInetAddress(0u, 0))) return 0;
  return probe.GetLocalAddress().GetPort();
}

// The 16-byte call name: `name` padded with blanks, `suffix` as its last byte.
std::array<UCHAR, NCBNAMSZ> CallName(const std::string& name, UCHAR suffix = ' ') {
  std::array<UCHAR, NCBNAMSZ> raw;
  raw.fill(' ');
  // At most 15 characters are copied, so the last byte stays free for the suffix. "LOOPSRV" fills
  // bytes 0 to 6, blanks fill 7 to 14, and byte 15 holds the suffix, itself a blank by default.
  std::copy(name.begin(), name.begin() + std::min(name.size(), NCBNAMSZ - 1), raw.begin());
  raw[NCBNAMSZ - 1] = suffix;
  return raw;
}

UCHAR FindName(OxWinNet& net, const std::array<UCHAR, NCBNAMSZ>& raw, std::vector<OxNetbiosNode>& nodes, bool& group) {
  // NetbiosFindName takes a reference to a plain array of exactly NCBNAMSZ bytes, which a
  // std::array does not convert to, hence the copy.
  UCHAR name[NCBNAMSZ];
  std::copy(raw.begin(), raw.end(), name);
  return net.NetbiosFindName(0, name, nodes, group);
}

class RpcAgainstSambaNameServer : public RpcAgainstSamba {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      // The port has to be known before the base SetUp, which passes it to the start script.
      // Without root the base skips the test, so no port is looked for.
      nbtPort_ = FreeUdpPort();
      ASSERT_NE(nbtPort_, 0);
    }
    RpcAgainstSamba::SetUp();
  }
};

TEST_F(RpcAgainstSambaNameServer, NamesResolveToTheServersAddress) {
  auto net = Backend();
  struct Case {
    std::array<UCHAR, NCBNAMSZ> name;
    UCHAR code;
    bool group;
  };
  const Case cases[] = {
      {CallName("LOOPSRV"), NRC_GOODRET, false},           // the server's own name
      {CallName("LOOPALIAS"), NRC_GOODRET, false},         // its alias
      {CallName("TESTGRP", 0x00), NRC_GOODRET, true},      // the workgroup: a group name
      {CallName("NOSUCH"), NRC_NOWILD, false},             // the server answers "no such name"
      {CallName("LOOPSRV", 0x00), NRC_NOWILD, false},      // the suffix is part of the name
  };
  for (const Case& c : cases) {
    std::string label(c.name.begin(), c.name.end());
    std::vector<OxNetbiosNode> nodes;
    // The flag starts as the opposite of the expected value, so a call that never writes it fails
    // the check, on the error paths too.
    bool group = !c.group;
    EXPECT_EQ(FindName(*net, c.name, nodes, group), c.code) << label;
    EXPECT_EQ(group, c.group) << label;
    if (c.code == NRC_GOODRET) {
      ASSERT_EQ(nodes.size(), 1u) << label;
      EXPECT_EQ(nodes[0].address, kServerAddress) << label;
    } else {
      EXPECT_TRUE(nodes.empty()) << label;
    }
  }

  // The agent's session processing: a workstation name that DNS does not know resolves
  // through NetBIOS when UseNetBIOS is on.
  OxWinNetScope scope(net);
  OxDcPollingParams params;
  params.UseNetBIOS = true;
  // TESTGRP is the domain this object works for. The call goes through the back-end set by the
  // scope above, so the scope must outlive it.
  OxRemoteData withNetbios(u"TESTGRP", params);
  uint32_t address = 0;
  EXPECT_TRUE(withNetbios.ResolveWorkstation(u"LOOPSRV", address));
  EXPECT_EQ(address, kServerAddress);
  EXPECT_FALSE(withNetbios.ResolveWorkstation(u"NOSUCHWKS", address));
  params.UseNetBIOS = false;
  // A new object is built after the switch is turned off. LOOPALIAS has not been resolved through
  // ResolveWorkstation in this test, so no earlier answer can hide a query that should not be
  // made.
  OxRemoteData withoutNetbios(u"TESTGRP", params);
  EXPECT_FALSE(withoutNetbios.ResolveWorkstation(u"LOOPALIAS", address));

  // The operator's tool, through lumo.ini.
  std::ofstream(dir_ / "lumo.ini") << "[Network]\nBackend=rpc\nCredentials=" << (dir_ / "credentials").string()
                                   << "\nNetbiosNameServer=127.0.0.2\nNetbiosPort=" << nbtPort_ << "\n";
  int status = -1;
  // The tool is a separate process, so it learns of the name server only from the two extra keys
  // written to lumo.ini.
  std::string out = RunCommand("cd " + dir_.string() + " && " + kOxnet + " netbios LOOPALIAS", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("node_count=1 unique_group=0"), std::string::npos) << out;
  EXPECT_NE(out.find("source_addr=127.0.0.2"), std::string::npos) << out;
  out = RunCommand("cd " + dir_.string() + " && " + kOxnet + " netbios NOSUCH", &status);
  EXPECT_EQ(status, 1) << out;
  // 21 is NRC_NOWILD (0x15) in decimal, the code the table above expects for the same name.
  EXPECT_NE(out.find("-> 21"), std::string::npos) << out;
}

TEST_F(RpcAgainstSambaNameServer, AStoppedNameServerIsATimeOut) {
  auto net = Backend("oxpoller", "oxpoller-pw", 2);
  RunCommand(kRpcDir + "/samba_fixture.sh stop " + dir_.string());
  started_ = false;
  auto begin = std::chrono::steady_clock::now();
  std::vector<OxNetbiosNode> nodes;
  bool group = false;
  // A stopped name server sends nothing back, which differs from the "no such name" answer of a
  // running one: the first is NRC_CMDTMO, the second NRC_NOWILD.
  EXPECT_EQ(FindName(*net, CallName("LOOPSRV"), nodes, group), NRC_CMDTMO);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2 + 2 + 5));
}

// ---- Without a server --------------------------------------------------------------------

TEST(OxRpcWinNetNetbios, ASilentNameServerIsATimeOutAndNoneIsNoAdapter) {
  fs::path dir = TestDir();
  OxWinNetConfig config;
  config.backend = "rpc";
  config.credentialsFile = Credentials(dir, "nobody", "x", 445, 1);
  {
    // Without a name server there is no NetBIOS adapter.
    OxRpcWinNet net(config);
    EXPECT_EQ(net.NetbiosReset(0, 20, 30), NRC_BRIDGE);
    std::vector<OxNetbiosNode> nodes;
    bool group = false;
    EXPECT_EQ(FindName(net, CallName("LOOPSRV"), nodes, group), NRC_BRIDGE);
  }
  // A name server that reads the queries and never answers.
  OxUdpSocket silent;
  // The socket is bound but not read until the end of the test, so a query sent to it is taken in
  // by the kernel and gets no reply.
  ASSERT_TRUE(silent.Bind(OxInetAddress(0x7F000001u, 0)));
  config.netbiosNameServer = "127.0.0.1";
  config.netbiosPort = silent.GetLocalAddress().GetPort();
  OxRpcWinNet net(config);
  EXPECT_EQ(net.NetbiosReset(0, 20, 30), NRC_GOODRET);
  // Adapter 0 is the only one that exists when a name server is configured. Number 1 gets the same
  // code as a machine with no adapter.
  EXPECT_EQ(net.NetbiosReset(1, 20, 30), NRC_BRIDGE);
  std::vector<OxNetbiosNode> nodes;
  bool group = false;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(FindName(net, CallName("LOOPSRV"), nodes, group), NRC_CMDTMO);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1 + 2 + 5));
  std::array<char, 512> datagram{};
  OxInetAddress from;
  // Reading the waiting datagram afterwards proves that the time-out came from the missing answer
  // and not from a query that never left.
  EXPECT_GT(silent.RecvFrom(datagram.data(), datagram.size(), from, 0), 0) << "the query was sent";

  config.netbiosPort = 0;  // what the configuration keeps for a value that is no port
  // A name server together with port 0 is refused when the object is built, so a mistyped port
  // shows at start and not as time-outs later.
  EXPECT_THROW(OxRpcWinNet{config}, OxException);
  fs::remove_all(dir);
}

// ---- WMI over a stand-in for impacket's DCOM (no Samba server offers WMI) -----------------

// The back-end with its helper on rpc/fake_dcom.py, which knows NULLWS, DOMWS and PLAINWS.
std::shared_ptr<OxRpcWinNet> FakeDcomBackend(const fs::path& dir, const std::string& password) {
  OxWinNetConfig config;
  config.backend = "rpc";
  config.credentialsFile = Credentials(dir, "poller", password, 445, 5);
  ::setenv("OX_WINRPC_HELPER", (kRpcDir + "/fake_dcom.py").c_str(), 1);
  // The variable is set only around the constructor, so this back-end takes the fake helper while
  // those built by later tests get the real one.
  auto net = std::make_shared<OxRpcWinNet>(config);
  ::unsetenv("OX_WINRPC_HELPER");
  return net;
}

// COM is initialised and released around each test, as a Windows caller would do. The directory is
// made by its member initialiser, so it exists before SetUp.
class RpcWmi : public ::testing::Test {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override {
    CoUninitialize();
    fs::remove_all(dir_);
  }
  // The empty arguments leave user and password unset, so the account in the back-end's
  // credentials file decides whether the logon works.
  HRESULT Connect(const OxWString& host, std::unique_ptr<OxWbemServices>& services,
                  const OxWString& ns = u"root\\cimv2") {
    SWbemLocator locator;
    return locator.ConnectServer(host, ns, {}, {}, {}, {}, 0, &services);
  }
  fs::path dir_ = TestDir();
};

TEST_F(RpcWmi, TheConsoleUserThroughTheWmiObjects) {
  OxWinNetScope scope(FakeDcomBackend(dir_, "fake-pw"));
  struct Case {
    const char16_t* host;
    bool isNull;
    const char16_t* text;
  };
  // The cases are a null user, a name with a domain and a name without one. The lower-case "domws"
  // also checks that the computer is found in any case.
  for (const Case& c : {Case{u"NULLWS", true, u""}, Case{u"domws", false, u"OXTEST\\oxalice"},
                        Case{u"PLAINWS", false, u"oxbob"}}) {
    const std::string label = makeString(OxWString(c.host));
    std::unique_ptr<OxWbemServices> services;
    ASSERT_EQ(Connect(c.host, services), S_OK) << label;
    EXPECT_EQ(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE),
              S_OK);
    std::unique_ptr<OxWbemObjectSet> set;
    ASSERT_EQ(services->ExecQuery(u"Select * from Win32_ComputerSystem", u"WQL", 0, set), S_OK) << label;
    EXPECT_EQ(set->Count(), 1);
    std::unique_ptr<OxWbemObject> item;
    // The key as the caller names the computer, in any case.
    ASSERT_EQ(set->Item(u"Win32_ComputerSystem=\"" + OxWString(c.host) + u"\"", item), S_OK) << label;
    OxWbemValue value;
    ASSERT_EQ(item->Get(u"UserName", value), S_OK);
    // The null flag and the text are checked separately, because a null user name and an empty one
    // have the same text.
    EXPECT_EQ(value.isNull, c.isNull) << label;
    EXPECT_EQ(value.text, OxWString(c.text)) << label;
    EXPECT_EQ(item->Get(u"NumberOfProcessors", value), S_OK);
    EXPECT_EQ(value.text, u"4");
    EXPECT_EQ(item->Get(u"NoSuchProperty", value), WBEM_E_NOT_FOUND);
    EXPECT_EQ(set->Item(u"Win32_ComputerSystem=\"OTHER\"", item), WBEM_E_NOT_FOUND);
    // The failing queries reuse `set`, so they come after the last lookup that needs the good
    // result.
    EXPECT_EQ(services->ExecQuery(u"Select * from Win32_ComputerSystem", u"SQL", 0, set), WBEM_E_INVALID_QUERY_TYPE);
    EXPECT_EQ(services->ExecQuery(u"Select * from Win32_Nothing", u"WQL", 0, set), WBEM_E_INVALID_QUERY);
  }

  // The agent's console-user query splits the name as on Windows.
  OxWString user, domain;
  // "OXTEST\oxalice" is split at the backslash. A name without one takes the computer's name as
  // its domain, as PLAINWS shows below.
  EXPECT_EQ(oxlm::WMI::GetConsoleUser(u"domws", user, domain), 0);
  EXPECT_EQ(user, u"oxalice");
  EXPECT_EQ(domain, u"OXTEST");
  EXPECT_EQ(oxlm::WMI::GetConsoleUser(u"PLAINWS", user, domain), 0);
  EXPECT_EQ(user, u"oxbob");
  EXPECT_EQ(domain, u"PLAINWS");
  EXPECT_EQ(oxlm::WMI::GetConsoleUser(u"NULLWS", user, domain), 0);
  // Both strings still held oxbob and PLAINWS from the call before, so this also shows that a null
  // user clears them.
  EXPECT_TRUE(user.empty() && domain.empty());

  // A computer that answers without end costs only its own query.
  std::unique_ptr<OxWbemServices> services;
  ASSERT_EQ(Connect(u"FLOODWS", services), S_OK);
  std::unique_ptr<OxWbemObjectSet> flood;
  // The endless answer is cut off and reported as an error with no set. The query after it shows
  // that the helper survived.
  EXPECT_EQ(services->ExecQuery(u"Select * from Win32_ComputerSystem", u"WQL", 0, flood), E_OUTOFMEMORY);
  EXPECT_FALSE(flood);
  EXPECT_EQ(oxlm::WMI::GetConsoleUser(u"domws", user, domain), 0) << "the helper still serves";

  EXPECT_EQ(Connect(u"NOSUCHWS", services), HRESULT_RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(Connect(u".", services), HRESULT_RPC_S_SERVER_UNAVAILABLE) << "no local WMI";
  EXPECT_EQ(Connect(u"DOMWS", services, u"root\\nosuch"), WBEM_E_INVALID_NAMESPACE);
  // The pointer held the FLOODWS connection before these failures, so a failed connect has to
  // clear it and not leave the old one behind.
  EXPECT_FALSE(services);
}

TEST_F(RpcWmi, ARefusedLogonIsAccessDenied) {
  OxWinNetScope scope(FakeDcomBackend(dir_, "not-the-password"));
  std::unique_ptr<OxWbemServices> services;
  EXPECT_EQ(Connect(u"DOMWS", services), E_ACCESSDENIED);
}

TEST_F(RpcWmi, AComputerThatDoesNotAnswerCostsOnlyTheTimeOut) {
  // Ports below 1024 can normally be bound only by root.
  if (::geteuid() != 0) GTEST_SKIP() << "DCOM's port 135 needs root";
  // Something listens on DCOM's port and never answers.
  std::unique_ptr<OxTcpSocket> silent;
  try {
    silent = std::make_unique<OxTcpSocket>(OxInetAddress(0x7F001501u, 135));  // 127.0.21.1
    // The kernel completes connections to a listening socket without an accept. The caller
    // therefore connects at once, and its time-out has to end the wait for an answer.
    silent->Listen(4);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "127.0.21.1:135 is taken: " << e.what();
  }
  OxWinNetConfig config;
  config.backend = "rpc";
  config.credentialsFile = Credentials(dir_, "poller", "x", 445, 1);
  OxWinNetScope scope(std::make_shared<OxRpcWinNet>(config));
  auto begin = std::chrono::steady_clock::now();
  std::unique_ptr<OxWbemServices> services;
  EXPECT_EQ(Connect(u"127.0.21.1", services), HRESULT_RPC_S_SERVER_UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1 + 2 + 5));
}

TEST(OxWinNetConfig, ReadsTheNetbiosNameServerAndPort) {
  fs::path dir = TestDir();
  auto read = [&](const std::string& text) {
    std::ofstream(dir / "lumo.ini") << text;
    return OxWinNetConfig::FromIni((dir / "lumo.ini").string());
  };
  // The second key is in lower case and has blanks around its equals sign, so the parser must
  // accept both.
  OxWinNetConfig config = read("[Network]\nBackend=rpc\nnetbiosnameserver = wins.example\nNetbiosPort=1137\n");
  EXPECT_EQ(config.netbiosNameServer, "wins.example");
  EXPECT_EQ(config.netbiosPort, 1137u);
  EXPECT_EQ(read("[Network]\n").netbiosPort, 137u);
  // Zero, one past 65535, a negative number, trailing letters and a number beyond 32 bits are all
  // stored as 0. The back-end's constructor then refuses that value if a name server is set.
  for (const char* bad : {"0", "65536", "-1", "13x", "99999999999"}) {
    EXPECT_EQ(read(std::string("[Network]\nNetbiosPort=") + bad + "\n").netbiosPort, 0u) << bad;
  }
  fs::remove_all(dir);
}

// Each call makes a directory of its own, which the caller removes through the file's parent path.
// The permissions are replaced, not added to, so the umask has no effect on the test.
fs::path WriteCredentials(const std::string& text, fs::perms perms) {
  fs::path dir = TestDir();
  fs::path file = dir / "credentials";
  std::ofstream(file) << text;
  fs::permissions(file, perms, fs::perm_options::replace);
  return file;
}

TEST(OxReadRpcAccount, TakesAnOwnerOnlyFileAndRefusesOthers) {
  const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  OxRpcAccount account;
  std::string error;
  // A comment line and blanks around the equals sign are accepted, and only the first equals sign
  // splits a line, so "password=a=b" gives "a=b".
  fs::path good = WriteCredentials("# polling account\nuser = poller\npassword=a=b\nport=4450\ntimeout=7\n", ownerOnly);
  ASSERT_TRUE(OxReadRpcAccount(good.string(), account, error)) << error;
  EXPECT_EQ(account.user, "poller");
  EXPECT_EQ(account.password, "a=b");
  EXPECT_EQ(account.port, 4450);
  EXPECT_EQ(account.timeoutSeconds, 7u);

  fs::path shared = WriteCredentials("user=poller\npassword=x\n", ownerOnly | fs::perms::group_read);
  EXPECT_FALSE(OxReadRpcAccount(shared.string(), account, error));
  EXPECT_NE(error.find("chmod 600"), std::string::npos);
  fs::path nobody = WriteCredentials("password=x\n", ownerOnly);
  EXPECT_FALSE(OxReadRpcAccount(nobody.string(), account, error));
  fs::path link = nobody.parent_path() / "link";
  // The target is the file accepted above, so the refusal can come only from the link. It sits in
  // another file's directory and is removed with it.
  fs::create_symlink(good, link);
  EXPECT_FALSE(OxReadRpcAccount(link.string(), account, error)) << "a link is not followed";
  fs::remove_all(good.parent_path());
  fs::remove_all(shared.parent_path());
  fs::remove_all(nobody.parent_path());
}

TEST(OxRpcHelper, ADeadHelperFailsItsCallsAndIsStartedAgain) {
  // Time as the helper sees it moves only through Advance, so the spacing of restarts can be
  // tested without waiting for it.
  OxManualClockScope clock;
  // A server that accepts and never answers keeps the helper's call in flight.
  OxTcpSocket silent{OxInetAddress(0x7F000001, 0)};
  silent.Listen(4);
  OxRpcAccount account;
  account.user = "nobody";
  account.port = silent.GetLocalAddress().GetPort();
  account.timeoutSeconds = 30;
  OxRpcHelper helper("/usr/bin/python3", kRpcDir + "/oxwinrpc.py", account);
  nlohmann::json answer;
  // The call blocks until it is answered, so it runs on its own thread. `answer` may be read only
  // after the join below.
  std::thread call([&] { answer = helper.Call({{"op", "NetWkstaGetInfo"}, {"server", "127.0.0.1"}}); });
  ASSERT_TRUE(WaitUntil([&] { return helper.StartCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the call reach the helper
  helper.KillForTest();
  call.join();
  EXPECT_EQ(answer["status"], 1722) << "the call in flight fails at once, not after its time-out";
  // The manual clock has not moved since the first start, so this call is refused without starting
  // a process.
  EXPECT_EQ(helper.Call({{"op", "NoSuchCall"}})["status"], 1722) << "restarts are spaced a second apart";
  // 1500 ms is more than the one-second spacing, so the next call may start a new helper.
  OxClock::Advance(1500);
  EXPECT_EQ(helper.Call({{"op", "NoSuchCall"}})["status"], 50) << "a new helper answers";
  // The count is 2 and not 3 because the refused call in between started nothing.
  EXPECT_EQ(helper.StartCount(), 2u);
}

}  // namespace
