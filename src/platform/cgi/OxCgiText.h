#pragma once
// Texts of the web interface: the localiser with its English catalogue of "OX_" keys,
// translated numbers (status texts and error messages), time stamps, splitting and
// the CGI trace log. Thread-safe (constant tables; the trace appends whole lines).
#include <cstdint>
#include <string>
#include <vector>

class OxCgiStringLocalizer {
 public:
  // The text of a key; the key itself when the catalogue has none.
  std::string GetLocalizedString(const std::string& key) const;
  static bool HasKey(const std::string& key);
  // Every key of the catalogue.
  static std::vector<std::string> GetKeys();
};

class OxCgiUtilities {
 public:
  // The fixed text of a number (status texts, message identifiers); "" when unknown.
  static std::string GetTranslatedString(uint32_t number);
  // The current time (OxClock, UTC) as a text usable as one path part and unique per
  // call: "YYYYMMDDhhmmss-mmm-RRRRRRRR" (milliseconds and 32 random bits).
  static void GetTimeAsString(std::string& out);
};

class OxCgiStringParser {
 public:
  // Splits at the separator; empty parts are dropped ("/a//b/" gives "a", "b").
  static void SplitString(const std::string& text, const std::string& separator, std::vector<std::string>& out);
  // Splits keeping empty parts ("a~~b" gives "a", "", "b"; "" gives one empty part).
  static void SplitKeepEmpty(const std::string& text, char separator, std::vector<std::string>& out);
};

// Every occurrence of `what` in `text` replaced by `with`.
std::string OxCgiSubstitute(std::string text, const std::string& what, const std::string& with);

// The CGI trace: on when the setting OX_CGI_TRACE_FILE names a file; lines are
// appended to it.
class OxTraceLog {
 public:
  static bool TracingEnabled();
  static void Trace(const std::string& text);
};
