#pragma once
// The flat key reader of "lumo.ini": every "key=value" line of the file, sections
// ignored (all sections are one name space), the first occurrence of a key winning.
//
// Lines are trimmed of blanks, tabs, carriage returns and line feeds; empty lines,
// lines starting with "#", lines without "=" and lines whose key or value is empty are
// skipped. A line longer than kMaxLineLength bytes is cut there and the rest of it
// skipped, so loading always ends. At most kMaxKeys keys are kept.
//
// One thread at a time per object.
#include <cstdint>
#include <map>
#include <string>

#include "platform/foundation/OxFile.h"

class OxIniKeyReader {
 public:
  static constexpr size_t kMaxLineLength = 4095;
  static constexpr size_t kMaxKeys = 10000;

  OxIniKeyReader() = default;
  ~OxIniKeyReader() { Close(); }
  OxIniKeyReader(const OxIniKeyReader&) = delete;
  OxIniKeyReader& operator=(const OxIniKeyReader&) = delete;

  // Opens the file for reading (for reading and writing when `readOnly` is false, so
  // the file must exist) and loads it. False when it cannot be opened; the map is
  // then empty.
  bool Open(const OxPath& file, bool readOnly = true);
  // True when a file is open (its keys were loaded by Open).
  bool Load() const { return file_.IsOpen(); }
  // False when the key is absent.
  bool Lookup(const std::string& key, std::string& value) const;
  // Closes the file and forgets the keys.
  void Close();
  const std::map<std::string, std::string>& GetKeys() const { return keys_; }

  // Parses file text the same way (for tests and the fuzz target).
  static std::map<std::string, std::string> Parse(const std::string& text);

 private:
  OxFile file_;
  std::map<std::string, std::string> keys_;
};

// Trims blanks, tabs, carriage returns and line feeds at both ends.
std::string OxIniTrim(const std::string& s);
