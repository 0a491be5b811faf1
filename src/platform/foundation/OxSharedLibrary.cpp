/*
 * Keeps one dlopen handle, null whenever no library is open, and looks symbols up through it.
 */
#include "platform/foundation/OxSharedLibrary.h"

#include <dlfcn.h>

bool OxSharedLibrary::Open(const std::string& path) {
  Close();
  error_.clear();
  // RTLD_NOW binds undefined functions here, so an unresolved one fails Open rather than a later
  // call.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = why != nullptr ? why : "cannot load " + path;
    return false;
  }
  return true;
}

void OxSharedLibrary::Close() {
  if (handle_ == nullptr) return;
  ::dlclose(handle_);
  handle_ = nullptr;
}

void* OxSharedLibrary::Find(const std::string& symbol) const {
  return handle_ != nullptr ? ::dlsym(handle_, symbol.c_str()) : nullptr;
}
