#pragma once
// Binary streams over a byte device.
//
// OxBStream writes and reads 16- and 32-bit integers most significant byte first,
// wide strings as one 16-bit big-endian unit per UTF-16 code unit (no length, no
// terminator: callers write the length they need), and raw bytes. A short read, a
// read at end of data, or a write to a closed peer throws OxStreamException; the
// stream's position after such a throw is unspecified. Reads never allocate more
// than the bytes that actually arrived (large counts are read in chunks).
//
// Neither streams nor devices are thread-safe: one thread at a time per object.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/OxException.h"

class OxDevice {
 public:
  virtual ~OxDevice() = default;
  // Reads up to `n` bytes; returns the number read, 0 at end of data or when the peer
  // closed. Throws OxStreamException on an I/O error.
  virtual size_t Read(void* buffer, size_t n) = 0;
  // Writes all `n` bytes or throws OxStreamException.
  virtual void Write(const void* buffer, size_t n) = 0;
  virtual void Flush() {}
};

// An in-memory byte string: writes append, reads consume from a read position.
class OxStringDevice : public OxDevice {
 public:
  OxStringDevice() = default;
  explicit OxStringDevice(std::string data) : data_(std::move(data)) {}
  size_t Read(void* buffer, size_t n) override;
  void Write(const void* buffer, size_t n) override;
  const std::string& GetData() const { return data_; }
  void SetData(std::string data) { data_ = std::move(data); readPos_ = 0; }
  // Empties the data and rewinds the read position.
  void Reset() { data_.clear(); readPos_ = 0; }
  size_t Remaining() const { return data_.size() - readPos_; }

 private:
  std::string data_;
  size_t readPos_ = 0;
};

// A file descriptor (file or socket). For sockets, writes use MSG_NOSIGNAL so a
// closed peer raises OxStreamException rather than SIGPIPE. Owns the descriptor
// only when `owns` is true.
class OxFdDevice : public OxDevice {
 public:
  OxFdDevice(int fd, bool isSocket, bool owns = false) : fd_(fd), isSocket_(isSocket), owns_(owns) {}
  ~OxFdDevice() override;
  OxFdDevice(const OxFdDevice&) = delete;
  OxFdDevice& operator=(const OxFdDevice&) = delete;
  size_t Read(void* buffer, size_t n) override;
  void Write(const void* buffer, size_t n) override;
  void Flush() override;  // fsync for files; nothing for sockets
  int GetFd() const { return fd_; }
  void SetFd(int fd) { fd_ = fd; }

 private:
  int fd_;
  bool isSocket_;
  bool owns_;
};

class OxBStream {
 public:
  // The device is not owned and must outlive the stream. Writes are buffered in the
  // stream until Flush (or until the buffer holds 64 KiB).
  explicit OxBStream(OxDevice& device) : device_(&device) {}
  ~OxBStream() = default;  // does not flush: call Flush
  OxBStream(const OxBStream&) = delete;
  OxBStream& operator=(const OxBStream&) = delete;

  void WriteUInt16(uint16_t v);
  void WriteUInt32(uint32_t v);
  void WriteInt32(int32_t v) { WriteUInt32(static_cast<uint32_t>(v)); }
  void WriteWString(std::u16string_view s);    // code units only
  void WriteBytes(const void* data, size_t n);
  void WriteBytes(std::string_view bytes) { WriteBytes(bytes.data(), bytes.size()); }

  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  int32_t ReadInt32() { return static_cast<int32_t>(ReadUInt32()); }
  std::u16string ReadWString(size_t units);  // exactly `units` code units or throws
  std::string ReadBytes(size_t n);           // exactly `n` bytes or throws
  void ReadExact(void* buffer, size_t n);
  // Reads what is available up to n bytes (at least one unless at end); 0 at end.
  size_t ReadSome(void* buffer, size_t n);

  // Makes at least `n` bytes readable without another device read and returns every
  // buffered byte (at least n); the view is valid until the next read or Reset.
  // Throws like the reads when the data ends first. Consumes nothing: see Skip.
  std::string_view PeekAtLeast(size_t n);
  // Consumes `n` buffered bytes (at most Buffered()).
  void Skip(size_t n) { inPos_ += std::min(n, Buffered()); }

  // Hands buffered writes to the device and flushes it.
  void Flush();
  // Drops buffered writes and any read-ahead; the device is untouched.
  void Reset();
  // Lets reads take up to `bytes` from the device at once (default 0: exactly what is
  // asked). Only for devices nobody else reads or polls.
  void SetReadAhead(size_t bytes) { readAhead_ = bytes; }
  // Bytes read ahead from the device and not yet consumed.
  size_t Buffered() const { return in_.size() - inPos_; }
  // Bytes the read buffer holds, consumed ones included.
  size_t ReadBufferSize() const { return in_.size(); }
  // Bytes written but not yet flushed.
  size_t Pending() const { return out_.size(); }

  OxBStream& operator<<(uint16_t v) { WriteUInt16(v); return *this; }
  OxBStream& operator<<(uint32_t v) { WriteUInt32(v); return *this; }
  OxBStream& operator<<(int32_t v) { WriteInt32(v); return *this; }
  OxBStream& operator<<(std::u16string_view s) { WriteWString(s); return *this; }
  OxBStream& operator>>(uint16_t& v) { v = ReadUInt16(); return *this; }
  OxBStream& operator>>(uint32_t& v) { v = ReadUInt32(); return *this; }
  OxBStream& operator>>(int32_t& v) { v = ReadInt32(); return *this; }

 private:
  void FillAtLeast(size_t n);
  OxDevice* device_;
  std::string out_;
  std::string in_;
  size_t inPos_ = 0;
  size_t readAhead_ = 0;
};
