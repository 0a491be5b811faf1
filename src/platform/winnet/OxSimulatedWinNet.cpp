// Simulated back-end (first cut: every call answers ERROR_NO_NETWORK).
#include "platform/winnet/OxSimulatedWinNet.h"

#include "platform/foundation/OxException.h"
#include "platform/net/OxDnsCache.h"
#include "platform/winnet/OxNetworkFile.h"

namespace oxwin {

OxSimulatedWinNet::OxSimulatedWinNet(const std::string& networkFile) : file_(networkFile) {
  if (!Reload()) throw OxException(LastLoadError());
}
OxSimulatedWinNet::~OxSimulatedWinNet() = default;

bool OxSimulatedWinNet::Reload() {
  std::lock_guard lock(reloadMutex_);
  return LoadLocked(Stamp(file_));
}
std::string OxSimulatedWinNet::LastLoadError() const {
  std::lock_guard lock(stateMutex_);
  return error_;
}
void OxSimulatedWinNet::CancelWaits() {
  std::lock_guard lock(waitMutex_);
  cancelled_ = true;
  waitCv_.notify_all();
}
OxSimulatedWinNet::FileStamp OxSimulatedWinNet::Stamp(const std::string&) { return {}; }
bool OxSimulatedWinNet::LoadLocked(const FileStamp&) {
  OxNetworkModel model;
  std::string error;
  bool ok = OxParseNetworkFile("", file_, 0, model, error);
  std::lock_guard lock(stateMutex_);
  error_ = error;
  return ok;
}
bool OxSimulatedWinNet::Delay(int64_t) { return true; }
std::shared_ptr<const OxNetworkModel> OxSimulatedWinNet::Snapshot() {
  std::lock_guard lock(stateMutex_);
  return model_;
}
std::shared_ptr<OxResolver> OxSimulatedWinNet::GetResolver() { return nullptr; }

NET_API_STATUS OxSimulatedWinNet::SessionEnum(const OxWString&, const OxWString&, const OxWString&, DWORD,
                                              std::vector<SESSION_INFO_10>&, DWORD&, DWORD*) { return ERROR_NO_NETWORK; }
NET_API_STATUS OxSimulatedWinNet::ServerEnum(const OxWString&, DWORD, DWORD, DWORD, const OxWString&,
                                             std::vector<SERVER_INFO_101>&, DWORD&, DWORD*) { return ERROR_NO_NETWORK; }
NET_API_STATUS OxSimulatedWinNet::WkstaGetInfo(const OxWString&, DWORD, WKSTA_INFO_102&) { return ERROR_NO_NETWORK; }
NET_API_STATUS OxSimulatedWinNet::ServerGetInfo(const OxWString&, DWORD, SERVER_INFO_101&) { return ERROR_NO_NETWORK; }
NET_API_STATUS OxSimulatedWinNet::GetDCName(const OxWString&, const OxWString&, OxWString&) { return ERROR_NO_NETWORK; }
NET_API_STATUS OxSimulatedWinNet::GetAnyDCName(const OxWString&, const OxWString&, OxWString&) { return ERROR_NO_NETWORK; }
NET_API_STATUS OxSimulatedWinNet::UserEnum(const OxWString&, DWORD, DWORD, std::vector<USER_INFO_0>&, DWORD&,
                                           DWORD*) { return ERROR_NO_NETWORK; }
UCHAR OxSimulatedWinNet::NetbiosReset(UCHAR, UCHAR, UCHAR) { return NRC_SYSTEM; }
UCHAR OxSimulatedWinNet::NetbiosFindName(UCHAR, const UCHAR (&)[NCBNAMSZ], std::vector<OxNetbiosNode>&, bool&) {
  return NRC_SYSTEM;
}
DWORD OxSimulatedWinNet::OpenNeighbourhood(DWORD, DWORD, DWORD, const NETRESOURCEW*,
                                           std::unique_ptr<OxWNetEnumeration>&) { return ERROR_NO_NETWORK; }
HRESULT OxSimulatedWinNet::WmiConnectServer(const OxWString&, const OxWString&, const OxWString&, const OxWString&,
                                            std::unique_ptr<OxWbemServices>&) {
  return HRESULT_FROM_WIN32(ERROR_NO_NETWORK);
}
LONG OxSimulatedWinNet::RegConnectRegistry(const OxWString&, OxRootKey, HKEY&) { return ERROR_NO_NETWORK; }
DWORD OxSimulatedWinNet::LookupAccountSid(const OxWString&, const SID&, OxWString&, OxWString&, SID_NAME_USE&) {
  return ERROR_NO_NETWORK;
}

}  // namespace oxwin
