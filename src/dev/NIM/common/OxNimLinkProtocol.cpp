/*
 * Builds and parses the small messages of the agent link on a caller's stream and runs the
 * service's half of the hand-shake. Records read from the agent go from ReadRecord to ApplyRecord,
 * which turns them into map changes. Entry bodies are left to OxNimUserMap, so records and map
 * share one binary form.
 */
#include "dev/NIM/common/OxNimLinkProtocol.h"

#include <algorithm>
#include <utility>

#include "dev/NIM/common/OxNimUserMap.h"

namespace OxNimLink {

namespace {
constexpr size_t kMaxTextUnits = 0xFFFF;
}  // namespace

void WritePassword(OxBStream& stream, std::u16string_view text) {
  // The length and the units below both come from the shortened text, so they agree. A text of
  // 70,000 units goes out as 65,535.
  text = text.substr(0, std::min(text.size(), kMaxTextUnits));
  stream.WriteUInt16(static_cast<uint16_t>(text.size()));
  stream.WriteWString(text);
}

bool WriteAddRecord(OxBStream& stream, uint32_t address, const OxNimUserEntry& entry) {
  // Checked before the opcode goes out, since a half-written record would put the reader out of
  // step.
  if (entry.user.size() > kMaxTextUnits) return false;
  stream.WriteUInt16(RECORD_ADD);
  stream.WriteUInt32(address);
  return OxNimUserMap::WriteEntry(stream, entry);
}

void WriteRemoveRecord(OxBStream& stream, uint32_t address, uint16_t type) {
  stream.WriteUInt16(RECORD_REMOVE);
  stream.WriteUInt32(address);
  stream.WriteUInt16(type);
}

void WritePollRequest(OxBStream& stream, uint32_t address) {
  stream.WriteUInt32(WKS_POLL_REQUEST);
  stream.WriteUInt32(address);
}

PollRequest DecodePollRequest(const unsigned char (&b)[kPollRequestSize]) {
  auto word = [&b](size_t i) {
    // Each byte is widened before its shift, so a high first byte cannot overflow a signed int.
    // Bytes 00 00 20 04 give 0x2004.
    return (uint32_t{b[i]} << 24) | (uint32_t{b[i + 1]} << 16) | (uint32_t{b[i + 2]} << 8) | uint32_t{b[i + 3]};
  };
  return PollRequest{word(0), word(4)};
}

Record ReadRecord(OxBStream& stream) {
  Record record;
  record.opcode = stream.ReadUInt16();
  if (record.opcode == RECORD_ADD) {
    record.address = stream.ReadUInt32();
    record.kind = OxNimUserMap::ReadEntry(stream, record.entry) ? Record::Kind::Add : Record::Kind::BadEntry;
  } else if (record.opcode == RECORD_REMOVE) {
    record.address = stream.ReadUInt32();
    record.type = stream.ReadUInt16();
    record.kind = Record::Kind::Remove;
  }
  return record;
}

void ApplyRecord(OxNimUserMap& map, const Record& record) {
  switch (record.kind) {
    case Record::Kind::Add:
      map.InsertEntry(record.address, record.entry, true);
      break;
    case Record::Kind::Remove:
      map.RemoveEntry(record.address, static_cast<OxNimAgentType>(record.type), true);
      break;
    default:
      break;
  }
}

HandShakeResult ClientHandShake(OxBStream& stream, std::u16string_view passwordText,
                                std::atomic<bool>& pollingFlag) {
  stream.WriteBytes(kVersion);
  // The agent answers only what it has received, so without this flush both ends could wait
  // forever.
  stream.Flush();
  if (stream.ReadBytes(kVersionAccepted.size()) != kVersionAccepted) return HandShakeResult::VersionMismatch;
  uint32_t status = stream.ReadUInt32();
  // The flag changes before the password is judged, so a refused hand-shake still leaves the new
  // value.
  if (status == WKS_POLLING_ON) pollingFlag = true;
  if (status == WKS_POLLING_OFF) pollingFlag = false;
  WritePassword(stream, passwordText);
  stream.Flush();
  const uint32_t answer = stream.ReadUInt32();
  if (answer == AUTH_OK) return HandShakeResult::Ok;
  return answer == AUTH_FAILED ? HandShakeResult::AuthFailed : HandShakeResult::BadAnswer;
}

}  // namespace OxNimLink
