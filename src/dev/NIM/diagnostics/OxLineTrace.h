#pragma once
// Bounded in-memory traces of time-stamped binary records.
//
// A record is a 16-byte little-endian header (seconds since 1970 (32), milliseconds
// (16), time-zone offset in minutes (16, signed), daylight-saving flag (16), two bytes
// of padding, data length (32)) followed by the data. A trace holds records in one
// of three modes:
//   linear (2)    - a record that does not fit stops the trace and is dropped;
//   streaming (3) - two buffers alternate: a full one is handed to the reader
//                   (TakeStreamBlock) and writing goes on in the other;
//   circular (4)  - whole oldest records are dropped until the new one fits.
// A trace is created stopped, in circular mode. Mode and size change only while it
// is stopped.
//
// Thread-safety: any thread may write; writers and readers are serialised by the
// trace's own lock. Start/Stop/Halt/IsRunning use an atomic flag without the lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/OxSync.h"

namespace oxlm::diag {
class OxLogger;
}

// Record header layout.
struct OxTraceRecordHeader {
  uint32_t seconds = 0;
  uint16_t millis = 0;
  int16_t timezoneMinutes = 0;
  uint16_t dstFlag = 0;
  uint32_t length = 0;

  static constexpr size_t kSize = 16;
  // Writes the 16 header bytes (little-endian) to `out`.
  void Encode(unsigned char* out) const;
  // Reads 16 header bytes from `in`.
  static OxTraceRecordHeader Decode(const unsigned char* in);
};

enum OxTraceMode : int {
  kOxTraceLinear = 2,
  kOxTraceStreaming = 3,
  kOxTraceCircular = 4,
};

// Write statuses.
enum OxTraceWriteStatus : int {
  kOxTraceWritten = 0,
  kOxTraceEmptyData = 2,
  kOxTraceTooLarge = 3,
  kOxTraceNotRunning = 8,
  // Streaming only: the reader has not yet taken the full buffer; the record is dropped.
  kOxTraceDropped = 9,
};

// Resize and reset statuses.
enum OxTraceResizeStatus : int {
  kOxTraceResized = 0,
  kOxTraceRunning = 5,
  kOxTraceSizeTooSmall = 6,
  kOxTraceSizeTooLarge = 7,
};

// Base of every trace kind.
class OxTrace {
 public:
  virtual ~OxTrace() = default;
};

class OxLineTrace : public OxTrace {
 public:
  static constexpr size_t kMinimumCapacity = 2048;
  // Largest size Resize accepts (the size may come from the diagnostic port).
  static constexpr size_t kMaximumCapacity = 64u << 20;
  static constexpr size_t kPrintfLimit = 1024;

  // `capacity` is raised to kMinimumCapacity and cut to kMaximumCapacity.
  explicit OxLineTrace(size_t capacity);
  ~OxLineTrace() override;
  OxLineTrace(const OxLineTrace&) = delete;
  OxLineTrace& operator=(const OxLineTrace&) = delete;

  virtual void Start();
  // Stops and remembers the used size as the saved size.
  virtual void Stop();
  virtual bool IsRunning() const;
  // Writes the text's bytes (no terminator).
  virtual int WriteText(std::string_view text, int option = 0);
  // Wakes a streaming reader so that it takes what is there.
  virtual void Flush();
  // Returns an OxTraceWriteStatus.
  virtual int Write(const void* data, size_t length, int option = 0);
  // Formats into at most kPrintfLimit bytes and writes the result.
  virtual int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Stops without touching the saved size.
  virtual void Halt();
  // Copies whole records, oldest first, into `buffer` while they fit; returns the
  // number of bytes copied. In streaming mode copies the current buffer.
  virtual size_t Read(void* buffer, size_t size);
  // Only while stopped: empties both buffers. Returns kOxTraceRunning when running.
  virtual int Reset();
  // Only while stopped: replaces both buffers by empty ones of `size` bytes.
  // Returns an OxTraceResizeStatus; on failure nothing changes.
  virtual int Resize(size_t size);
  virtual size_t GetUsedSize() const;
  virtual size_t GetCapacity() const;
  virtual size_t GetSavedSize() const;
  // Only while stopped and only for the three modes; returns whether it changed.
  virtual bool SetMode(int mode);
  virtual int GetMode() const;
  // The first call with a name creates and keeps a diagnostics logger of that name;
  // later calls return it. Null when the logging library offers none.
  virtual oxlm::diag::OxLogger* AttachLogger(const std::string& name);
  oxlm::diag::OxLogger* GetAttachedLogger() const;

  // Streaming hand-over: waits up to `waitMillis` (OxClock) for a full buffer and
  // moves its bytes into `out`. Returns false when none came. When `takePartial` is
  // set and no full buffer is waiting, takes the records of the current buffer
  // instead (the last block when streaming ends).
  bool TakeStreamBlock(std::string& out, int64_t waitMillis, bool takePartial = false);
  // Wakes a reader blocked in TakeStreamBlock.
  void WakeStreamReader();
  // Records written since construction; lets readers tell whether a snapshot is stale.
  uint64_t GetWriteGeneration() const { return generation_.load(); }
  // Records dropped in streaming mode because the reader had not taken the full buffer.
  uint64_t GetDroppedRecords() const { return dropped_.load(); }

 protected:
  // Fills a header from the current time (OxClock) and the length.
  virtual void MakeHeader(OxTraceRecordHeader& header, uint32_t length);
  // Circular mode: removes the oldest record; returns its size (0 when empty).
  virtual size_t DropOldestRecord();

 private:
  // A position one lap past the end, brought back into the buffer.
  size_t Wrap(size_t pos) const;
  void PlaceRecord(const unsigned char* header, const void* data, size_t length);
  void CopyIn(size_t pos, const void* src, size_t n);
  void CopyOut(size_t pos, void* dst, size_t n) const;
  size_t CopyRecordsOut(unsigned char* dst, size_t size) const;

  mutable std::mutex writerLock_;
  std::vector<unsigned char> buffers_[2];
  int active_ = 0;          // buffer being written
  std::atomic<size_t> capacity_;
  size_t start_ = 0;        // offset of the oldest record (circular)
  size_t used_ = 0;
  size_t saved_ = 0;
  std::atomic<int> mode_{kOxTraceCircular};
  std::atomic<bool> running_{false};
  // Streaming: bytes of the full buffer waiting for the reader (0: none).
  size_t handedOver_ = 0;
  OxSleep streamSleeper_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> dropped_{0};
  uint32_t zoneSecond_ = 0;
  int16_t zoneMinutesWest_ = 0;
  uint16_t zoneDst_ = 0;
  mutable std::mutex loggerLock_;
  oxlm::diag::OxLogger* logger_ = nullptr;
};
