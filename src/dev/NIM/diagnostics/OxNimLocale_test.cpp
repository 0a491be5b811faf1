/*
 * Checks how language texts become values, how those values choose the error text, and when an
 * event is written. The locale tests drive OxNimLocale either with a lambda as the language source
 * or through the proxy registry, where a factory hands out a fake parameters service. Environment
 * variables, the process-wide locale pointer and the fake's static fields are shared state, so the
 * tests set them before the first getter call.
 */
#include "dev/NIM/diagnostics/OxNimLocale.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dev/NIM/diagnostics/OxNimEventLog.h"
#include "platform/comm/OxServiceInterfaces.h"
#include "platform/foundation/OxApplication.h"
#include "platform/log/OxEventLog.h"

namespace {

// Covers full names, codes with each kind of ending, and texts that must stay unknown, such as
// "x", which is too short for a code.
TEST(OxI18nDefs, LanguageTexts) {
  struct Case {
    const char* text;
    OxI18nDefs::OxLanguage language;
  } cases[] = {
      {"en", OxI18nDefs::kLanguageEnglish},     {"en_US.UTF-8", OxI18nDefs::kLanguageEnglish},
      {"English", OxI18nDefs::kLanguageEnglish}, {"de-DE", OxI18nDefs::kLanguageGerman},
      {"GERMAN", OxI18nDefs::kLanguageGerman},   {"fr_FR@euro", OxI18nDefs::kLanguageFrench},
      {"C.UTF-8", OxI18nDefs::kLanguageEnglish}, {"POSIX", OxI18nDefs::kLanguageEnglish},
      {"deutsch", OxI18nDefs::kLanguageUnknown}, {"", OxI18nDefs::kLanguageUnknown},
      {"x", OxI18nDefs::kLanguageUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(OxI18nDefs::LanguageFromText(c.text), c.language) << c.text;
  EXPECT_EQ(OxI18nDefs::LanguageValFromEnum(OxI18nDefs::kLanguageEnglish), 0x409u);
  EXPECT_EQ(OxI18nDefs::LanguageValFromEnum(OxI18nDefs::kLanguageGerman), 0x407u);
  EXPECT_EQ(OxI18nDefs::LanguageValFromEnum(OxI18nDefs::kLanguageUnknown), 0u);
}

TEST(OxSystemErrorText, CodesTheSystemReportsHaveTextsInBothLanguages) {
  for (uint32_t code : {5u, 53u, 234u, 259u, 1057u, 1460u, 1355u, 2453u, 6118u}) {
    EXPECT_FALSE(OxSystemErrorText(code, 0x409).empty()) << code;
    EXPECT_FALSE(OxSystemErrorText(code, 0x407).empty()) << code;
    // The texts must differ, or a wrong language choice would go unnoticed.
    EXPECT_NE(OxSystemErrorText(code, 0x409), OxSystemErrorText(code, 0x407)) << code;
  }
  EXPECT_EQ(OxSystemErrorText(5, 0x409).ToUtf8(), "Access is denied.");
  EXPECT_EQ(OxSystemErrorText(5, 0x407).ToUtf8(), "Zugriff verweigert.");
  EXPECT_EQ(OxSystemErrorText(53, 0x40C).ToUtf8(), "The network path was not found.");  // no French texts
  EXPECT_TRUE(OxSystemErrorText(123456, 0x409).empty());
  // This overload finds no process-wide locale here, takes English, and still returns empty for
  // the unknown code.
  EXPECT_TRUE(OxSystemErrorText(123456).empty());
}

TEST(OxSystemErrorText, LanguageFollowsTheLocaleRule) {
  // LC_ALL is the first variable read, so it overrides whatever the environment has in LC_MESSAGES
  // or LANG.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  struct Case {
    const char* deployment;  // null: the source fails
    const char* expected;
  } cases[] = {
      {"German", "Zugriff verweigert."},  // both German: the user's language
      {"English", "Access is denied."},   // they differ: US English
      {nullptr, "Access is denied."},     // deployment unknown (0)
  };
  for (const Case& c : cases) {
    // A new locale for each case is needed because an object reads its languages once and keeps
    // them.
    OxNimLocale locale([&](std::string& text) {
      if (c.deployment == nullptr) return false;
      text = c.deployment;
      return true;
    });
    // The pointer refers to a local object; its destructor clears it at the end of each pass.
    OxNimLocale::SetItself(&locale);
    EXPECT_EQ(locale.GetOSLanguage(), 0x407u);
    EXPECT_EQ(OxSystemErrorText(5).ToUtf8(), c.expected) << (c.deployment ? c.deployment : "(none)");
  }
  EXPECT_EQ(OxNimLocale::itself(), nullptr);  // the last locale cleared it when deleted
  EXPECT_EQ(OxSystemErrorText(5).ToUtf8(), "Access is denied.");
  unsetenv("LC_ALL");
}

TEST(OxNimLocale, AThrowingSourceLeavesTheDeploymentLanguageAtZero) {
  int calls = 0;
  OxNimLocale locale([&](std::string&) -> bool {
    // Counted before the throw, so the count shows that a failed source is not asked again by the
    // second getter call.
    ++calls;
    throw std::runtime_error("service down");
  });
  EXPECT_EQ(locale.GetDeploymentLanguage(), 0u);
  EXPECT_EQ(locale.GetDeploymentLanguage(), 0u);
  EXPECT_EQ(calls, 1);  // initialised once
}

// The system-wide parameters service of this process, with a language or a failure.
class FakeParameters : public OxServiceImpl<OxSystemwideParametersBase> {
 public:
  // Static because the factory creates the proxy without arguments; the test sets both fields
  // before the locale asks for its language.
  static inline std::u16string language = u"de";
  static inline uint32_t result = 0;
  uint32_t GetVersion(int& version) override {
    version = 1;
    return 0;
  }
  uint32_t GetLanguage(OxWString& text) override {
    // Sets the text even when the result is a failure, so the test shows that the text is then
    // ignored.
    text = OxWString(language);
    return result;
  }
};

// Hands out the fake locally; or fails like a service that cannot be reached.
class ParametersFactory : public OxProxyFactory {
 public:
  // Registered from construction to destruction, so each test case has its own factory and leaves
  // none behind for the next.
  explicit ParametersFactory(uint32_t failure = 0) : failure_(failure) {
    OxProxyFactories::Instance().RegisterFactory(OxSystemwideParametersBase::GetServiceName(), this);
  }
  ~ParametersFactory() override {
    OxProxyFactories::Instance().DeRegisterFactory(OxSystemwideParametersBase::GetServiceName(), this);
  }
  uint32_t CreateProxy(int, OxProxyBase*& proxy) override {
    // A failure code is returned without setting a proxy.
    if (failure_ != 0) return failure_;
    // The factory keeps no pointer to the new proxy.
    proxy = new OxLocalProxy<OxSystemwideParametersBase, FakeParameters>();
    return 0;
  }

 private:
  uint32_t failure_;
};

TEST(OxNimLocale, TheDeploymentLanguageIsTheSystemwideParametersLanguage) {
  struct Case {
    const char16_t* language;
    uint32_t result;         // of GetLanguage
    uint32_t factoryFailure;  // of creating the proxy
    uint32_t expected;
  } cases[] = {
      {u"de", 0, 0, 0x407},
      {u"en", 0, 0, 0x409},
      {u"de", OxCommCode::kFactoryFailed, 0, 0},  // the call fails
      {u"de", 0, OxCommCode::kNoFactory, 0},      // the service cannot be reached
  };
  for (const Case& c : cases) {
    FakeParameters::language = c.language;
    FakeParameters::result = c.result;
    ParametersFactory factory(c.factoryFailure);
    // Built without a source, so it uses SystemwideLanguage; the service is first asked in the
    // getter call below, when the factory is already registered.
    OxNimLocale locale;
    EXPECT_EQ(locale.GetDeploymentLanguage(), c.expected) << OxWString(c.language).ToUtf8() << " " << c.result;
  }
}

TEST(OxNimLogEvent, WritesOneEventOnlyWhileTheApplicationExists) {
  OxEventCaptureScope capture;
  // No OxApplication exists yet, so the call returns before it touches the stream.
  OxNimLogEvent(OxNimEvent::kAgentMessage, OxNimEvent::kAgentCategory, "a.cpp", 1, std::string_view("early"));
  EXPECT_TRUE(capture.Sink().GetEvents().empty());
  {
    OxApplication app("NimDcAgent");
    OxNimLogEvent(OxNimEvent::kAgentFailure, OxNimEvent::kAgentCategory, "b.cpp", 42,
                  std::string_view("Exception monitoring domain controller: dc1"));
    auto events = capture.Sink().GetEvents();
    // Exactly one event also proves that the earlier text was dropped and not held back until the
    // application existed.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].messageId, 0x30010001u);
    EXPECT_EQ(events[0].category, 0x1558000u);
    EXPECT_EQ(events[0].file, "b.cpp");
    EXPECT_EQ(events[0].line, 42);
    EXPECT_EQ(events[0].text, "Exception monitoring domain controller: dc1");
  }
}

}  // namespace
