#pragma once
// The text form of "dc_config.txt": sections, one per domain, of controller lines.
//
//   [DOMAIN1]        a section: the controller lines below belong to DOMAIN1
//   DC1=on           a controller, polled
//   DC2=off          a controller, not polled
//   [DOMAIN2=off]    a switched-off section: each of its controllers is off
//
// Values "on"/"off" compare ignoring case. A line is trimmed as a whole (so "A = on"
// is erroneous). Any other inner text of a section line, even one holding "=", is the
// domain name, enabled. A controller line before the first section belongs to the
// empty domain. Lines end at "\n" or "\r\n"; names are UTF-8.
//
// Outside input: a line longer than kMaxLineBytes, a line that is not one of the
// forms above, and every line after kMaxRecords controllers are reported as erroneous
// and skipped; nothing read from a file sizes an allocation beyond the file's bytes
// (at most kMaxFileBytes are read). Pure functions, thread-safe.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dev/NIM/NimDcAgent/polling/OxDcObject.h"

namespace OxDcConfigFile {

constexpr size_t kMaxLineBytes = 1024;
constexpr size_t kMaxRecords = 4096;
constexpr size_t kMaxFileBytes = 4u << 20;

struct ParseResult {
  std::vector<OxDcObject> records;       // in file order
  std::vector<std::string> erroneous;    // the skipped lines (at most kMaxLineBytes each)
  bool tooManyRecords = false;           // lines after kMaxRecords controllers were skipped
};

// Parses the whole text of a file.
ParseResult Parse(std::string_view text);

// One section line, "[" domain "]\n", and one controller line, name "=on\n" / "=off\n".
std::string SectionLine(const OxWString& domain);
std::string ControllerLine(const OxWString& controller, bool enabled);

// True when the record's names read back unchanged from the lines above: no control
// characters, no "=" or "[" in the controller nor a leading blank, a domain that does
// not read as "name=on"/"name=off", lines no longer than kMaxLineBytes.
bool IsWritable(const OxDcObject& record);

// The text of a file holding `records`, grouped by domain in the order the domains
// first occur, each group in the records' order; records of the empty domain come
// first without a section line. Records that are not writable are left out and
// counted in `skipped` when given.
std::string Format(const std::vector<OxDcObject>& records, size_t* skipped = nullptr);

}  // namespace OxDcConfigFile
