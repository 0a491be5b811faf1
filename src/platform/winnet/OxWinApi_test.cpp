// The Windows calls against a small simulated network: main paths, levels, paging and
// error codes.
#include "platform/winnet/OxWinApi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/foundation/OxClock.h"
#include "platform/net/OxDnsCache.h"
#include "platform/winnet/OxNetworkFile.h"
#include "platform/winnet/OxTestNetwork.h"

namespace oxwin {
namespace {

// Checks the networking, registry, account, NetBIOS and WMI calls through their public signatures,
// with this JSON text as the network that answers them. Fixture tests build a fresh clock and
// network each, so a paging position or an advanced clock in one test does not reach the next.
// Expected counts, names and error codes are derived from the entries here, so changing a host,
// fault or page size changes results in several tests. The last three tests use no fixture: they
// cover the state without a back-end, choosing a back-end by name and INI file, and the shipped
// demo network.
const char* kNetwork = R"({
  // comments are allowed
  "localComputer": "AGENT",
  "domains": [
    {"name": "CORP", "dnsName": "corp.example.com", "users": ["Administrator", "JSmith", "mjones"], "userPage": 2,
     "accounts": {"S-1-5-21-1-2-3-1001": "JSmith"}},
    {"name": "LAB", "faults": {"NetGetDCName": {"error": 1722}}},
    {"name": "DARK"},
    {"name": "FIXED", "dcName": "\\\\OLDPDC", "anyDcName": "\\\\GHOST", "neighbourhood": false},
    {"name": "WORKGROUP", "workgroup": true}
  ],
  "hosts": [
    {"name": "AGENT", "domain": "CORP", "role": "server", "addresses": ["10.0.0.5"]},
    {"name": "DC1", "domain": "CORP", "role": "pdc", "addresses": ["10.0.0.10"], "comment": "main",
     "sessionPage": 2,
     "sessions": [
       {"client": "\\\\10.0.1.1", "user": "JSmith", "time": 100, "idle": 3},
       {"client": "WS1", "user": "mjones", "time": 50},
       {"client": "WS2", "user": "WS2$", "time": 10},
       {"client": "WS1", "user": "JSmith", "time": 5}]},
    {"name": "DC2", "domain": "CORP", "role": "bdc", "addresses": ["10.0.0.11"],
     "faults": {"NetSessionEnum": {"error": 5}}},
    {"name": "LABDC", "domain": "LAB", "role": "pdc", "addresses": ["10.0.2.10"], "unreachable": true},
    {"name": "LABDC2", "domain": "LAB", "role": "bdc", "addresses": ["10.0.2.11"]},
    {"name": "DARKDC", "domain": "DARK", "role": "bdc", "unreachable": true},
    {"name": "WS1", "domain": "CORP", "addresses": ["10.0.1.1", "10.0.9.1"], "consoleUser": "CORP\\JSmith",
     "hku": [".DEFAULT", "S-1-5-18", "S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001_Classes"],
     "netbios": ["WS1", {"name": "CORP", "suffix": "0x1C", "group": true}]},
    {"name": "WS2", "domain": "CORP", "addresses": ["10.0.1.2"], "faults": {"WMI": {"error": "0x80070005"}},
     "accounts": {"S-1-5-21-9-9-9-500": "Administrator"}, "netbios": [{"name": "CORP", "suffix": 28, "group": true}]},
    {"name": "HOME", "domain": "WORKGROUP", "addresses": ["192.168.1.2"]}
  ]
})";

// Members are built in order of declaration and destroyed in reverse, so the clock scope exists
// before the network is built and outlives it. Keep this order, because session ages follow the
// clock.
class WinApiTest : public ::testing::Test {
 protected:
  OxManualClockScope clock_;
  OxTestNetwork network_{kNetwork};
};

std::string U8(const OxWString& s) { return s.ToUtf8(); }

// DC1 has four sessions and a sessionPage of 2, so reading them all takes exactly two calls. The
// same resume variable has to go into both calls, since it carries the position from one page to
// the next.
TEST_F(WinApiTest, SessionsArriveInPagesWithTheResumeHandle) {
  // The advance is in milliseconds, so 20'000 ages the sessions by 20 seconds. It has to come
  // before the first call for the time of 120 below to hold.
  OxClock::Advance(20'000);
  DWORD resume = 0, read = 0, total = 0;
  std::vector<std::string> seen;
  std::vector<NET_API_STATUS> codes;
  NET_API_STATUS status;
  do {
    OxNetBuffer<SESSION_INFO_10> buf;
    status = NetSessionEnum(u"\\\\DC1", nullptr, nullptr, 10, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    codes.push_back(status);
    ASSERT_TRUE(status == NERR_Success || status == ERROR_MORE_DATA) << status;
    // The count reported to the caller and the count kept by the buffer wrapper have to agree,
    // because the loop below walks the wrapper.
    ASSERT_EQ(read, buf.Count());
    for (const auto& s : buf) seen.push_back(U8(s.sesi10_cname) + "/" + U8(s.sesi10_username));
    if (codes.size() == 1) {
      EXPECT_EQ(total, 4u);
      EXPECT_EQ(buf[0].sesi10_time, 120u);  // 100 s in the file, 20 s since
      // Only the session time grows with the clock; the idle time stays at the 3 given in the
      // network text.
      EXPECT_EQ(buf[0].sesi10_idle_time, 3u);
    }
    // Freeing through the API call must also clear the wrapper, so that its own cleanup finds
    // nothing left to release.
    NetApiBufferFree(buf);
    EXPECT_TRUE(buf.IsNull());
  } while (status == ERROR_MORE_DATA && codes.size() < 10);
  EXPECT_EQ(codes, (std::vector<NET_API_STATUS>{ERROR_MORE_DATA, NERR_Success}));
  // Records keep the order of the network text across the page break. Both WS1 sessions stay
  // separate, and a client name is returned as written, with its backslashes.
  EXPECT_EQ(seen, (std::vector<std::string>{"\\\\10.0.1.1/JSmith", "WS1/mjones", "WS2/WS2$", "WS1/JSmith"}));
  // The handle is back at 0 after the last page, so reusing it would start from the first record.
  EXPECT_EQ(resume, 0u);
}

TEST_F(WinApiTest, SessionCallsAnswerTheirErrorCodes) {
  struct Case {
    const char16_t* server;
    const char16_t* client;
    const char16_t* user;
    DWORD level;
    NET_API_STATUS expected;
    DWORD read;
  } cases[] = {
      {u"DC1", u"\\\\WS1", nullptr, 10, NERR_Success, 2},
      {u"DC1", nullptr, u"jsmith", 10, NERR_Success, 2},
      {u"DC1", u"WS9", nullptr, 10, NERR_ClientNameNotFound, 0},
      {u"DC1", nullptr, u"nobody", 10, NERR_UserNotFound, 0},
      {u"DC1", nullptr, nullptr, 1, ERROR_INVALID_LEVEL, 0},
      {u"DC2", nullptr, nullptr, 10, ERROR_ACCESS_DENIED, 0},
      {u"LABDC", nullptr, nullptr, 10, ERROR_BAD_NETPATH, 0},
      {u"NOSUCH", nullptr, nullptr, 10, ERROR_BAD_NETPATH, 0},
      {u"10.0.0.10", nullptr, nullptr, 10, ERROR_MORE_DATA, 2},
      {nullptr, nullptr, nullptr, 10, NERR_Success, 0},  // the local computer has no sessions
  };
  for (const Case& c : cases) {
    OxNetBuffer<SESSION_INFO_10> buf;
    // The 99 proves that failing calls write the count too: every error row expects 0, not the
    // starting value.
    DWORD read = 99, total = 0, resume = 0;
    EXPECT_EQ(NetSessionEnum(c.server, c.client, c.user, c.level, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume),
              c.expected)
        << U8(c.server ? c.server : u"(local)");
    EXPECT_EQ(read, c.read);
    // A successful call without records still returns a buffer, as the local computer's row shows.
    // Only a real error leaves it null, and ERROR_MORE_DATA does not count as one.
    EXPECT_EQ(buf.IsNull(), c.expected != NERR_Success && c.expected != ERROR_MORE_DATA);
  }
}

// Two limits cut a page, the caller's byte length and the domain's userPage, and the tighter one
// wins. At least one record is returned even when it exceeds the byte length, otherwise a caller
// with a small length would never get past the first user.
TEST_F(WinApiTest, PreferredLengthCutsPagesButEveryCallAdvances) {
  DWORD resume = 0, read = 0, total = 0;
  OxNetBuffer<USER_INFO_0> buf;
  // 1 byte: one record per call, each 234 until the last.
  EXPECT_EQ(NetUserEnum(u"DC1", 0, FILTER_NORMAL_ACCOUNT, &buf, 1, &read, &total, &resume), ERROR_MORE_DATA);
  EXPECT_EQ(read, 1u);
  // The total counts from the position of the call, which here is the start: Administrator, JSmith
  // and mjones.
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(U8(buf->usri0_name), "Administrator");
  EXPECT_EQ(NetUserEnum(u"DC1", 0, FILTER_NORMAL_ACCOUNT, &buf, 1, &read, &total, &resume), ERROR_MORE_DATA);
  EXPECT_EQ(NetUserEnum(u"DC1", 0, FILTER_NORMAL_ACCOUNT, &buf, 1, &read, &total, &resume), NERR_Success);
  EXPECT_EQ(U8(buf->usri0_name), "mjones");
  // The domain's page size (2) without a byte limit.
  resume = 0;
  EXPECT_EQ(NetUserEnum(u"DC1", 0, FILTER_NORMAL_ACCOUNT, &buf, 0xFFFF0, &read, &total, &resume), ERROR_MORE_DATA);
  EXPECT_EQ(read, 2u);
  // The position stands in the middle of the list here, but an unsupported level or filter is
  // still answered with its own error.
  EXPECT_EQ(NetUserEnum(u"DC1", 1, 0, &buf, 0xFFFF0, &read, &total, &resume), ERROR_INVALID_LEVEL);
  EXPECT_EQ(NetUserEnum(u"DC1", 0, 0x4000, &buf, 0xFFFF0, &read, &total, &resume), ERROR_INVALID_PARAMETER);
  // A workstation lists its local accounts.
  resume = 0;
  // The single name comes from the "accounts" entry of WS2 itself, whereas DC1 returned the
  // "users" of its domain.
  EXPECT_EQ(NetUserEnum(u"WS2", 0, FILTER_NORMAL_ACCOUNT, &buf, 0xFFFF0, &read, &total, &resume), NERR_Success);
  ASSERT_EQ(read, 1u);
  EXPECT_EQ(U8(buf->usri0_name), "Administrator");
}

// Server lists are selected by type bits and domain. The 0x18 used further down is the same
// selection as here, SV_TYPE_DOMAIN_CTRL (0x8) or SV_TYPE_DOMAIN_BAKCTRL (0x10).
TEST_F(WinApiTest, ServerEnumListsControllersAndAccountsTheBuffer) {
  OxNetBuffer<SERVER_INFO_101> buf;
  DWORD read = 0, total = 0, resume = 0;
  ASSERT_EQ(NetServerEnum(nullptr, 101, &buf, MAX_PREFERRED_LENGTH, &read, &total,
                          SV_TYPE_DOMAIN_CTRL | SV_TYPE_DOMAIN_BAKCTRL, u"CORP", &resume),
            NERR_Success);
  ASSERT_EQ(read, 2u);
  EXPECT_EQ(U8(buf[0].sv101_name), "DC1");
  EXPECT_TRUE(buf[0].sv101_type & SV_TYPE_DOMAIN_CTRL);
  EXPECT_TRUE(buf[1].sv101_type & SV_TYPE_DOMAIN_BAKCTRL);
  DWORD size = 0;
  // String terminators are not counted: DC1 takes 28 + 14 = 42 bytes and DC2 takes 28 + 6 = 34,
  // which makes 76.
  ASSERT_EQ(NetApiBufferSize(buf, &size), NERR_Success);
  // 28 bytes a record plus two a character of name and comment ("DC1" "main", "DC2" "").
  EXPECT_EQ(size, 28u + 2 * 7 + 28u + 2 * 3);

  // An unreachable controller is still listed (the browser list is not checked).
  EXPECT_EQ(NetServerEnum(nullptr, 101, &buf, MAX_PREFERRED_LENGTH, &read, &total, 0x18, u"LAB", nullptr), NERR_Success);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(NetServerEnum(nullptr, 101, &buf, MAX_PREFERRED_LENGTH, &read, &total, 0x18, u"WORKGROUP", nullptr),
            NERR_Success);
  // A known domain without a matching server is a success with no records; only an unknown domain
  // is an error, as the next call shows.
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(NetServerEnum(nullptr, 101, &buf, MAX_PREFERRED_LENGTH, &read, &total, 0x18, u"NOWHERE", nullptr),
            ERROR_NO_BROWSER_SERVERS_FOUND);
  EXPECT_EQ(NetServerEnum(nullptr, 102, &buf, MAX_PREFERRED_LENGTH, &read, &total, 0x18, u"CORP", nullptr),
            ERROR_INVALID_LEVEL);
  // Too short a buffer: the first record and 234, no way to fetch the rest.
  EXPECT_EQ(NetServerEnum(nullptr, 101, &buf, 10, &read, &total, 0x18, u"CORP", &resume), ERROR_MORE_DATA);
  // Ten bytes are less than one 28-byte record, yet the first record still arrives, and the total
  // tells the caller that two exist.
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(total, 2u);
  // Domain listing at level 100; null domain = the local computer's.
  OxNetBuffer<SERVER_INFO_100> names;
  ASSERT_EQ(NetServerEnum(nullptr, 100, &names, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_DOMAIN_ENUM, nullptr,
                          nullptr),
            NERR_Success);
  // All five domains count, including FIXED, which the neighbourhood walk leaves out because of
  // its "neighbourhood": false.
  EXPECT_EQ(read, 5u);
  ASSERT_EQ(NetServerEnum(nullptr, 100, &names, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_SERVER, nullptr, nullptr),
            NERR_Success);
  // WS1 and WS2 have no role in the network text and so lack the SV_TYPE_SERVER bit, while
  // controllers carry it as well as a plain server.
  EXPECT_EQ(read, 3u);  // AGENT, DC1, DC2
}

// A computer can be named by its plain name, its DNS name in any case, or one of its addresses,
// with or without leading backslashes. Each form must lead to the same host entry.
TEST_F(WinApiTest, WorkstationAndServerInformation) {
  OxNetBuffer<WKSTA_INFO_100> w100;
  ASSERT_EQ(NetWkstaGetInfo(u"\\\\10.0.9.1", 100, &w100), NERR_Success);  // by a second address
  EXPECT_EQ(U8(w100->wki100_computername), "WS1");
  EXPECT_EQ(U8(w100->wki100_langroup), "CORP");
  EXPECT_EQ(NetWkstaGetInfo(u"ws1.corp.example.com", 100, &w100), NERR_Success);
  OxNetBuffer<WKSTA_INFO_102> w102;
  ASSERT_EQ(NetWkstaGetInfo(u"DC1", 102, &w102), NERR_Success);
  EXPECT_EQ(U8(w102->wki102_langroup), "CORP");
  // Level 101 is refused although 100 and 102 are answered. The level has to match the structure
  // behind the buffer.
  EXPECT_EQ(NetWkstaGetInfo(u"DC1", 101, &w102), ERROR_INVALID_LEVEL);
  EXPECT_EQ(NetWkstaGetInfo(u"\\\\10.9.9.9", 100, &w100), ERROR_BAD_NETPATH);
  // The buffer held WS1's data from the earlier calls, so this shows that a failed call clears it
  // and leaves no stale answer.
  EXPECT_TRUE(w100.IsNull());
  EXPECT_EQ(NetWkstaGetInfo(u"LABDC", 100, &w100), ERROR_BAD_NETPATH);

  OxNetBuffer<SERVER_INFO_101> s101;
  ASSERT_EQ(NetServerGetInfo(nullptr, 101, &s101), NERR_Success);
  EXPECT_EQ(U8(s101->sv101_name), "AGENT");
  // AGENT has the role "server", so neither controller bit may be set.
  EXPECT_EQ(s101->sv101_type & 0x18, 0u);
  ASSERT_EQ(NetServerGetInfo(u"DC2", 101, &s101), NERR_Success);
  EXPECT_EQ(s101->sv101_type & 0x18, SV_TYPE_DOMAIN_BAKCTRL);
}

// The two calls differ in what they accept and report. NetGetDCName wants the primary and answers
// NERR_DCNotFound for a missing primary and an unknown domain alike. NetGetAnyDCName takes any
// reachable controller and tells the two failures apart: ERROR_NO_LOGON_SERVERS for DARK,
// ERROR_NO_SUCH_DOMAIN for NOWHERE. The fault on LAB is tied to NetGetDCName, so the other call
// still works there. OLDPDC and GHOST are not in the host list, which shows that fixed answers are
// returned without looking the host up.
TEST_F(WinApiTest, ControllerNames) {
  struct Case {
    bool any;
    const char16_t* domain;
    NET_API_STATUS expected;
    const char* name;
  } cases[] = {
      {false, u"CORP", NERR_Success, "\\\\DC1"},
      {false, nullptr, NERR_Success, "\\\\DC1"},           // the local computer's domain
      {false, u"corp.example.com", NERR_Success, "\\\\DC1"},
      {false, u"LAB", RPC_S_SERVER_UNAVAILABLE, ""},        // the file's fault
      {false, u"DARK", NERR_DCNotFound, ""},                // no primary
      {false, u"WORKGROUP", NERR_DCNotFound, ""},
      {false, u"NOWHERE", NERR_DCNotFound, ""},
      {true, u"CORP", NERR_Success, "\\\\DC1"},
      {true, u"LAB", NERR_Success, "\\\\LABDC2"},           // the primary is unreachable
      {true, u"DARK", ERROR_NO_LOGON_SERVERS, ""},
      {true, u"NOWHERE", ERROR_NO_SUCH_DOMAIN, ""},
      {false, u"FIXED", NERR_Success, "\\\\OLDPDC"},         // the file's answers
      {true, u"FIXED", NERR_Success, "\\\\GHOST"},
  };
  for (const Case& c : cases) {
    OxNetBuffer<DC_NAME> buf;
    NET_API_STATUS status = c.any ? NetGetAnyDCName(nullptr, c.domain, &buf) : NetGetDCName(nullptr, c.domain, &buf);
    EXPECT_EQ(status, c.expected) << c.any << " " << U8(c.domain ? c.domain : u"");
    // A failed call leaves the buffer null, which is compared as the empty name in the table.
    EXPECT_EQ(buf ? U8(buf->name) : "", c.name);
  }
  OxNetBuffer<DC_NAME> buf;
  // The first argument is the computer that is asked. Since LABDC is unreachable the call fails,
  // even though CORP has a primary.
  EXPECT_EQ(NetGetDCName(u"LABDC", u"CORP", &buf), ERROR_BAD_NETPATH);
}

// Follows the calling order of the NetBIOS interface: the adapter is reset first, then names are
// looked up. Replies are copied out of the raw byte buffer with memcpy, because the node
// structures need not be aligned in it.
TEST_F(WinApiTest, NetbiosFindNameWritesTheReplyLayout) {
  NCB reset{};
  reset.ncb_command = NCBRESET;
  // For a reset, the name field carries numbers instead of a name: byte 0 is the session limit and
  // byte 2 the name limit.
  reset.ncb_callname[0] = 20;
  reset.ncb_callname[2] = 30;
  EXPECT_EQ(Netbios(&reset), NRC_GOODRET);

  // The 0xEE filling makes bytes that the call did not write recognisable afterwards.
  std::vector<UCHAR> buffer(8419, 0xEE);
  auto find = [&](const char* name, WORD length) {
    NCB ncb{};
    ncb.ncb_command = NCBFINDNAME;
    ncb.ncb_buffer = buffer.data();
    ncb.ncb_length = length;
    // A NetBIOS name is 16 bytes, padded with spaces and without a terminator. "WS1" therefore
    // becomes three letters and 13 spaces, and the last byte, which serves as the suffix, is a
    // space too.
    std::memset(ncb.ncb_callname, ' ', NCBNAMSZ);
    std::memcpy(ncb.ncb_callname, name, std::min<size_t>(std::strlen(name), NCBNAMSZ));
    UCHAR code = Netbios(&ncb);
    // The result is returned and also stored in the control block; callers may read either, so
    // both must agree.
    EXPECT_EQ(code, ncb.ncb_retcode);
    return code;
  };
  ASSERT_EQ(find("WS1", 8419), NRC_GOODRET);
  FIND_NAME_HEADER header;
  std::memcpy(&header, buffer.data(), sizeof header);
  EXPECT_EQ(header.node_count, 1);
  FIND_NAME_BUFFER node;
  std::memcpy(&node, buffer.data() + sizeof header, sizeof node);
  // The six address bytes are two zeros followed by the IPv4 address, here 10.0.1.1. That is the
  // first address of WS1; its second one gives no further node.
  EXPECT_EQ(std::vector<int>(node.source_addr, node.source_addr + 6), (std::vector<int>{0, 0, 10, 0, 1, 1}));
  EXPECT_EQ(buffer[sizeof header + 2 * sizeof node], 0xEE);  // nothing written past the reply

  EXPECT_EQ(find("ws1", 8419), NRC_CMDTMO);  // no case conversion
  EXPECT_EQ(find("NOBODY", 8419), NRC_CMDTMO);
  // Three bytes cannot hold even the reply header, which is an error of its own and not a
  // shortened reply.
  EXPECT_EQ(find("WS1", 3), NRC_BUFLEN);
  // The group name CORP<1C> is held by two hosts; room for one node only.
  NCB group{};
  group.ncb_command = NCBFINDNAME;
  group.ncb_buffer = buffer.data();
  group.ncb_length = sizeof(FIND_NAME_HEADER) + sizeof(FIND_NAME_BUFFER);
  std::memset(group.ncb_callname, ' ', NCBNAMSZ);
  std::memcpy(group.ncb_callname, "CORP", 4);
  // The last byte is set after the padding, since it is the suffix that separates this group from
  // other uses of the name. WS1 writes the suffix as "0x1C" and WS2 as 28, the same value, so both
  // hold the name.
  group.ncb_callname[15] = 0x1C;
  // With two holders and room for one node, the call fills in what fits, reports that one node in
  // the header and answers NRC_INCOMP.
  EXPECT_EQ(Netbios(&group), NRC_INCOMP);
  std::memcpy(&header, buffer.data(), sizeof header);
  EXPECT_EQ(header.node_count, 1);
  EXPECT_EQ(header.unique_group, 1);
  NCB other{};
  other.ncb_command = 0x7F;
  EXPECT_EQ(Netbios(&other), NRC_ILLCMD);
  // The same reset succeeded at the start; only the adapter number differs, so NRC_BRIDGE is due
  // to that number.
  reset.ncb_lana_num = 3;
  EXPECT_EQ(Netbios(&reset), NRC_BRIDGE);
}

TEST_F(WinApiTest, NeighbourhoodWalkTwoLevelsDeep) {
  // Opens one container and collects pages until a call returns anything but 0. A complete walk
  // therefore ends with ERROR_NO_MORE_ITEMS in lastCode and not with 0. If opening fails, there is
  // no handle to close and the open error is what the caller sees.
  auto walk = [](const NETRESOURCEW* container, DWORD bufferSize, DWORD& lastCode) {
    std::vector<NETRESOURCEW> all;
    OxWNetHandle handle;
    lastCode = WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, container, &handle);
    if (lastCode != 0) return all;
    // The bound stops the walk if an enumeration never reports its end.
    for (int guard = 0; guard < 100; ++guard) {
      // Both values are read and written by the call, so they are set again for each page. A count
      // of 0xFFFFFFFF asks for as many entries as the buffer holds.
      DWORD count = 0xFFFFFFFF, size = bufferSize;
      std::vector<NETRESOURCEW> page;
      lastCode = WNetEnumResourceW(handle, &count, &page, &size);
      if (lastCode != 0) break;
      EXPECT_EQ(count, page.size());
      all.insert(all.end(), page.begin(), page.end());
    }
    EXPECT_EQ(WNetCloseEnum(handle), 0u);
    // A second close must be refused, which shows that the first one really retired the handle.
    EXPECT_EQ(WNetCloseEnum(handle), ERROR_INVALID_HANDLE);
    return all;
  };
  DWORD code = 0;
  auto providers = walk(nullptr, 0x20000, code);
  EXPECT_EQ(code, ERROR_NO_MORE_ITEMS);
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(U8(providers[0].lpRemoteName), "Microsoft Windows Network");
  // An entry returned by one level is passed back as the container of the next, so the walk goes
  // from the provider to its domains and from a domain to its servers.
  auto domains = walk(&providers[0], 0x20000, code);
  EXPECT_EQ(code, ERROR_NO_MORE_ITEMS);
  std::vector<std::string> names;
  for (const auto& d : domains) names.push_back(U8(d.lpRemoteName));
  // FIXED is missing because it is marked as not in the neighbourhood. The position matters below,
  // where domains[3] has to be WORKGROUP.
  EXPECT_EQ(names, (std::vector<std::string>{"CORP", "LAB", "DARK", "WORKGROUP"}));
  // A buffer smaller than one entry: 234.
  walk(&providers[0], 10, code);
  EXPECT_EQ(code, ERROR_MORE_DATA);
  auto servers = walk(&domains[3], 0x20000, code);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(U8(servers[0].lpRemoteName), "\\\\HOME");
  // Copying a valid entry and changing only its remote name makes sure that the name, not some
  // other field, causes the error.
  NETRESOURCEW bogus = providers[0];
  bogus.lpRemoteName = u"NOWHERE";
  walk(&bogus, 0x20000, code);
  EXPECT_EQ(code, ERROR_BAD_NETPATH);
}

// WMI calls depend on COM being initialised, so the connection is tried once before that to see
// the refusal. After that the test runs the whole chain from connection to property value, and
// then the refused namespaces, queries and object paths.
TEST_F(WinApiTest, WmiConsoleUser) {
  SWbemLocator locator;
  std::unique_ptr<OxWbemServices> services;
  EXPECT_EQ(locator.ConnectServer(u"WS1", u"root\\cimv2", {}, {}, {}, {}, 0, &services), CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);

  // Walks the chain of connection, security settings, query, object and property, and returns the
  // first failure, so one code can stand for a fault at more than one step. The local owners are
  // released in reverse order, which frees the object before its set and the set before the
  // connection.
  auto userName = [&](const char16_t* host, OxWbemValue& value) -> HRESULT {
    std::unique_ptr<OxWbemServices> svc;
    HRESULT hr = locator.ConnectServer(host, u"root\\cimv2", {}, {}, {}, {}, 0, &svc);
    if (FAILED(hr)) return hr;
    EXPECT_EQ(CoSetProxyBlanket(svc.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE),
              S_OK);
    std::unique_ptr<OxWbemObjectSet> set;
    hr = svc->ExecQuery(u"Select * from Win32_ComputerSystem", u"WQL", 0, set);
    if (FAILED(hr)) return hr;
    std::unique_ptr<OxWbemObject> obj;
    // The key in the object path is the host name as it was passed in, because the query result is
    // addressed by computer name.
    hr = set->Item(OxWString(u"Win32_ComputerSystem=\"") + host + u"\"", obj);
    if (FAILED(hr)) return hr;
    return obj->Get(u"UserName", value);
  };
  OxWbemValue value;
  ASSERT_EQ(userName(u"WS1", value), S_OK);
  EXPECT_FALSE(value.isNull);
  EXPECT_EQ(U8(value.text), "CORP\\JSmith");
  ASSERT_EQ(userName(u"DC1", value), S_OK);
  // No console user is a success with a null value. The variable still held JSmith from the call
  // before, so this also shows that it is overwritten.
  EXPECT_TRUE(value.isNull);
  EXPECT_EQ(userName(u"WS2", value), E_ACCESSDENIED);
  // The text belongs to the latest COM failure and ends in a line break, which callers have to
  // strip before putting it into a message.
  EXPECT_EQ(U8(GetComErrorDescription()), "Access is denied.\r\n");
  EXPECT_EQ(userName(u"LABDC", value), HRESULT_RPC_S_SERVER_UNAVAILABLE);
  // An unreachable host and an unknown one give the same code, so callers cannot tell them apart
  // here.
  EXPECT_EQ(userName(u"NOSUCH", value), HRESULT_RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(locator.ConnectServer(u"WS1", u"root\\default", {}, {}, {}, {}, 0, &services), WBEM_E_INVALID_NAMESPACE);
  // Compared with the refused root\default above, this spelling differs from the first only in
  // case, which is ignored.
  ASSERT_EQ(locator.ConnectServer(u"WS1", u"ROOT\\CIMV2", {}, {}, {}, {}, 0, &services), S_OK);
  std::unique_ptr<OxWbemObjectSet> set;
  EXPECT_EQ(services->ExecQuery(u"Select * from Win32_Process", u"WQL", 0, set), WBEM_E_INVALID_QUERY);
  // Keywords, class name and spacing may vary, but another class such as Win32_Process is refused.
  ASSERT_EQ(services->ExecQuery(u"select  *  FROM win32_computersystem", u"WQL", 0, set), S_OK);
  std::unique_ptr<OxWbemObject> obj;
  // The set came from WS1 and holds only that computer, so a path naming WS2 finds nothing.
  EXPECT_EQ(set->Item(u"Win32_ComputerSystem=\"WS2\"", obj), WBEM_E_NOT_FOUND);
  CoUninitialize();
  CoUninitialize();
}

// Follows the route from a remote registry to account names: the subkeys of HKEY_USERS are named
// after identifiers, and these are then looked up on a computer.
TEST_F(WinApiTest, RemoteRegistryAndAccounts) {
  HKEY key;
  ASSERT_EQ(RegConnectRegistryW(u"WS1", HKEY_USERS, &key), 0);
  std::vector<std::string> names;
  char16_t name[260];
  for (DWORD i = 0;; ++i) {
    // The length goes in as the capacity and comes back as the length without the terminator, so
    // it has to be reset for each key. Otherwise a short name would shrink the room for the next
    // one.
    DWORD length = 260;
    LONG status = RegEnumKeyExW(key, i, name, &length);
    if (status != 0) {
      EXPECT_EQ(status, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
      break;
    }
    EXPECT_EQ(std::char_traits<char16_t>::length(name), length);
    names.push_back(U8(name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{".DEFAULT", "S-1-5-18", "S-1-5-21-1-2-3-1001",
                                             "S-1-5-21-1-2-3-1001_Classes"}));
  // Key 1 is "S-1-5-18" with eight characters, which do not fit into five.
  DWORD small = 5;
  EXPECT_EQ(RegEnumKeyExW(key, 1, name, &small), static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(RegCloseKey(key), 0);
  // The handle is dead once closed, even though the variable still holds its old value.
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &small), static_cast<LONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegConnectRegistryW(u"LABDC", HKEY_USERS, &key), static_cast<LONG>(ERROR_BAD_NETPATH));

  // The way the registry's key names become identifiers: authority bytes, then lookup.
  struct Case {
    const char16_t* system;
    const char* sid;
    BOOL ok;
    DWORD error;
    const char* account;
  } cases[] = {
      {u"WS1", "S-1-5-21-1-2-3-1001", TRUE, 0, "CORP\\JSmith"},
      {u"WS1", "S-1-5-18", TRUE, 0, "NT AUTHORITY\\SYSTEM"},
      {u"WS2", "S-1-5-21-9-9-9-500", TRUE, 0, "WS2\\Administrator"},
      {u"WS1", "S-1-5-21-9-9-9-500", FALSE, ERROR_NONE_MAPPED, ""},  // another computer's local account
      {u"LABDC", "S-1-5-18", FALSE, RPC_S_SERVER_UNAVAILABLE, ""},
  };
  for (const Case& c : cases) {
    PSID sid;
    // Text is turned into the binary form and back before the lookup, so a failed lookup cannot be
    // due to a badly parsed identifier.
    ASSERT_TRUE(ConvertStringSidToSidW(OxWString::FromUtf8(c.sid), &sid)) << c.sid;
    OxWString back;
    ASSERT_TRUE(ConvertSidToStringSidW(sid.get(), &back));
    EXPECT_EQ(U8(back), c.sid);
    char16_t user[256], domain[256];
    DWORD userLen = 256, domainLen = 256;
    SID_NAME_USE use;
    // Clears whatever an earlier row left behind; the successful rows expect 0 and would otherwise
    // see the previous error.
    SetLastError(0);
    BOOL ok = LookupAccountSidW(c.system, sid.get(), user, &userLen, domain, &domainLen, &use);
    EXPECT_EQ(ok, c.ok) << c.sid;
    EXPECT_EQ(GetLastError(), c.error) << c.sid;
    if (ok) {
      EXPECT_EQ(U8(domain) + "\\" + U8(user), c.account);
    }
    FreeSid(sid);
  }
  // The authority is a six-byte number with the most significant byte first, so a 5 in the last
  // byte gives "S-1-5".
  SID_IDENTIFIER_AUTHORITY nt{{0, 0, 0, 0, 0, 5}};
  PSID sid;
  // A SID holds at most eight sub-authorities, so a count of nine is refused.
  EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // This is JSmith's identifier S-1-5-21-1-2-3-1001 again, now built from numbers. The lookup
  // below can then fail only for the size of the name buffer.
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 5, 21, 1, 2, 3, 1001, 0, 0, 0, &sid));
  char16_t user[4], domain[256];
  DWORD userLen = 4, domainLen = 256;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountSidW(u"WS1", sid.get(), user, &userLen, domain, &domainLen, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // On failure the length is the room needed including the terminator, so a caller can allocate
  // that much and try again.
  EXPECT_EQ(userLen, 7u);  // "JSmith" and its terminator
  EXPECT_FALSE(ConvertStringSidToSidW(u"S-1-5-x", &sid));
  // Nine numbers follow the authority here, one more than a SID can hold, so the text form is
  // bound by the same limit.
  EXPECT_FALSE(ConvertStringSidToSidW(u"S-1-5-1-2-3-4-5-6-7-8-9", &sid));
}

// Host names reach the DNS cache from the simulated network, in plain or full form and in any
// case.
TEST_F(WinApiTest, NamesResolveFromTheFileOnly) {
  std::vector<uint32_t> ips;
  ASSERT_TRUE(OxDnsCache::Instance().GetAllIPs("ws1", ips));
  EXPECT_EQ(ips, (std::vector<uint32_t>{0x0A000101, 0x0A000901}));
  EXPECT_EQ(OxDnsCache::Instance().GetOneIP("DC1.corp.example.com"), 0x0A00000Au);
  EXPECT_EQ(OxDnsCache::Instance().GetOneIP("LABDC"), 0x0A00020Au);  // unreachable, but in DNS
  // The single-address lookup has no separate error: 0 means that no address was found.
  EXPECT_EQ(OxDnsCache::Instance().GetOneIP("localhost"), 0u);       // no system resolver behind it
  EXPECT_EQ(OxDnsCache::Instance().GetOneIP("DARKDC"), 0u);          // no address
}

// Uses no fixture, because the scope has to leave the process without a current back-end. Each
// family of calls reports this in its own code set, so Netbios answers NRC_SYSTEM where the others
// answer ERROR_NO_NETWORK.
TEST(WinApiNoNetwork, CallsAnswerNoNetwork) {
  OxWinNetScope none(nullptr);
  OxNetBuffer<WKSTA_INFO_100> buf;
  EXPECT_EQ(NetWkstaGetInfo(nullptr, 100, &buf), ERROR_NO_NETWORK);
  NCB ncb{};
  ncb.ncb_command = NCBRESET;
  EXPECT_EQ(Netbios(&ncb), NRC_SYSTEM);
  HKEY key;
  EXPECT_EQ(RegConnectRegistryW(u"X", HKEY_USERS, &key), static_cast<LONG>(ERROR_NO_NETWORK));
}

TEST(WinApiFactory, BackendsAreChosenByName) {
  try {
    OxWinNet::Create(OxWinNetConfig{"nosuch", "x", "", "", "", 137});
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    // The closing bracket is left out of the expected text, so names that sort after "simulated"
    // may follow without failing the test.
    EXPECT_NE(std::string(e.what()).find("\"nosuch\" is unknown (known: rpc, simulated"), std::string::npos) << e.what();
  }
  try {
    // The name is known here, so the error comes from the factory and has to reach the caller of
    // Create with the file path in it.
    OxWinNet::Create(OxWinNetConfig{"simulated", "/nonexistent/network.json", "", "", "", 137});
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/network.json: cannot be read"), std::string::npos) << e.what();
  }
  OxTestNetwork network(kNetwork);
  std::string ini = network.File() + ".ini";
  {
    std::ofstream out(ini);
    // The File key under [Other] must be ignored, although it comes first. The second section and
    // its keys vary in case and spacing, all of which the parser has to accept.
    out << "[Other]\nFile=wrong.json\n[ network ]\n backend = simulated \nFILE=" << network.File() << "\n";
  }
  OxWinNetConfig config = OxWinNetConfig::FromIni(ini);
  EXPECT_EQ(config.backend, "simulated");
  EXPECT_EQ(config.networkFile, network.File());
  EXPECT_EQ(OxWinNet::Create(config)->GetBackendName(), "simulated");
  // A missing INI file is not an error and leaves the defaults in place.
  EXPECT_EQ(OxWinNetConfig::FromIni("/nonexistent/lumo.ini").networkFile, "network.json");
}

// Counts what the demo network contains, so that an edit to it cannot silently break the numbers
// the documentation gives. Workstations and sessions have only a lower bound and may grow, while
// the other counts are exact.
TEST(WinApiDemo, DemoNetworkHasWhatTheDocsPromise) {
  std::string error;
  OxNetworkModel model;
  std::ifstream in(std::string(OX_SOURCE_DIR) + "/examples/network.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(OxParseNetworkFile(text, "network.json", 0, model, error)) << error;
  int controllers = 0, unreachable = 0, workstations = 0, sessions = 0, machineSessions = 0, wmiDenied = 0;
  for (const auto& h : model.hosts) {
    // 0x18 covers the primary and the backup controller bit, so either makes the host a
    // controller.
    bool dc = h.type & 0x18;
    controllers += dc;
    unreachable += dc && h.unreachable;
    workstations += !(h.type & SV_TYPE_SERVER);
    sessions += static_cast<int>(h.sessions.size());
    // Machine accounts are recognised by the dollar sign in the user name, as in WS2$.
    for (const auto& s : h.sessions) machineSessions += s.user.find(u'$') != OxWString::npos;
    wmiDenied += h.faults.For("WMI") && h.faults.For("WMI")->hasError;
  }
  int domains = 0;
  // Workgroups are stored in the same list as domains and have to be left out.
  for (const auto& d : model.domains) domains += !d.workgroup;
  EXPECT_EQ(domains, 2);
  EXPECT_EQ(controllers, 3);
  EXPECT_EQ(unreachable, 1);
  EXPECT_GE(workstations, 24);
  EXPECT_GE(sessions, 24);
  EXPECT_EQ(machineSessions, 1);
  EXPECT_EQ(wmiDenied, 1);
}

}  // namespace
}  // namespace oxwin
