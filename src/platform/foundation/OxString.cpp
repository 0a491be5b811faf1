/*
 * Implements the wide and narrow strings on top of ICU. Case work is done in UTF-16: the narrow
 * ToLower, ToUpper and ICompare convert to OxWString, call its method and, for the mappings,
 * convert back. Narrow trimming and escaping work on the bytes directly, and both classes share
 * one substitution loop. Where ICU reports a failure, the calling function returns a fallback
 * value instead of an error.
 */
#include "platform/foundation/OxString.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

static_assert(sizeof(UChar) == sizeof(char16_t));

const UChar* AsU(const char16_t* p) { return reinterpret_cast<const UChar*>(p); }
UChar* AsU(char16_t* p) { return reinterpret_cast<UChar*>(p); }

// Replaces lone surrogates by U+FFFD so ICU sees well-formed UTF-16.
std::u16string Sanitized(std::u16string_view in) {
  std::u16string out(in);
  for (size_t i = 0; i < out.size(); ++i) {
    char16_t c = out[i];
    // A lead with its trail is skipped as a pair, so 0xD83D 0xDE00 stays, while 0xD83D before 'x'
    // becomes U+FFFD.
    if (U16_IS_LEAD(c) && i + 1 < out.size() && U16_IS_TRAIL(out[i + 1])) {
      ++i;
    } else if (U16_IS_SURROGATE(c)) {
      out[i] = 0xFFFD;
    }
  }
  return out;
}

// Runs one of ICU's full case mappings (lower or upper) over the text.
template <typename Mapper>
std::u16string MapCase(const std::u16string& in, Mapper mapper) {
  if (in.empty()) return in;
  std::u16string src = Sanitized(in);
  // The mapped text may be longer than the source. Nine 'ß' give a buffer of 17 units but need 18
  // in upper case, so the first call overflows and returns 18 in n, and the second call runs with
  // exactly that size.
  std::u16string out(src.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = mapper(AsU(out.data()), static_cast<int32_t>(out.size()), AsU(src.data()),
                     static_cast<int32_t>(src.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = mapper(AsU(out.data()), n, AsU(src.data()), static_cast<int32_t>(src.size()), "", &status);
  }
  if (U_FAILURE(status)) return src;
  out.resize(static_cast<size_t>(n));
  return out;
}

// NUL counts as white space here, so trimming a wide string also removes zero padding;
// IsAsciiSpace does not treat it so.
bool IsWideSpace(char16_t c) { return u_isUWhiteSpace(c) || c == u'\0'; }

// ASCII white space only: bytes above 0x7F are parts of UTF-8 sequences, whatever
// the C locale says.
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <typename S>
size_t SubstituteAll(S& s, const S& what, const S& with) {
  // An empty text is found at every position, so the loop below would never end.
  if (what.empty()) return 0;
  size_t count = 0;
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != S::npos) {
    s.replace(pos, what.size(), with);
    // Continues after the inserted text. Replacing "a" by "aa" in "aaa" moves pos through 2, 4 and
    // 6 and counts 3.
    pos += with.size();
    ++count;
  }
  return count;
}

}  // namespace

namespace OxIString {

std::u16string UTF8ToWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // UTF-16 never needs more code units than UTF-8 has bytes.
  std::u16string out(utf8.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(AsU(out.data()), static_cast<int32_t>(out.size()), &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::u16string(1, u'\xFFFD');
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string WideToUTF8(std::u16string_view wide) {
  if (wide.empty()) return {};
  // Three bytes per unit is the most needed: a single unit takes up to 3, and a surrogate pair 4
  // for its two units.
  std::string out(wide.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, AsU(wide.data()),
                     static_cast<int32_t>(wide.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return "\xEF\xBF\xBD";
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace OxIString

std::string makeString(std::u16string_view wide) { return OxIString::WideToUTF8(wide); }
OxWString makeWideString(std::string_view narrow) { return OxWString(OxIString::UTF8ToWide(narrow)); }

// ---- OxWString

OxWString OxWString::FromUtf8(std::string_view utf8) { return makeWideString(utf8); }

int OxWString::ICompare(const std::u16string& other) const {
  std::u16string a = Sanitized(*this);
  std::u16string b = Sanitized(other);
  UErrorCode status = U_ZERO_ERROR;
  // Code-point order differs from unit order outside the BMP: U+1F600 starts with 0xD83D, which is
  // below 0xFF5E as a unit, but it sorts after U+FF5E here.
  int r = u_strCaseCompare(AsU(a.data()), static_cast<int32_t>(a.size()), AsU(b.data()),
                           static_cast<int32_t>(b.size()), U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER,
                           &status);
  if (U_FAILURE(status)) return a.compare(b);
  return r;
}

OxWString& OxWString::TrimLeft() {
  size_t i = 0;
  while (i < size() && IsWideSpace((*this)[i])) ++i;
  erase(0, i);
  return *this;
}

OxWString& OxWString::TrimRight() {
  size_t n = size();
  while (n > 0 && IsWideSpace((*this)[n - 1])) --n;
  resize(n);
  return *this;
}

OxWString& OxWString::Trim() { return TrimRight().TrimLeft(); }

OxWString& OxWString::ToLower() {
  // Lone surrogates in the text are replaced too, since MapCase works on a sanitized copy.
  assign(MapCase(*this, u_strToLower));
  return *this;
}

OxWString& OxWString::ToUpper() {
  assign(MapCase(*this, u_strToUpper));
  return *this;
}

size_t OxWString::Substitute(const std::u16string& what, const std::u16string& with) {
  return SubstituteAll<std::u16string>(*this, what, with);
}

std::string OxWString::ToUtf8() const { return makeString(*this); }

// ---- OxString

OxString OxString::Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring call uses up its argument list, so it gets a copy and args stays fresh for the
  // real one.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  OxString out;
  if (n > 0) {
    // One extra byte for the terminator: "port=15001" has n = 10 and needs 11. When n is 0, or
    // negative after a format error, this is skipped and the result stays empty.
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    out.assign(buffer.data(), static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

OxString& OxString::TrimLeft() {
  size_t i = 0;
  while (i < size() && IsAsciiSpace((*this)[i])) ++i;
  erase(0, i);
  return *this;
}

OxString& OxString::TrimRight() {
  size_t n = size();
  while (n > 0 && IsAsciiSpace((*this)[n - 1])) --n;
  resize(n);
  return *this;
}

OxString& OxString::Trim() { return TrimRight().TrimLeft(); }

OxString& OxString::ToLower() {
  // Invalid UTF-8 in the text comes back as U+FFFD, because it passes through UTF-16.
  assign(makeWideString(*this).ToLower().ToUtf8());
  return *this;
}

OxString& OxString::ToUpper() {
  assign(makeWideString(*this).ToUpper().ToUtf8());
  return *this;
}

int OxString::ICompare(const std::string& other) const {
  return makeWideString(*this).ICompare(makeWideString(other));
}

size_t OxString::Substitute(const std::string& what, const std::string& with) {
  return SubstituteAll<std::string>(*this, what, with);
}

OxString OxString::Escape() const {
  OxString out;
  out.reserve(size());
  for (char c : *this) {
    switch (c) {
      // Each source character is looked at once, so the & of an added entity is not escaped again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}
