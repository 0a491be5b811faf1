#pragma once
// Message bodies and messages of the comm framework.
//
// OxCommStream is a byte buffer with a read position. Insertion appends; extraction
// consumes and throws OxCommException (OxCommCode::kProtocolError) when the data is
// short or a length field exceeds what is left, so a hostile body can never make it
// read out of bounds or allocate more than the body holds. Encodings (big-endian):
//   32-bit integers: 4 bytes; 16-bit: 2 bytes;
//   narrow strings and data: 32-bit byte count, then the bytes;
//   wide strings: 32-bit count of UTF-16 code units, then 2 bytes per unit.
//
// A frame on the wire is a 32-bit length (at most kMaxFrameBytes) followed by that
// many bytes: the message header (magic, id, type, from and to addresses) and the body.
// Not thread-safe: one thread at a time per object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comm/OxCommException.h"
#include "platform/foundation/OxString.h"

class OxCommStream {
 public:
  OxCommStream() = default;
  explicit OxCommStream(std::string bytes) : data_(std::move(bytes)) {}

  OxCommStream& operator<<(uint32_t v);
  OxCommStream& operator<<(int32_t v) { return *this << static_cast<uint32_t>(v); }
  OxCommStream& operator<<(uint16_t v);
  OxCommStream& operator<<(bool v) { return *this << static_cast<uint32_t>(v ? 1 : 0); }
  OxCommStream& operator<<(std::string_view narrow);
  OxCommStream& operator<<(const std::string& narrow) { return *this << std::string_view(narrow); }
  OxCommStream& operator<<(const char* narrow) { return *this << std::string_view(narrow); }
  OxCommStream& operator<<(std::u16string_view wide);
  OxCommStream& operator<<(const std::u16string& wide) { return *this << std::u16string_view(wide); }
  OxCommStream& operator<<(const OxWString& wide) { return *this << std::u16string_view(wide); }
  void WriteData(const void* data, size_t n);

  OxCommStream& operator>>(uint32_t& v);
  OxCommStream& operator>>(int32_t& v);
  OxCommStream& operator>>(uint16_t& v);
  OxCommStream& operator>>(bool& v);
  OxCommStream& operator>>(std::string& narrow);
  OxCommStream& operator>>(std::u16string& wide);
  OxCommStream& operator>>(OxWString& wide);
  std::string ReadData();
  // A count for a following list, refused when the rest of the body could not hold
  // `count` items of at least `minItemBytes` each.
  uint32_t ReadCount(size_t minItemBytes);

  // Bounds every string and data field that later extractions read (bytes on the
  // wire: UTF-16 code units count 2); a longer one throws OxCommException with
  // kBadArgument. Unbounded by default; kept by copies.
  void SetMaxFieldBytes(size_t n) { maxFieldBytes_ = n; }

  // Total bytes held; bytes not yet extracted.
  size_t GetSize() const { return data_.size(); }
  size_t Remaining() const { return data_.size() - pos_; }
  const std::string& GetData() const { return data_; }
  void Rewind() { pos_ = 0; }
  void Clear() { data_.clear(); pos_ = 0; }

 private:
  void Need(size_t n) const;
  void CheckField(size_t bytes) const;
  std::string data_;
  size_t pos_ = 0;
  size_t maxFieldBytes_ = static_cast<size_t>(-1);
};

// Where a message comes from or goes to: a framework instance (IPv4 host-order address
// and port) and, for requests, the service name of the stub.
struct OxObjectAddress {
  uint32_t ip = 0;
  uint16_t port = 0;
  std::string service;
  bool operator==(const OxObjectAddress&) const = default;
};

enum class OxMessageType : uint32_t {
  kCall = 1,                // method name, arguments
  kVersion = 2,             // -> result, version
  kReload = 3,              // -> result
  kRegisterCallback = 4,    // subscription id, path -> result
  kDeregisterCallback = 5,  // subscription id -> result
  kResponse = 6,            // answer to a request, same id; the body is the service's
  kNotify = 7,              // subscription id, registered path, changed path, status
  kLookup = 8,              // service name -> result, host, port, version
  kRegisterStub = 9,        // service name, host, port, version -> result
  kDeregisterStub = 10,     // service name, port -> result
  kError = 11,              // transport-level answer: framework code
  kHello = 12,              // first message of a client connection -> result
};
bool IsKnownMessageType(uint32_t type);

class OxMessage {
 public:
  static constexpr uint32_t kMagic = 0x4F584D31;  // "OXM1"
  static constexpr size_t kMaxFrameBytes = 16u << 20;

  uint32_t id = 0;
  uint32_t type = 0;
  OxObjectAddress from;
  OxObjectAddress to;
  OxCommStream body;

  // The frame: 32-bit length, header, body.
  std::string ToFrame() const;
  // Parses the bytes after the length field. Throws OxCommException (kProtocolError)
  // on a bad magic, short header or service names longer than 256 bytes.
  static OxMessage FromFrameBody(std::string bytes);
  // A response to `request`: same id, addressed back to its sender.
  static OxMessage ResponseTo(const OxMessage& request, OxMessageType type = OxMessageType::kResponse);
};
