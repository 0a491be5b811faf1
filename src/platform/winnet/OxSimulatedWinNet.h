#pragma once
// The simulated back-end: a Windows network described by a JSON file (docs/network.md).
//
// The file is checked before every operation (size, modification time, file identity);
// when it changed it is read again. A file that cannot be read or parsed is reported once
// per change (logger "winnet", error level: file, JSON path, what is wrong) and the last
// good network stays in force. Faults of the file (per host and per call: an error
// code, a delay, unreachable) are applied before the answer; delays are waits on the
// process clock (OxClock), so tests move a manual clock instead of sleeping, and
// CancelWaits ends every wait at once.
//
// Thread-safe: every operation works on an immutable snapshot of the network.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/winnet/OxWinNet.h"

namespace oxwin {

struct OxNetworkModel;  // OxNetworkFile.h

class OxSimulatedWinNet : public OxWinNet, public std::enable_shared_from_this<OxSimulatedWinNet> {
 public:
  // Reads `networkFile`; throws OxException with the load error when it is not a valid
  // network.
  explicit OxSimulatedWinNet(const std::string& networkFile);
  ~OxSimulatedWinNet() override;

  // Reads the file now if it changed. True when the network in force is the file's
  // current content; false (error in LastLoadError) when it could not be loaded.
  bool Reload();
  // The error of the last failed load; empty after a successful one.
  std::string LastLoadError() const;
  // Counts successful loads (1 after construction).
  uint64_t Generation() const { return generation_.load(); }
  const std::string& FileName() const { return file_; }
  // Ends every fault delay in progress, now and for calls made later (shut-down).
  void CancelWaits();

  std::string GetBackendName() const override { return "simulated"; }
  std::shared_ptr<OxResolver> GetResolver() override;

  NET_API_STATUS SessionEnum(const OxWString& server, const OxWString& clientFilter, const OxWString& userFilter,
                             DWORD prefMaxLen, std::vector<SESSION_INFO_10>& out, DWORD& totalEntries,
                             DWORD* resumeHandle) override;
  NET_API_STATUS ServerEnum(const OxWString& server, DWORD level, DWORD prefMaxLen, DWORD serverType,
                            const OxWString& domain, std::vector<SERVER_INFO_101>& out, DWORD& totalEntries,
                            DWORD* resumeHandle) override;
  NET_API_STATUS WkstaGetInfo(const OxWString& server, DWORD level, WKSTA_INFO_102& out) override;
  NET_API_STATUS ServerGetInfo(const OxWString& server, DWORD level, SERVER_INFO_101& out) override;
  NET_API_STATUS GetDCName(const OxWString& server, const OxWString& domain, OxWString& dcName) override;
  NET_API_STATUS GetAnyDCName(const OxWString& server, const OxWString& domain, OxWString& dcName) override;
  NET_API_STATUS UserEnum(const OxWString& server, DWORD filter, DWORD prefMaxLen, std::vector<USER_INFO_0>& out,
                          DWORD& totalEntries, DWORD* resumeHandle) override;
  UCHAR NetbiosReset(UCHAR lana, UCHAR sessions, UCHAR names) override;
  UCHAR NetbiosFindName(UCHAR lana, const UCHAR (&name)[NCBNAMSZ], std::vector<OxNetbiosNode>& nodes,
                        bool& group) override;
  DWORD OpenNeighbourhood(DWORD scope, DWORD type, DWORD usage, const NETRESOURCEW* container,
                          std::unique_ptr<OxWNetEnumeration>& out) override;
  HRESULT WmiConnectServer(const OxWString& server, const OxWString& ns, const OxWString& user,
                           const OxWString& password, std::unique_ptr<OxWbemServices>& out) override;
  LONG RegConnectRegistry(const OxWString& machine, OxRootKey root, HKEY& out) override;
  DWORD LookupAccountSid(const OxWString& system, const SID& sid, OxWString& name, OxWString& domain,
                         SID_NAME_USE& use) override;

  // The network in force (reloaded first if the file changed).
  std::shared_ptr<const OxNetworkModel> Snapshot();

 private:
  struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNanos = 0, changedNanos = 0;
    bool exists = false;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp Stamp(const std::string& file);
  bool LoadLocked(const FileStamp& stamp);
  // Waits `millis` on the clock; false when cancelled.
  bool Delay(int64_t millis);

  const std::string file_;
  std::mutex reloadMutex_;           // one reader of the file at a time
  mutable std::mutex stateMutex_;    // guards model_, stamp_, failedStamp_, error_
  std::shared_ptr<const OxNetworkModel> model_;
  FileStamp stamp_;                  // of the content in force
  FileStamp failedStamp_;            // of the last content that failed (reported once)
  std::string error_;
  std::atomic<uint64_t> generation_{0};

  std::mutex waitMutex_;
  std::condition_variable_any waitCv_;
  bool cancelled_ = false;
  std::shared_ptr<OxResolver> resolver_;
};

}  // namespace oxwin
