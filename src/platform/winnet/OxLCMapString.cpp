// LCMapStringW over ICU: normalisation and character properties for the NORM_ flags, simple
// case mappings (length-preserving, as the system's mapping is), transforms for kana and
// width.
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/winnet/OxWinApi.h"

namespace oxwin {
namespace {

// A flag outside this set makes FlagsValid refuse the whole call.
constexpr DWORD kSupported = NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | LCMAP_LOWERCASE | LCMAP_UPPERCASE |
                             LCMAP_HIRAGANA | LCMAP_KATAKANA | LCMAP_HALFWIDTH | LCMAP_FULLWIDTH;

// Transliterators are not shared between threads: one set per thread, built on first use.
const icu::Transliterator* Transform(const char* id) {
  thread_local std::unique_ptr<icu::Transliterator> toHiragana, toKatakana, toHalf, toFull;
  std::unique_ptr<icu::Transliterator>* slot = nullptr;
  std::string_view name(id);
  // Each id needs a slot of its own. An id not named here lands in toFull and would get whichever
  // transform filled that slot first.
  if (name == "Katakana-Hiragana") slot = &toHiragana;
  else if (name == "Hiragana-Katakana") slot = &toKatakana;
  else if (name == "Fullwidth-Halfwidth") slot = &toHalf;
  else slot = &toFull;
  if (!*slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot->reset(icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8(id), UTRANS_FORWARD, status));
    // A failed creation leaves the slot empty, so Apply reports false and the next call tries
    // again.
    if (U_FAILURE(status)) slot->reset();
  }
  return slot->get();
}

bool Apply(const char* id, icu::UnicodeString& text) {
  const icu::Transliterator* t = Transform(id);
  if (!t) return false;
  // Works in place and may change the length: full-width "ガ" becomes two half-width characters.
  t->transliterate(text);
  return true;
}

// Drops the code points for which `drop` is true.
template <class Drop>
icu::UnicodeString Filter(const icu::UnicodeString& in, Drop drop) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < in.length();) {
    UChar32 c = in.char32At(i);
    if (!drop(c)) out.append(c);
    // Steps by whole code points, 2 units for a surrogate pair, so a pair is never split.
    i += U16_LENGTH(c);
  }
  return out;
}

bool Map(DWORD flags, icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  if (flags & NORM_IGNORENONSPACE) {
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    // Decomposition turns "ö" into "o" and a combining mark, which the filter drops. Composing
    // again restores what was split but not stripped, such as Hangul syllables.
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    icu::UnicodeString stripped = Filter(decomposed, [](UChar32 c) { return u_charType(c) == U_NON_SPACING_MARK; });
    text = nfc->normalize(stripped, status);
    if (U_FAILURE(status)) return false;
  }
  if (flags & NORM_IGNORESYMBOLS) {
    // Punctuation and the symbol categories are separate in Unicode, so both are tested: "." falls
    // under the first, "+" under the second. Spaces stay.
    text = Filter(text, [](UChar32 c) { return u_ispunct(c) || (U_GET_GC_MASK(c) & U_GC_S_MASK) != 0; });
  }
  if (flags & (LCMAP_LOWERCASE | LCMAP_UPPERCASE)) {
    bool lower = flags & LCMAP_LOWERCASE;
    icu::UnicodeString mapped;
    for (int32_t i = 0; i < text.length();) {
      UChar32 c = text.char32At(i);
      // One code point gives one code point, so "ß" stays "ß" in upper case.
      mapped.append(lower ? u_tolower(c) : u_toupper(c));
      i += U16_LENGTH(c);
    }
    text = mapped;
  }
  // Kana come before width because hiragana has no half-width form: "ひ" must become "ヒ" before it
  // can become "ﾋ".
  if ((flags & LCMAP_HIRAGANA) && !Apply("Katakana-Hiragana", text)) return false;
  if ((flags & LCMAP_KATAKANA) && !Apply("Hiragana-Katakana", text)) return false;
  if ((flags & LCMAP_HALFWIDTH) && !Apply("Fullwidth-Halfwidth", text)) return false;
  if ((flags & LCMAP_FULLWIDTH) && !Apply("Halfwidth-Fullwidth", text)) return false;
  return true;
}

bool FlagsValid(DWORD flags) {
  if (flags == 0 || (flags & ~kSupported)) return false;
  // Opposite directions exclude each other, while lower case with katakana and half width is
  // accepted.
  auto both = [flags](DWORD a, DWORD b) { return (flags & a) && (flags & b); };
  return !both(LCMAP_LOWERCASE, LCMAP_UPPERCASE) && !both(LCMAP_HIRAGANA, LCMAP_KATAKANA) &&
         !both(LCMAP_HALFWIDTH, LCMAP_FULLWIDTH);
}

}  // namespace

int LCMapStringW(LCID, DWORD dwMapFlags, const char16_t* lpSrcStr, int cchSrc, char16_t* lpDestStr, int cchDest) {
  if (!lpSrcStr || cchSrc == 0 || cchSrc < -1 || cchDest < 0 || (cchDest > 0 && !lpDestStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!FlagsValid(dwMapFlags)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // With -1 the source ends at its terminator, which is then counted and written. With an explicit
  // length no terminator is added.
  bool terminated = cchSrc == -1;
  size_t length = terminated ? std::char_traits<char16_t>::length(lpSrcStr) : static_cast<size_t>(cchSrc);
  // Halving the range leaves room for growth: a result twice as long plus a terminator still fits
  // an int.
  if (length > INT32_MAX / 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  icu::UnicodeString text(lpSrcStr, static_cast<int32_t>(length));
  if (!Map(dwMapFlags, text)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int needed = text.length() + (terminated ? 1 : 0);
  // A destination size of 0 only asks for the size; "ガ" to half width with -1 gives 3.
  if (cchDest == 0) return needed;
  // A buffer that is too small is left untouched, not filled with a cut result.
  if (needed > cchDest) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(text.getBuffer(), text.getBuffer() + text.length(), lpDestStr);
  if (terminated) lpDestStr[text.length()] = 0;
  return needed;
}

bool OxMapString(DWORD dwMapFlags, const OxWString& in, OxWString& out) {
  // Flags are checked before the empty case, so bad flags fail for empty input too. On failure
  // `out` keeps its value, and no last error is set here.
  if (!FlagsValid(dwMapFlags)) return false;
  if (in.empty()) {
    out.clear();
    return true;
  }
  icu::UnicodeString text(in.data(), static_cast<int32_t>(in.size()));
  if (!Map(dwMapFlags, text)) return false;
  out.assign(text.getBuffer(), text.getBuffer() + text.length());
  return true;
}

}  // namespace oxwin
