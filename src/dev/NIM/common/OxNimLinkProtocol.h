#pragma once
// The agent link's wire format: constants, message writers and readers, the service's
// side of the hand-shake and both sides of the full-map transfer.
//
// One connection carries, in order: the version ("2\r\n" from the service, "OK\r\n"
// back), the agent's workstation-polling status, the password (16-bit length in
// UTF-16 code units, then the code units) and its answer, the full map in
// acknowledged batches of 50, then incremental records (agent to service) and
// workstation-polling requests (service to agent) for the rest of its life. Integers
// are big-endian; addresses are host-order keys (10.1.2.3 is 0A 01 02 03 on the wire).
//
// Every function works on a caller's OxBStream and leaves flushing to the points the
// comments name. Writers and readers throw the stream's OxStreamException on a broken
// stream unless they say otherwise. Nothing a peer sends sizes an allocation: counts
// are checked and entries are read one by one. Not thread-safe per stream.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dev/NIM/common/OxNimUserEntry.h"
#include "platform/foundation/OxBStream.h"

class OxNimUserMap;

namespace OxNimLink {

inline constexpr std::string_view kVersion = "2\r\n";
inline constexpr std::string_view kVersionAccepted = "OK\r\n";
inline constexpr std::string_view kAck = "ACK:";

inline constexpr uint32_t AUTH_OK = 0x2000;
inline constexpr uint32_t AUTH_FAILED = 0x2001;
inline constexpr uint32_t WKS_POLLING_ON = 0x2002;
inline constexpr uint32_t WKS_POLLING_OFF = 0x2003;
inline constexpr uint32_t WKS_POLL_REQUEST = 0x2004;

inline constexpr uint16_t RECORD_REMOVE = 1;
inline constexpr uint16_t RECORD_ADD = 2;

inline constexpr uint32_t kBatchSize = 50;
// Both ends of a full transfer poll their socket this long before a read blocks: an
// answer to a batch usually comes back sooner than a sleeping thread wakes up.
inline constexpr int64_t kTransferReadSpinMicros = 50;
// The acknowledgement a reader sends when it cannot read the transfer.
inline constexpr int32_t kAckFailure = -1;
// Size of one workstation-polling request on the wire.
inline constexpr size_t kPollRequestSize = 8;

// ---- small messages

// "ACK:" and the 32-bit value (not flushed).
inline void WriteAck(OxBStream& stream, int32_t value) {
  stream.WriteBytes(kAck);
  stream.WriteInt32(value);
}
// Reads the 8 bytes of an acknowledgement at once (one read in the common case, and
// never a byte beyond them); true with the value when they begin with "ACK:", false
// (value untouched) for any other text.
inline bool ReadAck(OxBStream& stream, int32_t& value) {
  const std::string bytes = stream.ReadBytes(kAck.size() + 4);
  if (std::string_view(bytes).substr(0, kAck.size()) != kAck) return false;
  auto byte = [&bytes](size_t i) { return uint32_t{static_cast<unsigned char>(bytes[kAck.size() + i])}; };
  value = static_cast<int32_t>((byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3));
  return true;
}
// True when an acknowledgement arrived and is not kAckFailure.
inline bool ReadGoodAck(OxBStream& stream) {
  int32_t value = 0;
  return ReadAck(stream, value) && value != kAckFailure;
}

// 16-bit length and the code units (a text over 65535 units is cut there).
void WritePassword(OxBStream& stream, std::u16string_view text);

// Incremental records (not flushed). WriteAddRecord returns false, writing nothing,
// when the entry has no binary form (a user over 65535 code units).
bool WriteAddRecord(OxBStream& stream, uint32_t address, const OxNimUserEntry& entry);
void WriteRemoveRecord(OxBStream& stream, uint32_t address, uint16_t type);

// Workstation-polling request: opcode and address (not flushed).
void WritePollRequest(OxBStream& stream, uint32_t address);
struct PollRequest {
  uint32_t opcode = 0;
  uint32_t address = 0;
  bool IsRequest() const { return opcode == WKS_POLL_REQUEST; }
};
PollRequest DecodePollRequest(const unsigned char (&bytes)[kPollRequestSize]);

// One incremental record as the service reads it.
struct Record {
  enum class Kind { Add, Remove, Other, BadEntry };
  Kind kind = Kind::Other;
  uint16_t opcode = 0;
  uint32_t address = 0;
  OxNimUserEntry entry;  // Add
  uint16_t type = 0;     // Remove
};
// Reads the opcode and, for RECORD_ADD and RECORD_REMOVE, the address and body. Any
// other opcode reads nothing more (Kind::Other). An entry that cannot be read gives
// Kind::BadEntry (the stream is then broken). Throws when the opcode, address or type
// cannot be read.
Record ReadRecord(OxBStream& stream);
// Applies a record to the map as a live change; Other and BadEntry change nothing.
void ApplyRecord(OxNimUserMap& map, const Record& record);

// ---- hand-shake, service side

enum class HandShakeResult { Ok, VersionMismatch, AuthFailed, BadAnswer };
// Sends the version, reads "OK\r\n" and the status (WKS_POLLING_ON sets
// `pollingFlag`, WKS_POLLING_OFF clears it, other values leave it), sends the
// password text and reads the answer: Ok for AUTH_OK, AuthFailed for AUTH_FAILED, and
// BadAnswer (a protocol error, not a refused password) for anything else. Throws on a
// broken stream.
HandShakeResult ClientHandShake(OxBStream& stream, std::u16string_view passwordText,
                                std::atomic<bool>& pollingFlag);

// ---- full-map transfer: OxNimUserMap::WriteUserDataToNetwork (agent side) and
// OxNimUserMap::ReadUserDataFromNetwork (service side).

}  // namespace OxNimLink
