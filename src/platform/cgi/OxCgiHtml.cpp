/*
 * Escapes values for HTML text, script strings and query strings, and fills page templates with
 * the results. Each factory builds its output byte by byte and wraps it through the private
 * Trusted constructor, because the public constructors take no runtime std::string. A template
 * gets its text from LoadFile or SetText and its values from AddReplacement; GetHtml then merges
 * the two in one pass and changes neither.
 */
#include "platform/cgi/OxCgiHtml.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

OxHtml OxHtml::Text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return OxHtml(Trusted{}, std::move(out));
}

OxHtml OxHtml::JsString(std::string_view value) {
  std::string out;
  char buf[8];
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    // U+2028 and U+2029 end a line in older script engines.
    if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) == 0xA8 || static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    // Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 stays whole. Quotes, backslash, "<",
    // "&" and line breaks fall outside this set and become escapes: "<" is written as \x3c.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                       c == '.' || c == ',' || c == '-' || c == '_' || c == ':' || c == '@' || c >= 0x80;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return OxHtml(Trusted{}, std::move(out));
}

OxHtml OxHtml::UrlPart(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else {
      // The high and low four bits index the digit table: a blank (0x20) gives "%20". "%" is
      // encoded too, so an already encoded value comes back unchanged after one decoding.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return OxHtml(Trusted{}, std::move(out));
}

OxHtml OxHtml::Number(int64_t value) { return OxHtml(Trusted{}, std::to_string(value)); }

bool OxHtmlTemplate::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The buffer is one byte over the limit, so a full read shows that the file is too large without
  // asking for its size. text_ is replaced only after this check, so a failed load keeps the
  // earlier text.
  std::string text(1024 * 1024 + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<size_t>(in.gcount());
  if (got > 1024 * 1024) return false;
  text.resize(got);
  text_ = std::move(text);
  return true;
}

void OxHtmlTemplate::SetText(std::string text) { text_ = std::move(text); }

void OxHtmlTemplate::GetHtml(std::string& out) const {
  out.clear();
  out.reserve(text_.size());
  size_t pos = 0;
  while (pos < text_.size()) {
    const size_t open = text_.find("{{", pos);
    if (open == std::string::npos) break;
    size_t end = open + 2;
    while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_')) ++end;
    // A placeholder needs at least one name character and "}}" directly after the name; the bound
    // on end + 1 keeps both reads inside the text.
    if (end + 1 < text_.size() && end > open + 2 && text_[end] == '}' && text_[end + 1] == '}') {
      out.append(text_, pos, open - pos);
      auto it = replacements_.find(text_.substr(open + 2, end - open - 2));
      if (it != replacements_.end()) out += it->second.str();
      // The scan goes on behind the placeholder in text_, not in out, so a "{{id}}" inside a
      // replacement is never expanded.
      pos = end + 2;
    } else {
      // Only the two braces are copied, so a real placeholder right after them is still found: "{{
      // {{ok}}" keeps the first pair and fills the second.
      out.append(text_, pos, open + 2 - pos);
      pos = open + 2;
    }
  }
  out.append(text_, pos, std::string::npos);
}
