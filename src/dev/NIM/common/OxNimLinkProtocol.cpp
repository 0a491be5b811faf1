#include "dev/NIM/common/OxNimLinkProtocol.h"

#include <algorithm>
#include <utility>

#include "dev/NIM/common/OxNimUserMap.h"
#include "dev/NIM/diagnostics/OxLineTrace.h"
#include "dev/NIM/diagnostics/OxRegistrationManager.h"

namespace OxNimLink {

namespace {

constexpr size_t kMaxTextUnits = 0xFFFF;

// The map's own trace, written only while it runs.
void TraceToMap(const std::string& line) {
  OxLineTrace* trace = OxRegistrationManager::Instance()->GetTrace("Nim User Map");
  if (trace != nullptr && trace->IsRunning()) trace->WriteText(line);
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

bool WriteUserDataToNetwork(OxNimUserMap& map, OxBStream& stream) {
  try {
    const OxNimUserMap::Entries snapshot = map.GetSnapshot();
    const size_t count = snapshot.size();
    size_t fullBatches = count / kBatchSize;
    const size_t rest = count % kBatchSize;
    stream.WriteUInt32(static_cast<uint32_t>(count));
    stream.Flush();
    size_t sinceCount = kBatchSize;  // a count goes out before the first entry
    for (const auto& [address, entry] : snapshot) {
      if (sinceCount == kBatchSize) {
        stream.Flush();
        if (!ReadGoodAck(stream)) return false;
        if (fullBatches > 0) {
          stream.WriteUInt32(kBatchSize);
          --fullBatches;
        } else {
          stream.WriteUInt32(static_cast<uint32_t>(rest));
        }
        sinceCount = 0;
      }
      stream.WriteUInt32(address);
      // An entry without a binary form would leave the reader waiting for it: end the
      // transfer instead of awaiting an acknowledgement that cannot come.
      if (!OxNimUserMap::WriteEntry(stream, entry)) return false;
      ++sinceCount;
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
    TraceToMap("NimUserMap::InsertUserData inserting " + std::to_string(total));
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
        const uint32_t address = stream.ReadUInt32();
        OxNimUserEntry entry;
        if (!OxNimUserMap::ReadEntry(stream, entry)) {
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
