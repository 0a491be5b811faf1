#pragma once
// Wide (UTF-16) and narrow (UTF-8) strings.
//
// OxWString holds UTF-16 code units: GetLength counts code units, which is what the
// agent link and the persist file count. Case mapping and case-insensitive comparison
// use ICU's root-locale full mappings, so non-ASCII names (Jörg, ÖZTÜRK, Łukasz) map
// correctly. Conversions never fail: invalid UTF-8 and lone surrogates become U+FFFD.
// All functions are thread-safe (no shared state).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class OxWString : public std::u16string {
 public:
  using std::u16string::basic_string;
  OxWString() = default;
  OxWString(const std::u16string& s) : std::u16string(s) {}  // NOLINT: implicit by design
  OxWString(std::u16string&& s) : std::u16string(std::move(s)) {}  // NOLINT
  // From UTF-8 text (convenience for literals such as OxWString::FromUtf8("Jörg")).
  static OxWString FromUtf8(std::string_view utf8);

  // 0 when equal ignoring case, <0 or >0 in code-point order of the case-folded texts.
  int ICompare(const std::u16string& other) const;
  // Index of the first occurrence at or after `from`, or npos.
  size_t Find(const std::u16string& what, size_t from = 0) const { return find(what, from); }
  size_t Find(char16_t what, size_t from = 0) const { return find(what, from); }
  // Removes leading and trailing white space (Unicode white space); returns *this.
  OxWString& Trim();
  OxWString& TrimLeft();
  OxWString& TrimRight();
  // In-place case mapping; the length may change (ß -> SS). Return *this.
  OxWString& ToLower();
  OxWString& ToUpper();
  bool IsEmpty() const { return empty(); }
  size_t GetLength() const { return size(); }
  // Replaces every occurrence of `what` by `with`; returns the number replaced.
  size_t Substitute(const std::u16string& what, const std::u16string& with);
  std::string ToUtf8() const;
};

struct OxWStringHasher {
  size_t operator()(const std::u16string& s) const { return std::hash<std::u16string>()(s); }
};

class OxString : public std::string {
 public:
  using std::string::basic_string;
  OxString() = default;
  OxString(const std::string& s) : std::string(s) {}  // NOLINT
  OxString(std::string&& s) : std::string(std::move(s)) {}  // NOLINT

  // printf-style formatting; never truncates.
  static OxString Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

  OxString& Trim();       // ASCII white space at both ends
  OxString& TrimLeft();
  OxString& TrimRight();
  OxString& ToLower();    // UTF-8 aware (ICU)
  OxString& ToUpper();
  int ICompare(const std::string& other) const;
  size_t Find(const std::string& what, size_t from = 0) const { return find(what, from); }
  bool IsEmpty() const { return empty(); }
  size_t GetLength() const { return size(); }
  size_t Substitute(const std::string& what, const std::string& with);
  // HTML escaping: & < > " ' become entities. Safe for element text and quoted attributes.
  OxString Escape() const;
};

namespace OxIString {
std::u16string UTF8ToWide(std::string_view utf8);
std::string WideToUTF8(std::u16string_view wide);
}  // namespace OxIString

// Narrow (UTF-8) text of a wide string and back.
std::string makeString(std::u16string_view wide);
OxWString makeWideString(std::string_view narrow);
