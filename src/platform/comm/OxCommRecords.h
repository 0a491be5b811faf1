#pragma once
// The records that cross the configuration service, with their message encodings.
#include <cstdint>
#include <string>

#include "platform/comm/OxCommStream.h"
#include "platform/comm/OxPELLETPassword.h"
#include "platform/foundation/OxString.h"

// The DC agent's central settings, kept under kDcAgentPath + the field's key name.
struct OxDcAgentSettings {
  static constexpr const char16_t* kDcAgentPath = u"/NIM/Agents/DCAgent/";
  // The values a first start of the policy server seeds.
  static constexpr uint16_t kDefaultNimPort = 30600;
  static constexpr uint16_t kDefaultDiagnosticPort = 30601;
  static constexpr uint32_t kDefaultWorkstationTimeout = 3600;
  static constexpr uint32_t kDefaultQueryInterval = 10;
  static constexpr bool kDefaultWorkstationPollEnabled = true;
  static constexpr bool kDefaultDCAgentEnabled = true;
  static constexpr uint32_t kDefaultDCTimeout = 54000;
  static constexpr uint32_t kDefaultVerifyInterval = 3600;

  // A fresh record holds no settings at all: every number 0, every flag false, no
  // password (what the agent runs with when the first read fails). Seeded() gives the
  // values above.
  OxPELLETPassword password;  // key NimPassword, stored in encrypted form
  uint16_t NimPort = 0;
  uint16_t DiagnosticPort = 0;
  uint32_t WorkstationTimeout = 0;
  uint32_t QueryInterval = 0;
  bool WorkstationPollEnabled = false;
  bool DCAgentEnabled = false;
  uint16_t usePassword = 0;  // 1 when the stored NimPassword is not empty
  uint32_t DCTimeout = 0;
  uint32_t VerifyInterval = 0;

  static OxDcAgentSettings Seeded() {
    OxDcAgentSettings s;
    s.NimPort = kDefaultNimPort;
    s.DiagnosticPort = kDefaultDiagnosticPort;
    s.WorkstationTimeout = kDefaultWorkstationTimeout;
    s.QueryInterval = kDefaultQueryInterval;
    s.WorkstationPollEnabled = kDefaultWorkstationPollEnabled;
    s.DCAgentEnabled = kDefaultDCAgentEnabled;
    s.DCTimeout = kDefaultDCTimeout;
    s.VerifyInterval = kDefaultVerifyInterval;
    return s;
  }

  bool operator==(const OxDcAgentSettings&) const = default;
};

// One configured agent. Two records name the same agent when server and port match.
struct OxLumoAgentRecord {
  static constexpr const char16_t* kAgentListPath = u"/VaroServer/Global/Lumo/";
  static constexpr uint32_t kDcAgentKind = 2;

  OxWString server;
  uint16_t port = 0;
  uint16_t usePassword = 0;
  OxPELLETPassword password;
  uint32_t agentKind = kDcAgentKind;

  bool operator==(const OxLumoAgentRecord&) const = default;
};

// A scheduled job as the report scheduler lists it; the name is its configuration path.
struct OxVantrelJobRecord {
  OxWString name;
  int32_t status = 0;
  OxWString start;
  OxWString end;
  bool operator==(const OxVantrelJobRecord&) const = default;
};

// One run in the scheduler's audit log.
struct OxVantrelAuditRecord {
  OxWString name;
  OxWString start;
  OxWString end;
  int32_t status = 0;
  std::string author;
  bool operator==(const OxVantrelAuditRecord&) const = default;
};

OxCommStream& operator<<(OxCommStream& s, const OxPELLETPassword& p);
OxCommStream& operator>>(OxCommStream& s, OxPELLETPassword& p);
OxCommStream& operator<<(OxCommStream& s, const OxDcAgentSettings& r);
OxCommStream& operator>>(OxCommStream& s, OxDcAgentSettings& r);
OxCommStream& operator<<(OxCommStream& s, const OxLumoAgentRecord& r);
OxCommStream& operator>>(OxCommStream& s, OxLumoAgentRecord& r);
OxCommStream& operator<<(OxCommStream& s, const OxVantrelJobRecord& r);
OxCommStream& operator>>(OxCommStream& s, OxVantrelJobRecord& r);
OxCommStream& operator<<(OxCommStream& s, const OxVantrelAuditRecord& r);
OxCommStream& operator>>(OxCommStream& s, OxVantrelAuditRecord& r);

// Lists: a count, then the items. Extraction refuses a count the body cannot hold.
template <class R>
void OxWriteList(OxCommStream& s, const std::vector<R>& items) {
  s << static_cast<uint32_t>(items.size());
  for (const R& r : items) s << r;
}
template <class R>
void OxReadList(OxCommStream& s, std::vector<R>& items) {
  const uint32_t n = s.ReadCount(4);
  std::vector<R> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    R r{};
    s >> r;
    out.push_back(std::move(r));
  }
  items = std::move(out);
}
