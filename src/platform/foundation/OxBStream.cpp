/*
 * Reads and writes big-endian numbers, texts and raw bytes through a device that is either a
 * string or a descriptor. Output gathers in out_ until 64 KiB are reached or Flush is called.
 * Input passes through in_, where inPos_ marks the first unread byte and FillAtLeast fetches more.
 * A device read of 0 means the end of the data: the exact reads turn it into an exception, while
 * ReadSome hands it on.
 */
#include "platform/foundation/OxBStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
constexpr size_t kWriteBufferLimit = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kFillChunk = 16 * 1024;

std::string ErrnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }
}  // namespace

// ---- OxStringDevice

size_t OxStringDevice::Read(void* buffer, size_t n) {
  size_t count = std::min(n, data_.size() - readPos_);
  std::memcpy(buffer, data_.data() + readPos_, count);
  readPos_ += count;
  return count;
}

void OxStringDevice::Write(const void* buffer, size_t n) { data_.append(static_cast<const char*>(buffer), n); }

// ---- OxFdDevice

OxFdDevice::~OxFdDevice() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

size_t OxFdDevice::Read(void* buffer, size_t n) {
  if (fd_ < 0) throw OxStreamException("read on a closed descriptor", EBADF);
  for (;;) {
    ssize_t r = isSocket_ ? ::recv(fd_, buffer, n, 0) : ::read(fd_, buffer, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    // A reset or unconnected socket counts as the end of the data, like an orderly close.
    if (errno == ECONNRESET || errno == ENOTCONN) return 0;
    throw OxStreamException(ErrnoText("read failed", errno), static_cast<uint32_t>(errno));
  }
}

void OxFdDevice::Write(const void* buffer, size_t n) {
  if (fd_ < 0) throw OxStreamException("write on a closed descriptor", EBADF);
  const char* p = static_cast<const char*>(buffer);
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error code; the default SIGPIPE would end the
    // process. Either call may accept only part of the data, so the loop continues with the rest.
    ssize_t r = isSocket_ ? ::send(fd_, p, n, MSG_NOSIGNAL) : ::write(fd_, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OxStreamException(ErrnoText("write failed", errno), static_cast<uint32_t>(errno));
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

void OxFdDevice::Flush() {
  // EINVAL is what fsync reports for descriptors that cannot be synced, such as pipes, so it is no
  // failure here.
  if (!isSocket_ && fd_ >= 0 && ::fsync(fd_) != 0 && errno != EINVAL) {
    throw OxStreamException(ErrnoText("fsync failed", errno), static_cast<uint32_t>(errno));
  }
}

// ---- OxBStream

void OxBStream::WriteUInt16(uint16_t v) {
  // The high byte goes first whatever the host's order: 0x1234 becomes 0x12, 0x34.
  char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  WriteBytes(b, 2);
}

void OxBStream::WriteUInt32(uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  WriteBytes(b, 4);
}

void OxBStream::WriteWString(std::u16string_view s) {
  for (char16_t c : s) WriteUInt16(static_cast<uint16_t>(c));
}

void OxBStream::WriteBytes(const void* data, size_t n) {
  out_.append(static_cast<const char*>(data), n);
  // Checked after appending, so a large block goes out in one write together with what was
  // waiting.
  if (out_.size() >= kWriteBufferLimit) {
    device_->Write(out_.data(), out_.size());
    out_.clear();
  }
}

void OxBStream::FillAtLeast(size_t n) {
  // Drop what was consumed, so the buffer never holds more than one fill's worth
  // whatever the pattern of the peer's writes.
  if (inPos_ > 0) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
  char chunk[kFillChunk];
  while (in_.size() - inPos_ < n) {
    // With 10 bytes missing, a readAhead_ of 4096 asks for 4096 and one of 0 asks for 10. Larger
    // needs are capped at the 16 KiB chunk and take more rounds.
    size_t missing = n - (in_.size() - inPos_);
    // Without read-ahead only the missing bytes are asked for, so the device (a socket
    // someone also polls) keeps everything not yet consumed.
    size_t ask = std::min(std::max(missing, readAhead_), sizeof chunk);
    size_t r = device_->Read(chunk, ask);
    if (r == 0) throw OxStreamException("unexpected end of stream");
    in_.append(chunk, r);
  }
}

void OxBStream::ReadExact(void* buffer, size_t n) {
  char* p = static_cast<char*>(buffer);
  while (n > 0) {
    // Keeps in_ small for large reads: 150000 bytes are taken as 65536, 65536 and 18928.
    size_t step = std::min(n, kReadChunk);
    FillAtLeast(step);
    std::memcpy(p, in_.data() + inPos_, step);
    inPos_ += step;
    p += step;
    n -= step;
  }
}

size_t OxBStream::ReadSome(void* buffer, size_t n) {
  if (n == 0) return 0;
  // Buffered bytes are returned alone, even if fewer than n, so the call does not block while it
  // has something to give.
  if (inPos_ < in_.size()) {
    size_t count = std::min(n, in_.size() - inPos_);
    std::memcpy(buffer, in_.data() + inPos_, count);
    inPos_ += count;
    return count;
  }
  return device_->Read(buffer, n);
}

std::string_view OxBStream::PeekAtLeast(size_t n) {
  // Consumes nothing, and the view may be longer than n. It points into in_, so the next read that
  // refills the buffer invalidates it.
  if (Buffered() < n) FillAtLeast(n);
  return std::string_view(in_.data() + inPos_, in_.size() - inPos_);
}

uint16_t OxBStream::ReadUInt16() {
  unsigned char b[2];
  ReadExact(b, 2);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t OxBStream::ReadUInt32() {
  unsigned char b[4];
  ReadExact(b, 4);
  // Widened before shifting, because a byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

std::u16string OxBStream::ReadWString(size_t units) {
  // Read straight into the result, a chunk at a time so a huge count from a peer
  // costs nothing until the bytes are there, then turn each big-endian pair around.
  std::u16string out;
  while (out.size() < units) {
    const size_t base = out.size();
    // Counted in units of two bytes, hence half the chunk size.
    const size_t step = std::min(units - base, kReadChunk / 2);
    out.resize(base + step);
    ReadExact(out.data() + base, step * 2);
    for (size_t i = base; i < base + step; ++i) {
      const auto* b = reinterpret_cast<const unsigned char*>(&out[i]);
      // Both bytes are read before the unit is overwritten, so this works in place on any host:
      // 0x00, 0x41 becomes u'A'.
      out[i] = static_cast<char16_t>((b[0] << 8) | b[1]);
    }
  }
  return out;
}

std::string OxBStream::ReadBytes(size_t n) {
  // Grows with the data that actually arrives, so a huge n from a peer costs nothing
  // until the bytes are there.
  std::string out;
  while (out.size() < n) {
    size_t step = std::min(n - out.size(), kReadChunk);
    size_t base = out.size();
    out.resize(base + step);
    ReadExact(out.data() + base, step);
  }
  return out;
}

void OxBStream::Flush() {
  if (!out_.empty()) {
    std::string pending;
    // Empties out_ before the write, so data whose write threw is not sent again by a later flush.
    pending.swap(out_);
    device_->Write(pending.data(), pending.size());
  }
  device_->Flush();
}

// Discards unsent output and unread input without touching the device.
void OxBStream::Reset() {
  out_.clear();
  in_.clear();
  inPos_ = 0;
}
