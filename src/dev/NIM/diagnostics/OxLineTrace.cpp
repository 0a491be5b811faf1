/*
 * Keeps a byte buffer of timestamped records, each a fixed little-endian header followed by its
 * payload. A write stamps a header and appends under writerLock_; when space runs out, the mode
 * decides whether tracing stops, a full block goes to a stream reader, or the oldest records are
 * evicted. Positions are start_ plus an offset, wrapped at capacity_, so one set of copy helpers
 * serves all three modes. Changing the size or mode, or resetting, is refused while running, so
 * callers stop first.
 */
#include "dev/NIM/diagnostics/OxLineTrace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "dev/NIM/diagnostics/OxTraceLoggerBridge.h"
#include "platform/foundation/OxClock.h"

namespace {

void PutLE16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void PutLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint16_t GetLE16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened to uint32_t before shifting, because a top byte of 0x80 or more shifted by
// 24 would not fit in a signed int.
uint32_t GetLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

size_t ClampCapacity(size_t capacity) {
  return std::clamp(capacity, OxLineTrace::kMinimumCapacity, OxLineTrace::kMaximumCapacity);
}

// SetMode stores only values that pass here; Write's switch treats whatever is neither linear nor
// streaming as circular.
bool IsKnownMode(int mode) {
  return mode == kOxTraceLinear || mode == kOxTraceStreaming || mode == kOxTraceCircular;
}

}  // namespace

// Byte-wise encoding fixes the layout whatever the host's endianness or struct padding. Bytes 10
// and 11 are written as zero and Decode skips them. A negative zone survives the unsigned cast:
// -300 is stored as 0xFED4 and Decode's int16_t cast restores -300.
void OxTraceRecordHeader::Encode(unsigned char* out) const {
  PutLE32(out, seconds);
  PutLE16(out + 4, millis);
  PutLE16(out + 6, static_cast<uint16_t>(timezoneMinutes));
  PutLE16(out + 8, dstFlag);
  PutLE16(out + 10, 0);
  PutLE32(out + 12, length);
}

OxTraceRecordHeader OxTraceRecordHeader::Decode(const unsigned char* in) {
  OxTraceRecordHeader h;
  h.seconds = GetLE32(in);
  h.millis = GetLE16(in + 4);
  h.timezoneMinutes = static_cast<int16_t>(GetLE16(in + 6));
  h.dstFlag = GetLE16(in + 8);
  h.length = GetLE32(in + 12);
  return h;
}

OxLineTrace::OxLineTrace(size_t capacity) : capacity_(ClampCapacity(capacity)) {
  buffers_[0].resize(capacity_);
}

OxLineTrace::~OxLineTrace() { OxTraceLoggerBridge::Release(logger_); }

void OxLineTrace::Start() { running_.store(true); }

void OxLineTrace::Stop() {
  // Cleared before taking the lock: a Write already holding it finishes first, and a later one
  // fails its second running check, so saved_ matches the final used_.
  running_.store(false);
  std::lock_guard<std::mutex> g(writerLock_);
  saved_ = used_;
}

bool OxLineTrace::IsRunning() const { return running_.load(); }

int OxLineTrace::WriteText(std::string_view text, int option) {
  return Write(text.data(), text.size(), option);
}

void OxLineTrace::Flush() { WakeStreamReader(); }

int OxLineTrace::Printf(const char* format, ...) {
  if (!IsRunning()) return kOxTraceNotRunning;
  char text[kPrintfLimit];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n < 0) return kOxTraceEmptyData;
  // vsnprintf returns the length the full text would have had, so longer output is cut to what
  // fits, without the terminating zero.
  size_t length = std::min(static_cast<size_t>(n), sizeof(text) - 1);
  return Write(text, length);
}

// Unlike Stop, this takes no lock and leaves saved_ alone, so a Write already past its checks may
// still complete.
void OxLineTrace::Halt() { running_.store(false); }

int OxLineTrace::Write(const void* data, size_t length, int /*option*/) {
  if (!IsRunning()) return kOxTraceNotRunning;
  if (length == 0) return kOxTraceEmptyData;
  // Testing length alone first keeps the sum from wrapping around for huge values. A record must
  // be strictly smaller than the capacity, which also guarantees that eviction or a buffer switch
  // makes enough room.
  if (length >= capacity_.load() || OxTraceRecordHeader::kSize + length >= capacity_.load()) {
    return kOxTraceTooLarge;
  }

  // Forwarding happens before writerLock_ is taken, so the logger can receive a record that the
  // buffer then drops or refuses.
  if (oxlm::diag::OxLogger* logger = GetAttachedLogger()) {
    OxTraceLoggerBridge::LogRecord(logger, data, length);
  }

  std::lock_guard<std::mutex> g(writerLock_);
  // The capacity may have changed since the check above only while stopped; re-check.
  if (!IsRunning()) return kOxTraceNotRunning;
  const size_t recordSize = OxTraceRecordHeader::kSize + length;
  const size_t capacity = capacity_.load();
  if (recordSize >= capacity) return kOxTraceTooLarge;
  OxTraceRecordHeader header;
  MakeHeader(header, static_cast<uint32_t>(length));
  unsigned char headerBytes[OxTraceRecordHeader::kSize];
  header.Encode(headerBytes);

  switch (mode_.load()) {
    case kOxTraceLinear:
      // The first record that does not fit ends the trace, so later, shorter records are not
      // stored after a gap.
      if (used_ + recordSize > capacity) {
        running_.store(false);
        saved_ = used_;
        return kOxTraceNotRunning;
      }
      break;
    case kOxTraceStreaming:
      if (used_ + recordSize > capacity) {
        // The reader has not yet taken the previous block, so switching would overwrite it; the
        // new record is dropped and counted instead.
        if (handedOver_ != 0) {
          dropped_.fetch_add(1);
          return kOxTraceDropped;
        }
        handedOver_ = used_;
        active_ ^= 1;
        used_ = 0;
        start_ = 0;
        streamSleeper_.Wakeup();
      }
      break;
    default:  // circular
      while (capacity - used_ < recordSize) DropOldestRecord();
      break;
  }
  PlaceRecord(headerBytes, data, length);
  generation_.fetch_add(1);
  return kOxTraceWritten;
}

// One subtraction is enough because callers pass positions below twice the capacity: with capacity
// 1000, 1200 becomes 200.
size_t OxLineTrace::Wrap(size_t pos) const {
  const size_t capacity = capacity_.load(std::memory_order_relaxed);
  return pos >= capacity ? pos - capacity : pos;
}

void OxLineTrace::PlaceRecord(const unsigned char* header, const void* data, size_t length) {
  size_t end = Wrap(start_ + used_);
  CopyIn(end, header, OxTraceRecordHeader::kSize);
  CopyIn(Wrap(end + OxTraceRecordHeader::kSize), data, length);
  used_ += OxTraceRecordHeader::kSize + length;
}

// Needs pos below capacity and n no larger than capacity. With capacity 1000, 16 bytes at 990 put
// 10 at the end and 6 at the front.
void OxLineTrace::CopyIn(size_t pos, const void* src, size_t n) {
  unsigned char* buf = buffers_[active_].data();
  const auto* s = static_cast<const unsigned char*>(src);
  size_t first = std::min(n, capacity_.load(std::memory_order_relaxed) - pos);
  std::memcpy(buf + pos, s, first);
  if (first < n) std::memcpy(buf, s + first, n - first);
}

void OxLineTrace::CopyOut(size_t pos, void* dst, size_t n) const {
  const unsigned char* buf = buffers_[active_].data();
  auto* d = static_cast<unsigned char*>(dst);
  size_t first = std::min(n, capacity_.load(std::memory_order_relaxed) - pos);
  std::memcpy(d, buf + pos, first);
  if (first < n) std::memcpy(d + first, buf, n - first);
}

// Start_ must always sit on a record header, since the length read there is the only way to find
// the next record. A remainder too short for a header empties the buffer.
size_t OxLineTrace::DropOldestRecord() {
  if (used_ < OxTraceRecordHeader::kSize) {
    used_ = 0;
    start_ = 0;
    return 0;
  }
  unsigned char headerBytes[OxTraceRecordHeader::kSize];
  CopyOut(start_, headerBytes, sizeof(headerBytes));
  size_t recordSize = OxTraceRecordHeader::kSize + OxTraceRecordHeader::Decode(headerBytes).length;
  recordSize = std::min(recordSize, used_);
  start_ = Wrap(start_ + recordSize);
  used_ -= recordSize;
  if (used_ == 0) start_ = 0;
  return recordSize;
}

// Copies whole records, oldest first, stopping before one that would overrun dst. Nothing is
// consumed, so repeated calls return the same data until the buffer changes. The caller must hold
// writerLock_.
size_t OxLineTrace::CopyRecordsOut(unsigned char* dst, size_t size) const {
  size_t copied = 0;
  size_t offset = 0;
  while (used_ - offset >= OxTraceRecordHeader::kSize) {
    size_t pos = Wrap(start_ + offset);
    unsigned char headerBytes[OxTraceRecordHeader::kSize];
    CopyOut(pos, headerBytes, sizeof(headerBytes));
    size_t recordSize = OxTraceRecordHeader::kSize + OxTraceRecordHeader::Decode(headerBytes).length;
    if (recordSize > used_ - offset || copied + recordSize > size) break;
    CopyOut(pos, dst + copied, recordSize);
    copied += recordSize;
    offset += recordSize;
  }
  return copied;
}

size_t OxLineTrace::Read(void* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  std::lock_guard<std::mutex> g(writerLock_);
  return CopyRecordsOut(static_cast<unsigned char*>(buffer), size);
}

int OxLineTrace::Reset() {
  if (IsRunning()) return kOxTraceRunning;
  std::lock_guard<std::mutex> g(writerLock_);
  start_ = used_ = saved_ = handedOver_ = 0;
  active_ = 0;
  generation_.fetch_add(1);
  return kOxTraceResized;
}

int OxLineTrace::Resize(size_t size) {
  if (IsRunning()) return kOxTraceRunning;
  if (size < kMinimumCapacity) return kOxTraceSizeTooSmall;
  if (size > kMaximumCapacity) return kOxTraceSizeTooLarge;
  std::vector<unsigned char> first, second;
  // Allocating before any member changes means a failure leaves the existing trace intact. After
  // the swap these locals hold the old storage, released once the lock is gone.
  try {
    first.resize(size);
    if (mode_.load() == kOxTraceStreaming) second.resize(size);
  } catch (const std::bad_alloc&) {
    return kOxTraceSizeTooLarge;
  }
  std::lock_guard<std::mutex> g(writerLock_);
  buffers_[0].swap(first);
  buffers_[1].swap(second);
  capacity_ = size;
  start_ = used_ = saved_ = handedOver_ = 0;
  active_ = 0;
  generation_.fetch_add(1);
  return kOxTraceResized;
}

size_t OxLineTrace::GetUsedSize() const {
  std::lock_guard<std::mutex> g(writerLock_);
  return used_;
}

size_t OxLineTrace::GetCapacity() const { return capacity_.load(); }

size_t OxLineTrace::GetSavedSize() const {
  std::lock_guard<std::mutex> g(writerLock_);
  return saved_;
}

bool OxLineTrace::SetMode(int mode) {
  if (IsRunning() || !IsKnownMode(mode)) return false;
  std::lock_guard<std::mutex> g(writerLock_);
  // The spare buffer may be empty, as after construction or a Resize outside streaming mode, so it
  // is sized here before streaming can switch to it.
  if (mode == kOxTraceStreaming && buffers_[active_ ^ 1].size() != capacity_) {
    try {
      buffers_[active_ ^ 1].assign(capacity_, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // Linear and streaming writing start at offset 0: unwrap a circular buffer.
  if (start_ != 0) {
    auto& buf = buffers_[active_];
    std::rotate(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start_), buf.end());
    start_ = 0;
  }
  mode_.store(mode);
  return true;
}

int OxLineTrace::GetMode() const { return mode_.load(); }

oxlm::diag::OxLogger* OxLineTrace::AttachLogger(const std::string& name) {
  std::lock_guard<std::mutex> g(loggerLock_);
  // The first successful name wins: later calls return the existing logger whatever name they
  // pass, and an empty name creates nothing.
  if (logger_ == nullptr && !name.empty()) logger_ = OxTraceLoggerBridge::Create(name);
  return logger_;
}

oxlm::diag::OxLogger* OxLineTrace::GetAttachedLogger() const {
  std::lock_guard<std::mutex> g(loggerLock_);
  return logger_;
}

// Makes at most two passes with one sleep between them, so an early wake-up without data can
// return false before waitMillis has elapsed.
bool OxLineTrace::TakeStreamBlock(std::string& out, int64_t waitMillis, bool takePartial) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard<std::mutex> g(writerLock_);
      if (handedOver_ != 0) {
        // A handed-over block begins at offset 0 and never wraps, so a plain copy suffices.
        // Clearing handedOver_ lets the writer switch buffers again.
        const auto& full = buffers_[active_ ^ 1];
        out.assign(reinterpret_cast<const char*>(full.data()), handedOver_);
        handedOver_ = 0;
        return true;
      }
      // Checked only after the full block, which holds older records, so the output stays in time
      // order.
      if (takePartial && used_ != 0) {
        out.resize(used_);
        size_t n = CopyRecordsOut(reinterpret_cast<unsigned char*>(out.data()), used_);
        out.resize(n);
        start_ = used_ = 0;
        return n != 0;
      }
    }
    if (attempt == 0 && waitMillis > 0) {
      streamSleeper_.Sleep(waitMillis);
    } else {
      break;
    }
  }
  return false;
}

void OxLineTrace::WakeStreamReader() { streamSleeper_.Wakeup(); }

void OxLineTrace::MakeHeader(OxTraceRecordHeader& header, uint32_t length) {
  int64_t now = OxClock::NowMillis();
  header.seconds = static_cast<uint32_t>(now / 1000);
  header.millis = static_cast<uint16_t>(now % 1000);
  // Time-zone fields as minutes west of UTC (standard time) and a daylight flag;
  // looked up once per second.
  if (header.seconds != zoneSecond_) {
    time_t t = static_cast<time_t>(header.seconds);
    struct tm local {};
    localtime_r(&t, &local);
    // Removing the daylight hour keeps the zone value constant all year: at UTC-5, offsets of
    // -18000 in winter and -14400 in summer both give 300, and only the flag differs.
    long standardOffset = local.tm_gmtoff - (local.tm_isdst > 0 ? 3600 : 0);
    zoneMinutesWest_ = static_cast<int16_t>(-standardOffset / 60);
    zoneDst_ = local.tm_isdst > 0 ? 1 : 0;
    zoneSecond_ = header.seconds;
  }
  header.timezoneMinutes = zoneMinutesWest_;
  header.dstFlag = zoneDst_;
  header.length = length;
}
