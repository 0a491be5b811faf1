/*
 * Checks the escaping factories, template filling and the text helpers from OxCgiText.h against
 * exact expected strings. The escaping and template inputs mix markup, quotes and stray braces, so
 * a change to what is escaped or expanded shows up as a string difference.
 */
#include "platform/cgi/OxCgiHtml.h"

#include <gtest/gtest.h>

#include "platform/cgi/OxCgiText.h"

namespace {

TEST(OxHtml, EscapesEachContext) {
  const std::string hostile = "a<b>\"c'&</script>";
  EXPECT_EQ(OxHtml::Text(hostile).str(), "a&lt;b&gt;&quot;c&#39;&amp;&lt;/script&gt;");
  EXPECT_EQ(OxHtml::JsString(hostile).str(), "a\\x3cb\\x3e\\x22c\\x27\\x26\\x3c\\x2fscript\\x3e");
  EXPECT_EQ(OxHtml::JsString("x\\y\n\xE2\x80\xA8z").str(), "x\\x5cy\\x0a\\u2028z");
  // The "%" of "%2f" is itself encoded to "%25", which gives "%252f"; the input is treated as
  // plain text, not as already encoded.
  EXPECT_EQ(OxHtml::UrlPart("a b&c#d%2f/\"").str(), "a%20b%26c%23d%252f%2F%22");
  EXPECT_EQ(OxHtml::Number(-12).str(), "-12");
  EXPECT_EQ((OxHtml("<td>") + OxHtml::Text("J\xC3\xB6rg") + OxHtml("</td>")).str(), "<td>J\xC3\xB6rg</td>");
}

TEST(OxHtmlTemplate, FillsPlaceholdersAndLeavesOtherText) {
  OxHtmlTemplate t;
  t.SetText("<a href=\"x{{id}}\">{{name}}</a>{{missing}} {{ bad }} {{x-y}} {{ {{ok}}{{");
  t.AddReplacement("id", OxHtml("?ContextId=1"));
  // This value contains a placeholder of its own, which must stay literal in the page even though
  // "id" has a replacement.
  t.AddReplacement("name", OxHtml::Text("<{{id}}>"));
  t.AddReplacement("ok", OxHtml("!"));
  std::string html;
  t.GetHtml(html);
  EXPECT_EQ(html, "<a href=\"x?ContextId=1\">&lt;{{id}}&gt;</a> {{ bad }} {{x-y}} {{ !{{");
}

TEST(OxCgiText, SplitsAndTranslates) {
  std::vector<std::string> parts;
  OxCgiStringParser::SplitString("/OxlumenReporter//Jobs/", "/", parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"OxlumenReporter", "Jobs"}));
  // parts still holds two entries from the call before, so the empty result also shows that the
  // split clears its output first.
  OxCgiStringParser::SplitString("///", "/", parts);
  EXPECT_TRUE(parts.empty());
  OxCgiStringParser::SplitKeepEmpty("^a~~b", '~', parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"^a", "", "b"}));
  EXPECT_EQ(OxCgiSubstitute("a%2fb%2f", "%2f", "/"), "a/b/");
  EXPECT_EQ(OxCgiUtilities::GetTranslatedString(0x6681F5), "Running");
  EXPECT_EQ(OxCgiUtilities::GetTranslatedString(0x40650016).empty(), false);
  EXPECT_EQ(OxCgiUtilities::GetTranslatedString(12345), "");
  OxCgiStringLocalizer localizer;
  EXPECT_EQ(localizer.GetLocalizedString("OX_WEEKLY"), "Weekly");
  EXPECT_EQ(localizer.GetLocalizedString("OX_UNKNOWN"), "OX_UNKNOWN");
  std::string a, b;
  OxCgiUtilities::GetTimeAsString(a);
  OxCgiUtilities::GetTimeAsString(b);
  // Two calls in direct succession must still give different strings, so the result has to vary by
  // more than a coarse clock reading.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find('/'), std::string::npos);
}

}  // namespace
