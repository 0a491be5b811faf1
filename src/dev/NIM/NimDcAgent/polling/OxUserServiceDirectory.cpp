/*
 * Forwards both listings to one lazily created directory proxy and turns exceptions into result
 * codes. Each listing holds the lock from the proxy check to the end of the remote call, so a slow
 * call makes the other callers wait.
 */
#include "dev/NIM/NimDcAgent/polling/OxUserServiceDirectory.h"

#include "platform/comm/OxCommException.h"

// The caller must hold lock_. A failed creation leaves proxy_ empty, so the next listing tries
// again.
uint32_t OxUserServiceDirectory::EnsureProxy() {
  if (proxy_) return 0;
  try {
    proxy_ = OxProxyFactories::Instance().GetProxy<OxDirectoryServiceBase>();
    return 0;
  } catch (const OxException& e) {
    // An exception with code 0 would read as success to the caller, hence the replacement.
    return e.GetCode() != 0 ? e.GetCode() : OxCommCode::kDirectoryUnreachable;
  } catch (...) {
    return OxCommCode::kDirectoryUnreachable;
  }
}

uint32_t OxUserServiceDirectory::GetChildren(const OxWString& path, std::vector<OxWString>& children) {
  std::lock_guard<std::mutex> hold(lock_);
  if (const uint32_t r = EnsureProxy(); r != 0) return r;
  try {
    return proxy_->GetChildren(path, children);
  } catch (...) {
    return OxCommCode::kDirectoryUnreachable;
  }
}

uint32_t OxUserServiceDirectory::GetMembers(const OxWString& path, std::vector<OxWString>& members) {
  std::lock_guard<std::mutex> hold(lock_);
  if (const uint32_t r = EnsureProxy(); r != 0) return r;
  try {
    return proxy_->GetMembers(path, members);
  } catch (...) {
    return OxCommCode::kDirectoryUnreachable;
  }
}
