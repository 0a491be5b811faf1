#pragma once
// Languages of the agent: the operating system's and the deployment's, and the
// system error texts chosen between them.
//
// OxNimLocale initialises itself once, under its lock, on the first getter call (or
// Initialize): the OS language comes from the process locale, the deployment language
// from the language text of the system-wide parameters service (or another source
// given at construction). A value stays 0 when its source fails or the service cannot
// be reached; system error texts are then in US English. Thread-safe.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/foundation/OxString.h"

namespace OxI18nDefs {
enum OxLanguage : int {
  kLanguageUnknown = 0,
  kLanguageEnglish,
  kLanguageGerman,
  kLanguageFrench,
  kLanguageSpanish,
  kLanguageItalian,
  kLanguageJapanese,
  kLanguageChinese,
  kLanguageDutch,
  kLanguagePortuguese,
};
// The language of the process locale (LC_ALL, LC_MESSAGES, LANG, then the C library's).
OxLanguage GetWSLangFromOSLocale();
// "en", "en_US.UTF-8", "English", "de-DE", "German", ... (case-insensitive).
OxLanguage LanguageFromText(std::string_view text);
// The language's numeric value (its primary locale identifier, English 0x409); 0 for
// unknown.
uint32_t LanguageValFromEnum(OxLanguage language);
}  // namespace OxI18nDefs

class OxNimLocale {
 public:
  // Returns the deployment's language text, or false when it cannot be had.
  using LanguageTextSource = std::function<bool(std::string& languageText)>;

  // The language text of the system-wide parameters service (OxSystemwideParametersBase,
  // reached through the proxy registry); false when it cannot be reached or fails.
  static bool SystemwideLanguage(std::string& languageText);

  explicit OxNimLocale(LanguageTextSource deploymentLanguage = &OxNimLocale::SystemwideLanguage);
  OxNimLocale(const OxNimLocale&) = delete;
  OxNimLocale& operator=(const OxNimLocale&) = delete;
  ~OxNimLocale();

  void Initialize();
  uint32_t GetOSLanguage();
  uint32_t GetDeploymentLanguage();
  // True when both languages are known and equal.
  bool LanguagesAgree();

  // The process-wide locale (set by the agent's build; null before).
  static OxNimLocale* itself();
  static void SetItself(OxNimLocale* locale);

 private:
  std::mutex lock_;
  std::atomic<bool> initialised_{false};
  uint32_t osLanguage_ = 0;
  uint32_t deploymentLanguage_ = 0;
  LanguageTextSource source_;
};

// The system's text for a Windows error code: in the OS language when the deployment
// language equals it, otherwise in US English; empty for a code without a text.
// Uses the process-wide locale (English when there is none).
OxWString OxSystemErrorText(uint32_t code);
// The same with the language given (OS language value or 0x409); languages without
// texts of their own fall back to English.
OxWString OxSystemErrorText(uint32_t code, uint32_t languageValue);

// Narrow text to wide for the application log.
OxWString OxNimLogText(std::string_view narrow);
