#include "dev/NIM/common/OxNimLinkProtocol.h"

#include <algorithm>
#include <utility>

#include "dev/NIM/common/OxNimUserMap.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"

namespace OxNimLink {

namespace {

constexpr size_t kMaxTextUnits = 0xFFFF;

void AppendU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A line in the map's own trace, written only while it runs. The map's own buffer,
// not whichever map holds the published name, and never a registry pointer that
// another thread may withdraw meanwhile.
void TraceToMap(OxNimUserMap& map, const std::string& line) {
  OxLineTrace& trace = map.GetTrace();
  if (trace.IsRunning()) trace.WriteText(line + "\n");
}

}  // namespace

void WriteAck(OxBStream& stream, int32_t value) {
  stream.WriteBytes(kAck);
  stream.WriteInt32(value);
}

bool ReadAck(OxBStream& stream, int32_t& value) {
  if (stream.ReadBytes(kAck.size()) != kAck) return false;
  value = stream.ReadInt32();
  return true;
}

bool ReadGoodAck(OxBStream& stream) {
  int32_t value = 0;
  return ReadAck(stream, value) && value != kAckFailure;
}

void WritePassword(OxBStream& stream, std::u16string_view text) {
  text = text.substr(0, std::min(text.size(), kMaxTextUnits));
  stream.WriteUInt16(static_cast<uint16_t>(text.size()));
  stream.WriteWString(text);
}

bool WriteAddRecord(OxBStream& stream, uint32_t address, const OxNimUserEntry& entry) {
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
  stream.Flush();
  if (stream.ReadBytes(kVersionAccepted.size()) != kVersionAccepted) return HandShakeResult::VersionMismatch;
  uint32_t status = stream.ReadUInt32();
  if (status == WKS_POLLING_ON) pollingFlag = true;
  if (status == WKS_POLLING_OFF) pollingFlag = false;
  WritePassword(stream, passwordText);
  stream.Flush();
  return stream.ReadUInt32() == AUTH_OK ? HandShakeResult::Ok : HandShakeResult::AuthFailed;
}

bool AppendPair(std::string& out, uint32_t address, const OxNimUserEntry& entry) {
  if (entry.user.size() > kMaxTextUnits) return false;
  auto u16 = [&out](uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  };
  auto u32 = [&u16](uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  };
  u32(address);
  u16(static_cast<uint16_t>(entry.user.size()));
  for (char16_t c : entry.user) u16(static_cast<uint16_t>(c));
  u16(static_cast<uint16_t>(OxNimAgentTypeValue(entry.type) & 0xFFFF));
  u32(static_cast<uint32_t>(entry.timeout));
  u32(static_cast<uint32_t>(entry.timestamp));
  return true;
}

bool ReadPair(OxBStream& stream, uint32_t& address, OxNimUserEntry& entry) {
  address = stream.ReadUInt32();
  return OxNimUserMap::ReadEntry(stream, entry);
}

bool WriteUserDataToNetwork(OxNimUserMap& map, OxBStream& stream) {
  try {
    const OxNimUserMap::Entries snapshot = map.GetSnapshot();
    const size_t count = snapshot.size();
    stream.WriteUInt32(static_cast<uint32_t>(count));
    stream.Flush();
    // Each batch (its count, then its pairs) is encoded while the reader works on the
    // previous one, and sent as soon as the acknowledgement arrives. The bytes and
    // their order are those of sending entry by entry.
    std::string batch;
    size_t next = 0;
    auto encodeBatch = [&]() {
      batch.clear();
      if (next >= count) return true;
      const size_t size = std::min<size_t>(kBatchSize, count - next);
      AppendU32(batch, static_cast<uint32_t>(size));
      for (size_t i = next; i < next + size; ++i) {
        if (!AppendPair(batch, snapshot[i].first, snapshot[i].second)) return false;
      }
      next += size;
      return true;
    };
    bool encoded = encodeBatch();
    while (!batch.empty() || !encoded) {
      stream.Flush();
      if (!ReadGoodAck(stream)) return false;
      // An entry without a binary form would leave the reader waiting for it: end the
      // transfer instead of awaiting an acknowledgement that cannot come.
      if (!encoded) return false;
      stream.WriteBytes(batch);
      stream.Flush();
      encoded = encodeBatch();
    }
    stream.Flush();
    return ReadGoodAck(stream);
  } catch (const std::exception&) {
    return false;
  }
}

bool ReadUserDataFromNetwork(OxNimUserMap& map, OxBStream& stream) {
  bool result = true;
  try {
    const uint32_t total = stream.ReadUInt32();
    TraceToMap(map, "NimUserMap::InsertUserData inserting " + std::to_string(total));
    WriteAck(stream, static_cast<int32_t>(total));
    stream.Flush();
    uint64_t read = 0;
    std::vector<std::pair<uint32_t, OxNimUserEntry>> batch;
    batch.reserve(kBatchSize);
    while (result && read < total) {
      const uint32_t batchCount = stream.ReadUInt32();
      batch.clear();
      if (batchCount == 0 || batchCount > kBatchSize || batchCount > total - read) {
        result = false;
      }
      for (uint32_t i = 0; result && i < batchCount; ++i) {
        uint32_t address = 0;
        OxNimUserEntry entry;
        if (!ReadPair(stream, address, entry)) {
          result = false;
          break;
        }
        batch.emplace_back(address, std::move(entry));
        ++read;
      }
      if (result) {
        WriteAck(stream, static_cast<int32_t>(batchCount));
        stream.Flush();
      } else {
        try {
          WriteAck(stream, kAckFailure);
          stream.Flush();
        } catch (const std::exception&) {
          // The peer is gone; the result is already false.
        }
      }
      OxCriticalSectionLock mapLock(map.GetMapLock());
      OxCriticalSectionLock callbackLock(map.GetCallbackLock());
      for (const auto& [address, entry] : batch) map.InsertEntry(address, entry, false);
    }
  } catch (const std::exception&) {
    return false;
  }
  return result;
}

}  // namespace OxNimLink
