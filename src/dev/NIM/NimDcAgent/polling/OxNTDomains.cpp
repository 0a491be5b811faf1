/*
 * Finds domains by walking the network neighbourhood, and finds the controllers of one domain by
 * asking the network for its servers. The two public queries share no state and can run in either
 * order; both add to a container the caller owns and leave its earlier contents in place. Each
 * controller found is asked in turn which domain it belongs to, and one that names a different
 * domain is left out. System failures go to the event log or the trace rather than to the return
 * value, so a return of 0 does not prove that anything was found.
 */
#include "dev/NIM/NimDcAgent/polling/OxNTDomains.h"

#include <algorithm>

#include "dev/NIM/NimDcAgent/polling/OxPollingText.h"
#include "dev/NIM/NimDcAgent/polling/OxWin32Net.h"
#include "dev/NIM/diagnostics/OxNimDcLogger.h"
#include "dev/NIM/diagnostics/OxNimEventLog.h"
#include "platform/winnet/OxWinApi.h"

using namespace oxwin;
using OxPollingText::Safe;

namespace {

// Calls of one neighbourhood enumeration before it is given up (a back-end that never
// says "no more" cannot hold the discovery thread).
constexpr int kMaxEnumerationCalls = 10000;

// Reads every entry of an open enumeration; returns the last code (259 at the normal end).
DWORD ReadAll(const OxWNetHandle& handle, std::vector<NETRESOURCEW>& entries) {
  for (int call = 0; call < kMaxEnumerationCalls; ++call) {
    // Count and size are both input and output of the call, so they are set afresh for each page:
    // 0xFFFFFFFF asks for as many entries as fit the buffer.
    DWORD count = 0xFFFFFFFF;
    DWORD size = OxNTDomainsWinImpl::kNeighbourhoodBuffer;
    std::vector<NETRESOURCEW> page;
    const DWORD r = WNetEnumResourceW(handle, &count, &page, &size);
    // Normally this is 259 after the last page. Entries of earlier pages stay in the vector even
    // when a later call fails, so the caller can still use them.
    if (r != 0) return r;
    entries.insert(entries.end(), page.begin(), page.end());
  }
  return ERROR_NO_MORE_ITEMS;
}

// The name of a controller or domain as the system takes it: at most 255 characters.
OxWString SystemName(const OxWString& name) { return name.substr(0, 255); }

}  // namespace

uint32_t OxNTDomainsWinImpl::GetDomains(std::unordered_set<OxWString, OxWStringHasher>& domains) {
  OxWNetHandle root;
  DWORD last = WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, nullptr, &root);
  if (last == 0) {
    std::vector<NETRESOURCEW> providers;
    last = ReadAll(root, providers);
    for (const NETRESOURCEW& provider : providers) {
      if (provider.lpRemoteName.empty()) continue;
      OxWNetHandle child;
      const DWORD opened = WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, &provider, &child);
      if (opened != 0) {
        // A provider that cannot be opened costs only its own domains; the walk goes on with the
        // next one.
        last = opened;
        continue;
      }
      std::vector<NETRESOURCEW> entries;
      // Each provider overwrites the code, so the event below reports the latest outcome only. A
      // 259 there means that the last enumeration ran to its end.
      last = ReadAll(child, entries);
      for (const NETRESOURCEW& entry : entries) {
        if (!entry.lpRemoteName.empty()) domains.insert(entry.lpRemoteName);
      }
      WNetCloseEnum(child);
    }
    WNetCloseEnum(root);
  }
  // This tests the caller's whole set, so names already in it before the call also keep the event
  // from being written.
  if (domains.empty()) {
    OxNimLogEvent(OxNimEvent::kAgentFailure, OxNimEvent::kAgentCategory, __FILE__, __LINE__,
                  "Error Retrieving Domains.  Error Code: " + std::to_string(last) + "\n");
  }
  return 0;
}

uint32_t OxNTDomainsWinImpl::GetDcForDomain(const OxWString& domain, std::vector<OxWString>& controllers) {
  if (domain.empty()) return 0;
  const OxWString domainName = SystemName(domain);
  OxNetBuffer<SERVER_INFO_101> buffer;
  DWORD read = 0;
  DWORD total = 0;
  DWORD resume = 0;
  const NET_API_STATUS status = NetServerEnum(nullptr, 101, &buffer, MAX_PREFERRED_LENGTH, &read, &total,
                                              kServerTypeControllers, domainName.c_str(), &resume);
  // ERROR_MORE_DATA passes as a partial success: the entries delivered are used, and no second
  // call fetches the rest.
  if (status != NERR_Success && status != ERROR_MORE_DATA) {
    OxWString text(u"System error while enumerating the domain controllers. domain: ");
    text += domain;
    text += u" ecode: " + OxPollingText::Decimal(status) + u" : message: " + OxSystemMessageText(status) + u"\n";
    if (OxPollingText::WantsSupportReference(status)) text += OxPollingText::kSupportReference;
    OxNimLogEvent(OxNimEvent::kAgentWarning, OxNimEvent::kAgentCategory, __FILE__, __LINE__, Safe(text));
    NetApiBufferFree(buffer);
    return 0;
  }
  if (!buffer) return 0;
  DWORD size = 0;
  const bool sized = NetApiBufferSize(buffer, &size) == NERR_Success;
  if (sized) {
    OX_NIM_DC_TRACE("Buffer Stats. Allocated: " + std::to_string(size) + ", Minimum: " +
                    std::to_string(static_cast<uint64_t>(read) * kEntrySize) + ", Struct Size: " +
                    std::to_string(kEntrySize) + ", Num Entries: " + std::to_string(read) + "\n");
  }
  uint64_t accounted = 0;
  size_t appended = 0;
  // The reported count is capped by what the buffer really holds, so the index stays in range even
  // when the size query failed.
  const size_t count = std::min<size_t>(read, buffer.Count());
  for (size_t i = 0; i < count; ++i) {
    const SERVER_INFO_101& info = buffer[i];
    // Stops before an entry whose fixed part would pass the end of the allocation. With 60 bytes
    // allocated and a first entry of a 4-character name and no comment, 28 + 8 = 36 bytes are
    // accounted; 36 + 28 = 64 exceeds 60, so the second entry is not read.
    if (sized && accounted + kEntrySize > size) {
      OX_NIM_DC_TRACE("System did not allocate sufficient memory for DC Buffer. Allocated: " + std::to_string(size) +
                      ", Read: " + std::to_string(accounted) + ", Number of Entries: " + std::to_string(read) +
                      ", Struct Size: " + std::to_string(kEntrySize) + "\n");
      break;
    }
    const uint64_t entryBytes = kEntrySize + 2 * (info.sv101_comment.size() + info.sv101_name.size());
    OX_NIM_DC_TRACE("Size this time: " + std::to_string(entryBytes) + "\n");
    if (info.sv101_name.empty()) break;
    OxWString verified;
    try {
      // Only a definite answer naming another domain excludes the controller. If the query fails
      // or returns an empty domain, the controller is kept.
      if (verifyDomainForDC(info.sv101_name, verified) == 0 && !verified.empty() && verified != domain) {
        OX_NIM_DC_TRACE("Verified Domain does not match: verified domain " + Safe(verified) + ", found domain: " +
                        Safe(domain) + ".\n");
        continue;
      }
    } catch (...) {
      if (OxNimDcLogger* logger = OxNimDcLogger::itself()) {
        logger->WriteLine("GetDcForDomain::verifyDomainForDC threw an unknown exception: Domain: " + Safe(domain) +
                          " DC: " + Safe(info.sv101_name) + "\n");
      }
      // Seen by the caller as 4294967295, the one nonzero result of this method.
      return static_cast<uint32_t>(-1);
    }
    OX_NIM_DC_TRACE("Inserting Domain Controller dc: " + Safe(info.sv101_name) + ", domain: " + Safe(domain) + ".\n");
    controllers.push_back(info.sv101_name);
    ++appended;
    accounted += entryBytes;
  }
  if (status == ERROR_MORE_DATA) {
    OX_NIM_DC_TRACE("AutoDiscovery Error more data: enumerated: " + std::to_string(appended) +
                    " available: " + std::to_string(total) + " ecode: 234\n");
  }
  NetApiBufferFree(buffer);
  return 0;
}

uint32_t OxNTDomainsWinImpl::verifyDomainForDC(const OxWString& controller, OxWString& domainOut) {
  // Leaves the output untouched, which the caller above reads as no contradiction.
  if (controller.empty()) return 0;
  const OxWString name = SystemName(controller);
  OxNetBuffer<WKSTA_INFO_102> info;
  const NET_API_STATUS status = NetWkstaGetInfo(name.c_str(), 102, &info);
  if (status != NERR_Success || !info) {
    OX_NIM_DC_TRACE("verifyDomainForDC: A system error has occurred: " + std::to_string(status) + "\n");
    // Success without a buffer still has to come back nonzero, because 0 promises that the domain
    // was filled in.
    return status != NERR_Success ? status : ERROR_INVALID_DATA;
  }
  domainOut = info->wki102_langroup;
  OX_NIM_DC_TRACE("verifyDomainForDC found --> dc: " + Safe(controller) + ", domain: " + Safe(domainOut) + ".\n");
  NetApiBufferFree(info);
  return 0;
}
