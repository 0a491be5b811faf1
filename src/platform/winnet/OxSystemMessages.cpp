// The system message table for the codes this layer and its callers meet.
#include <map>

#include "platform/winnet/OxWinApi.h"

namespace oxwin {

// Turns a Win32, NERR or HRESULT code into English text by looking it up in a fixed table. The
// second parameter is unnamed and unused, so the language asked for makes no difference. A code in
// the table comes back as its text plus a line end, and a code outside it as an empty string,
// without touching the thread's last error. Callers that need some text for every code must supply
// their own fallback for the empty result.
OxWString FormatSystemMessage(DWORD code, DWORD) {
  // Built once, on the first call, and only read afterwards, so concurrent calls need no lock.
  // Keys are unsigned: HRESULT constants are cast to DWORD, and a Win32 code and its HRESULT form
  // are separate keys that each need an entry. A plain 5 and E_ACCESSDENIED (0x80070005), for
  // example, are two rows with the same text. If a code is listed twice, std::map keeps the first
  // row and silently drops the later one.
  static const std::map<DWORD, const char*> kTexts = {
      {0, "The operation completed successfully."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
      {ERROR_INVALID_DATA, "The data is invalid."},
      {ERROR_BAD_NETPATH, "The network path was not found."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
      {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
      {ERROR_INVALID_LEVEL, "The system call level is not correct."},
      {ERROR_MORE_DATA, "More data is available."},
      {ERROR_NO_MORE_ITEMS, "No more data is available."},
      {ERROR_INVALID_FLAGS, "Invalid flags."},
      {ERROR_SESSION_CREDENTIAL_CONFLICT,
       "Multiple connections to a server or shared resource by the same user, using more than one user name, are "
       "not allowed. Disconnect all previous connections to the server or shared resource and try again."},
      {ERROR_NO_NETWORK, "The network is not present or not started."},
      {ERROR_NO_LOGON_SERVERS, "There are currently no logon servers available to service the logon request."},
      {ERROR_LOGON_FAILURE, "The user name or password is incorrect."},
      {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
      {ERROR_INVALID_SID, "The security ID structure is invalid."},
      {ERROR_NO_SUCH_DOMAIN, "The specified domain either does not exist or could not be contacted."},
      {RPC_S_UNKNOWN_IF, "The interface is unknown."},
      {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
      {ERROR_NO_BROWSER_SERVERS_FOUND,
       "The list of servers for this workgroup is not currently available"},
      {NERR_BufTooSmall, "The API return buffer is too small."},
      {NERR_UserNotFound, "The user name could not be found."},
      {NERR_ClientNameNotFound, "A session does not exist with that computer name."},
      {NERR_InvalidComputer, "The computer name is not valid."},
      {NERR_DCNotFound, "Could not find domain controller for this domain."},
      {static_cast<DWORD>(E_ACCESSDENIED), "Access is denied."},
      {static_cast<DWORD>(E_FAIL), "Unspecified error"},
      {static_cast<DWORD>(E_OUTOFMEMORY), "Not enough memory resources are available to complete this operation."},
      {static_cast<DWORD>(E_INVALIDARG), "The parameter is incorrect."},
      {static_cast<DWORD>(CO_E_NOTINITIALIZED), "CoInitialize has not been called."},
      {static_cast<DWORD>(RPC_E_CHANGED_MODE), "Cannot change thread mode after it is set."},
      {static_cast<DWORD>(HRESULT_RPC_S_SERVER_UNAVAILABLE), "The RPC server is unavailable."},
      {static_cast<DWORD>(HRESULT_RPC_S_UNKNOWN_IF), "The interface is unknown."},
      {static_cast<DWORD>(WBEM_E_NOT_FOUND), "Not found"},
      {static_cast<DWORD>(WBEM_E_ACCESS_DENIED), "Access denied"},
      {static_cast<DWORD>(WBEM_E_INVALID_NAMESPACE), "Invalid namespace"},
      {static_cast<DWORD>(WBEM_E_INVALID_QUERY), "Invalid query"},
      {static_cast<DWORD>(WBEM_E_INVALID_QUERY_TYPE), "Invalid query language"},
  };
  auto it = kTexts.find(code);
  // Zero has a row of its own, so an empty result means an unlisted code and not success.
  if (it == kTexts.end()) return {};
  // The table holds the texts without a line end; it is added here, so code 5 gives "Access is
  // denied.\r\n".
  return OxWString::FromUtf8(std::string(it->second) + "\r\n");
}

}  // namespace oxwin
