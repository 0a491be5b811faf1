#pragma once
// HTML fragments that are safe by construction, and page templates.
//
// OxHtml holds markup. It is made only from string literals (fixed markup written in
// this code) and from the escaping factories below, so a value that comes from a
// request, the session or the store can reach a page only escaped for its context:
//   Text        element text and quoted attribute values (& < > " ' escaped)
//   JsString    the inside of a double-quoted JavaScript string, in a script block or
//               an event attribute (everything but letters, digits, blank and
//               harmless punctuation as \xHH / \uHHHH, so "</script>" cannot end the block)
//   UrlPart     one query-string value (percent-encoded; safe in an attribute too)
//   Number      a decimal integer
//
// OxHtmlTemplate: a template text with placeholders written {{name}} (letters, digits,
// "_"). GetHtml fills each with its replacement, or nothing when none was added.
// Not thread-safe; one per request.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class OxHtml {
 public:
  OxHtml() = default;
  template <size_t N>
  OxHtml(const char (&literal)[N]) : html_(literal, N - 1) {}  // NOLINT: fixed markup only
  static OxHtml Text(std::string_view value);
  static OxHtml JsString(std::string_view value);
  static OxHtml UrlPart(std::string_view value);
  static OxHtml Number(int64_t value);

  OxHtml& operator+=(const OxHtml& more) {
    html_ += more.html_;
    return *this;
  }
  friend OxHtml operator+(OxHtml a, const OxHtml& b) { return a += b; }
  bool empty() const { return html_.empty(); }
  const std::string& str() const { return html_; }
  bool operator==(const OxHtml&) const = default;

 private:
  struct Trusted {};
  OxHtml(Trusted, std::string html) : html_(std::move(html)) {}
  std::string html_;
};

class OxHtmlTemplate {
 public:
  // Reads the template file; false (nothing loaded) when it cannot be read or is over
  // 1 MiB.
  bool LoadFile(const std::string& path);
  void SetText(std::string text);
  void AddReplacement(const std::string& placeholder, const OxHtml& value) { replacements_[placeholder] = value; }
  // True when a replacement was added for the placeholder.
  bool HasReplacement(const std::string& placeholder) const { return replacements_.count(placeholder) != 0; }
  void GetHtml(std::string& out) const;

 private:
  std::string text_;
  std::map<std::string, OxHtml> replacements_;
};
