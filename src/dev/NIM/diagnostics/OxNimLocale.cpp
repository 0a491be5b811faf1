/*
 * Works out two language values, one from the process locale and one from a text source, and picks
 * system error texts by comparing them. Initialize fills both values once under the lock; the
 * getters and LanguagesAgree run it first, so callers need no set-up call. OxSystemErrorText(code)
 * reaches the locale through a process-wide pointer, which SetItself stores and the destructor
 * clears.
 */
#include "dev/NIM/diagnostics/OxNimLocale.h"

#include <clocale>
#include <cstdlib>

#include "dev/NIM/diagnostics/OxSystemErrorTexts.h"
#include "platform/comm/OxServiceInterfaces.h"

namespace OxI18nDefs {
namespace {

struct LanguageName {
  const char* code;  // two-letter code
  const char* name;  // English name
  OxLanguage language;
  uint32_t value;
};

constexpr LanguageName kLanguages[] = {
    {"en", "english", kLanguageEnglish, 0x409},   {"de", "german", kLanguageGerman, 0x407},
    {"fr", "french", kLanguageFrench, 0x40C},     {"es", "spanish", kLanguageSpanish, 0x40A},
    {"it", "italian", kLanguageItalian, 0x410},   {"ja", "japanese", kLanguageJapanese, 0x411},
    {"zh", "chinese", kLanguageChinese, 0x804},   {"nl", "dutch", kLanguageDutch, 0x413},
    {"pt", "portuguese", kLanguagePortuguese, 0x416},
};

// Changes A to Z alone, so the result does not depend on the C locale and UTF-8 bytes pass through
// unchanged.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

OxLanguage LanguageFromText(std::string_view text) {
  std::string lower = Lower(text);
  if (lower == "c" || lower == "posix" || lower.rfind("c.", 0) == 0) return kLanguageEnglish;
  for (const LanguageName& l : kLanguages) {
    if (lower == l.name) return l.language;
    std::string_view code(l.code);
    // A code counts when it stands alone or a separator follows: "de_DE.UTF-8" gives German, while
    // "deutsch" has 'u' after "de" and stays unknown.
    if (lower.size() >= 2 && lower.compare(0, 2, code) == 0 &&
        (lower.size() == 2 || lower[2] == '_' || lower[2] == '-' || lower[2] == '.' || lower[2] == '@')) {
      return l.language;
    }
  }
  return kLanguageUnknown;
}

OxLanguage GetWSLangFromOSLocale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // The first non-empty variable decides, even when its text names no known language; later ones
    // are then not looked at.
    if (value != nullptr && *value != '\0') return LanguageFromText(value);
  }
  const char* current = std::setlocale(LC_MESSAGES, nullptr);
  return current != nullptr ? LanguageFromText(current) : kLanguageUnknown;
}

uint32_t LanguageValFromEnum(OxLanguage language) {
  for (const LanguageName& l : kLanguages) {
    if (l.language == language) return l.value;
  }
  return 0;
}

}  // namespace OxI18nDefs

namespace {
std::atomic<OxNimLocale*> g_locale{nullptr};
constexpr uint32_t kUsEnglish = 0x409;
constexpr uint32_t kGerman = 0x407;
}  // namespace

bool OxNimLocale::SystemwideLanguage(std::string& languageText) {
  try {
    auto parameters = OxProxyFactories::Instance().GetProxy<OxSystemwideParametersBase>(0);
    OxWString language;
    if (parameters->GetLanguage(language) != 0) return false;
    languageText = language.ToUtf8();
    return true;
  } catch (const std::exception&) {
    return false;  // no factory, or the service cannot be reached
  }
}

OxNimLocale::OxNimLocale(LanguageTextSource deploymentLanguage) : source_(std::move(deploymentLanguage)) {}

OxNimLocale::~OxNimLocale() {
  OxNimLocale* self = this;
  // Clears the pointer only while it still holds this object, so a locale set later stays in
  // place.
  g_locale.compare_exchange_strong(self, nullptr);
}

void OxNimLocale::Initialize() {
  if (initialised_.load()) return;
  std::lock_guard<std::mutex> g(lock_);
  // A thread that waited for the lock finds the work done here and does not call the source again.
  if (initialised_.load()) return;
  osLanguage_ = OxI18nDefs::LanguageValFromEnum(OxI18nDefs::GetWSLangFromOSLocale());
  std::string text;
  if (source_) {
    try {
      if (source_(text)) deploymentLanguage_ = OxI18nDefs::LanguageValFromEnum(OxI18nDefs::LanguageFromText(text));
    } catch (...) {
      deploymentLanguage_ = 0;  // a failing source leaves the value at 0
    }
  }
  // Stored last, so a thread that sees true on the unlocked check also sees both language values.
  initialised_.store(true);
}

uint32_t OxNimLocale::GetOSLanguage() {
  Initialize();
  return osLanguage_;
}

uint32_t OxNimLocale::GetDeploymentLanguage() {
  Initialize();
  return deploymentLanguage_;
}

bool OxNimLocale::LanguagesAgree() {
  Initialize();
  // Two unknown languages are both 0 and must not count as agreeing.
  return osLanguage_ != 0 && osLanguage_ == deploymentLanguage_;
}

OxNimLocale* OxNimLocale::itself() { return g_locale.load(); }

void OxNimLocale::SetItself(OxNimLocale* locale) { g_locale.store(locale); }

OxWString OxSystemErrorText(uint32_t code, uint32_t languageValue) {
  const OxSystemErrorTextEntry* entry = OxFindSystemErrorText(code);
  if (entry == nullptr) return OxWString();
  return OxWString::FromUtf8(languageValue == kGerman ? entry->german : entry->english);
}

OxWString OxSystemErrorText(uint32_t code) {
  OxNimLocale* locale = OxNimLocale::itself();
  uint32_t language = (locale != nullptr && locale->LanguagesAgree()) ? locale->GetOSLanguage() : kUsEnglish;
  return OxSystemErrorText(code, language);
}

OxWString OxNimLogText(std::string_view narrow) { return OxWString(OxIString::UTF8ToWide(narrow)); }
