/*
 * Gives each record one writer and one reader that move its fields through OxCommStream in the
 * same order. The fields carry no names or tags, so that order is the format: changing one side
 * alone shifts every field after it. Extraction fills the record in place, so when it throws, the
 * fields already read keep their new values.
 */
#include "platform/comm/OxCommRecords.h"

OxCommStream& operator<<(OxCommStream& s, const OxPELLETPassword& p) { return s << p.GetEncryptedPassword(); }

OxCommStream& operator>>(OxCommStream& s, OxPELLETPassword& p) {
  OxWString text;
  s >> text;
  // The writer sent GetEncryptedPassword(), so the text arrives already encrypted.
  p.SetPassword(text, true);
  return s;
}

OxCommStream& operator<<(OxCommStream& s, const OxDcAgentSettings& r) {
  return s << r.password << r.NimPort << r.DiagnosticPort << r.WorkstationTimeout << r.QueryInterval
           << r.WorkstationPollEnabled << r.DCAgentEnabled << r.usePassword << r.DCTimeout << r.VerifyInterval;
}

OxCommStream& operator>>(OxCommStream& s, OxDcAgentSettings& r) {
  return s >> r.password >> r.NimPort >> r.DiagnosticPort >> r.WorkstationTimeout >> r.QueryInterval >>
         r.WorkstationPollEnabled >> r.DCAgentEnabled >> r.usePassword >> r.DCTimeout >> r.VerifyInterval;
}

OxCommStream& operator<<(OxCommStream& s, const OxLumoAgentRecord& r) {
  return s << r.server << r.port << r.usePassword << r.password << r.agentKind;
}

OxCommStream& operator>>(OxCommStream& s, OxLumoAgentRecord& r) {
  return s >> r.server >> r.port >> r.usePassword >> r.password >> r.agentKind;
}

OxCommStream& operator<<(OxCommStream& s, const OxVantrelJobRecord& r) {
  return s << r.name << r.status << r.start << r.end;
}

OxCommStream& operator>>(OxCommStream& s, OxVantrelJobRecord& r) {
  return s >> r.name >> r.status >> r.start >> r.end;
}

OxCommStream& operator<<(OxCommStream& s, const OxVantrelAuditRecord& r) {
  // Status follows the two times here, while the job record puts it before them.
  return s << r.name << r.start << r.end << r.status << r.author;
}

OxCommStream& operator>>(OxCommStream& s, OxVantrelAuditRecord& r) {
  return s >> r.name >> r.start >> r.end >> r.status >> r.author;
}
