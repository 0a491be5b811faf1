#pragma once
// The result buffer of the Net* calls. The call allocates it (the caller passes an empty
// one), the caller reads `entriesread` records from it and releases it with
// NetApiBufferFree; the destructor releases it too, so a forgotten free leaks nothing.
// NetApiBufferSize reports the bytes the records take in the 32-bit Windows layout
// (fixed part plus each string with its terminator, two bytes a character), which is
// what callers account buffers against. Not thread-safe: one buffer, one thread.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/winnet/OxWinTypes.h"

namespace oxwin {

template <class T>
class OxNetBuffer {
 public:
  OxNetBuffer() = default;
  OxNetBuffer(OxNetBuffer&&) noexcept = default;
  OxNetBuffer& operator=(OxNetBuffer&&) noexcept = default;

  // Null until a call allocates it, and again after NetApiBufferFree.
  bool IsNull() const { return !records_; }
  explicit operator bool() const { return !IsNull(); }
  size_t Count() const { return records_ ? records_->size() : 0; }

  // The records, as the call's pointer to its first record; null when not allocated.
  const T* get() const { return records_ && !records_->empty() ? records_->data() : nullptr; }
  const T& operator[](size_t i) const { return (*records_)[i]; }
  const T* operator->() const { return get(); }
  const T& operator*() const { return (*records_)[0]; }
  const T* begin() const { return get(); }
  const T* end() const { return get() ? get() + Count() : nullptr; }

  // Used by the calls: hands over the records (an empty vector still allocates).
  void Assign(std::vector<T> records) { records_ = std::make_unique<std::vector<T>>(std::move(records)); }
  void Release() { records_.reset(); }

 private:
  std::unique_ptr<std::vector<T>> records_;
};

// Bytes of one record in the 32-bit layout (fixed part, strings with terminators).
inline DWORD OxStringBytes(const OxWString& s) { return static_cast<DWORD>(2 * (s.size() + 1)); }
inline DWORD OxRecordBytes(const SESSION_INFO_10& r) {
  return 16 + OxStringBytes(r.sesi10_cname) + OxStringBytes(r.sesi10_username);
}
inline DWORD OxRecordBytes(const SERVER_INFO_100& r) { return 8 + OxStringBytes(r.sv100_name); }
inline DWORD OxRecordBytes(const SERVER_INFO_101& r) {
  return 24 + OxStringBytes(r.sv101_name) + OxStringBytes(r.sv101_comment);
}
inline DWORD OxRecordBytes(const WKSTA_INFO_100& r) {
  return 20 + OxStringBytes(r.wki100_computername) + OxStringBytes(r.wki100_langroup);
}
inline DWORD OxRecordBytes(const WKSTA_INFO_102& r) {
  return 28 + OxStringBytes(r.wki102_computername) + OxStringBytes(r.wki102_langroup) +
         OxStringBytes(r.wki102_lanroot);
}
inline DWORD OxRecordBytes(const USER_INFO_0& r) { return 4 + OxStringBytes(r.usri0_name); }
inline DWORD OxRecordBytes(const DC_NAME& r) { return OxStringBytes(r.name); }
inline DWORD OxRecordBytes(const NETRESOURCEW& r) {
  auto opt = [](const OxWString& s) { return s.empty() ? 0u : OxStringBytes(s); };
  return 32 + opt(r.lpLocalName) + opt(r.lpRemoteName) + opt(r.lpComment) + opt(r.lpProvider);
}

// Releases the buffer; always NERR_Success (0). Freeing a null buffer is allowed.
template <class T>
NET_API_STATUS NetApiBufferFree(OxNetBuffer<T>& buffer) {
  buffer.Release();
  return NERR_Success;
}
template <class T>
NET_API_STATUS NetApiBufferFree(OxNetBuffer<T>* buffer) {
  if (buffer) buffer->Release();
  return NERR_Success;
}

// The buffer's size in bytes; ERROR_INVALID_PARAMETER for a null buffer.
template <class T>
NET_API_STATUS NetApiBufferSize(const OxNetBuffer<T>& buffer, DWORD* byteCount) {
  if (buffer.IsNull() || !byteCount) return ERROR_INVALID_PARAMETER;
  DWORD total = 0;
  for (const T& r : buffer) total += OxRecordBytes(r);
  *byteCount = total;
  return NERR_Success;
}

}  // namespace oxwin
