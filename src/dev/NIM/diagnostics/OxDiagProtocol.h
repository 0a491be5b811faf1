#pragma once
// The diagnostic port's datagrams.
//
// Request (32-bit numbers, most significant byte first):
//   0 command, 4 request id, 8 argument, 12 TCP port, 16 IPv4 address,
//   20 name length n, 24 name (n bytes), 24+n path length m, 28+n path (m bytes).
// Reply: reply code, request id, status, value; the list replies append, per name,
// its length and its bytes, as many as fit in kListBytes.
// A message sent to a TCP peer is its length (32-bit, most significant byte first)
// followed by the bytes.
//
// Parsing checks every length against the datagram: a request shorter than 24 bytes or
// whose name runs past its end is refused; a path whose length field or bytes run past
// the end is marked invalid. Names longer than kMaxName - 1 bytes are cut, paths longer
// than kMaxPath - 1 bytes are cut; a zero byte ends a name or path.
// Pure functions; thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace OxDiagProtocol {

enum Command : int32_t {
  kTraceOnOff = 0,
  kTraceQuery = 2,
  kSetMode = 4,
  kGetMode = 6,
  kResize = 8,
  kGetSize = 10,
  kSendRaw = 12,
  kWriteRaw = 14,
  kSendDecoded = 16,
  kWriteDecoded = 18,
  kListTraces = 20,
  kDecodeFile = 21,
  kFirstPrintSelfCommand = 23,
  kSendPrintSelf = 23,
  kWritePrintSelf = 25,
  kListObjects = 27,
};

// Reply codes that are not "command + 1".
constexpr int32_t kReplyUnknownName = -1;
constexpr int32_t kReplyUnknownCommand = 9999;
constexpr int32_t kReplyListTraces = 20;
constexpr int32_t kReplyDecodeFile = 22;
constexpr int32_t kReplyListObjects = 27;

// Statuses.
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusFailed = 1;
constexpr int32_t kStatusUnknownTrace = 2;
constexpr int32_t kStatusRunning = 3;
constexpr int32_t kStatusStopped = 4;
constexpr int32_t kStatusLinear = 7;
constexpr int32_t kStatusStreaming = 8;
constexpr int32_t kStatusCircular = 9;
constexpr int32_t kStatusSizeTooSmall = 10;
constexpr int32_t kStatusSizeTooLarge = 11;
constexpr int32_t kStatusUnknownObject = 12;
constexpr int32_t kStatusNoTraceObject = 14;

constexpr size_t kHeaderSize = 24;
constexpr size_t kReplyHeaderSize = 16;
constexpr size_t kMaxDatagram = 5000;
constexpr size_t kMaxName = 80;
constexpr size_t kMaxPath = 1000;
constexpr size_t kListBytes = 1024;

struct Request {
  int32_t command = 0;
  int32_t requestId = 0;
  int32_t argument = 0;
  uint32_t tcpPort = 0;
  uint32_t address = 0;
  std::string name;
  std::string path;
  // False when the path's length field or bytes run past the datagram.
  bool pathValid = false;
};

struct Reply {
  int32_t code = 0;
  int32_t requestId = 0;
  int32_t status = 0;
  int32_t value = 0;
  std::vector<std::string> names;
};

// False (request unchanged) for a refused datagram.
bool ParseRequest(const void* data, size_t size, Request& out);
// The datagram for `request` (name and path written as given; the path fields only
// when `withPath`).
std::string EncodeRequest(const Request& request, bool withPath);
// Appends names while the list part stays within kListBytes.
std::string EncodeReply(const Reply& reply);
// False for a datagram shorter than a reply; list names are read while whole.
bool ParseReply(const void* data, size_t size, Reply& out);

void PutUInt32(std::string& out, uint32_t v);
uint32_t GetUInt32(const unsigned char* p);

}  // namespace OxDiagProtocol
