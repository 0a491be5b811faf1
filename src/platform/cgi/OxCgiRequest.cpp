/*
 * Turns the CGI environment and request body into decoded, checked fields and cookies. Read drives
 * the work: it checks the method, parses the query string, splits the cookie header and, for a
 * POST, reads and parses the body. Both parameter sets go through Parse, which decodes each name
 * and value first and then tests size and content, so the checks see the bytes that callers will
 * get. Each refusal leaves through Bad as an exception carrying an HTTP status, and the objects
 * may then be partly filled.
 */
#include "platform/cgi/OxCgiRequest.h"

#include <charconv>
#include <cstdlib>

extern char** environ;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void Bad(const std::string& what, int status = 400) { throw OxCgiBadRequest(what, status); }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Decodes in one pass: after an escape the index moves past both digits, so decoded bytes are not
// looked at again and "%252F" yields "%2F", not "/". On false, out holds the part decoded so far.
bool OxCgiUrlDecode(std::string_view in, bool plusIsBlank, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input; "%4" at the end has i + 2 equal to the size and is
      // refused.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

// Walks the text one code point at a time. The lead byte gives the length and the first bits, and
// each following byte adds six more: C3 B6 gives 3, then 3 * 64 + 54 = 0xF6.
bool OxCgiIsCleanText(std::string_view text, bool allowLineBreaks) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        if (!(allowLineBreaks && (c == '\t' || c == '\r' || c == '\n'))) return false;
      }
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off at the end of the text is refused before its missing bytes would be read.
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs this length. C0 AF decodes to 0x2F, below 0x80, so the
    // overlong slash is refused; ED A0 80 decodes to 0xD800, a surrogate, and fails in the next
    // test.
    const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void OxCgiParameters::Parse(std::string_view text, const OxCgiLimits& limits, bool allowLineBreaks) {
  fields_.clear();
  size_t pos = 0;
  // The bound includes text.size() because pos may land there after a trailing "&"; that last pair
  // is empty and ends the loop. Empty pairs in the middle are skipped and do not count as fields.
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view pair = text.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) {
      if (amp == text.size()) break;
      continue;
    }
    // Tested before the pair is decoded, so once the limit is reached a further non-empty pair is
    // refused even if it repeats a stored name.
    if (fields_.size() >= limits.maxFields) Bad("too many fields", 413);
    const size_t eq = pair.find('=');
    std::string name, value;
    // Without "=", eq is npos and substr takes the whole pair as the name; the value stays empty,
    // so "flag" is present with the value "".
    if (!OxCgiUrlDecode(pair.substr(0, eq), true, name)) Bad("broken percent escape");
    if (eq != std::string_view::npos && !OxCgiUrlDecode(pair.substr(eq + 1), true, value)) {
      Bad("broken percent escape");
    }
    if (name.size() > limits.maxNameBytes || value.size() > limits.maxValueBytes) Bad("field too large", 413);
    if (!OxCgiIsCleanText(name, false) || !OxCgiIsCleanText(value, allowLineBreaks)) {
      Bad("control bytes or invalid UTF-8 in a field");
    }
    // Has searches the list linearly, which stays cheap because maxFields bounds it.
    if (!Has(name)) fields_.emplace_back(std::move(name), std::move(value));
    if (amp == text.size()) break;
  }
}

std::string OxCgiParameters::operator[](const std::string& name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return v;
  }
  return std::string();
}

bool OxCgiParameters::Has(const std::string& name) const {
  for (const auto& f : fields_) {
    if (f.first == name) return true;
  }
  return false;
}

OxCgiEnvironment OxCgiProcessEnvironment() {
  OxCgiEnvironment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    // The split is at the first "=", so a value may contain more of them.
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string OxCgiHttpRequest::GetEnv(const std::string& name) const {
  auto it = env_.find(name);
  return it == env_.end() ? std::string() : it->second;
}

// The order matters: sizes are tested before the text is parsed or a buffer allocated. A request
// that is no POST, or has no body, leaves form as the caller passed it, so pass a fresh one.
void OxCgiHttpRequest::Read(const OxCgiEnvironment& env, std::istream& body, OxCgiQueryString& query,
                            OxCgiFormData& form, const OxCgiLimits& limits) {
  env_ = env;
  cookies_.clear();
  method_ = GetEnv("REQUEST_METHOD");
  if (method_.empty()) method_ = "GET";
  if (method_ != "GET" && method_ != "POST" && method_ != "HEAD") Bad("method not allowed", 405);

  const std::string queryText = GetEnv("QUERY_STRING");
  if (queryText.size() > limits.maxQueryBytes) Bad("query string too long", 414);
  query.Parse(queryText, limits, false);

  const std::string cookieHeader = GetEnv("HTTP_COOKIE");
  if (cookieHeader.size() > limits.maxCookieHeaderBytes) Bad("cookie header too long", 431);
  std::string_view rest(cookieHeader);
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    const std::string_view item = TrimBlanks(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (item.empty()) continue;
    // Counts the cookies stored so far; repeated names and items without "=" add nothing to it.
    if (cookies_.size() >= limits.maxCookies) Bad("too many cookies", 431);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(TrimBlanks(item.substr(0, eq)));
    std::string value(TrimBlanks(item.substr(eq + 1)));
    if (!OxCgiIsCleanText(name, false) || !OxCgiIsCleanText(value, false)) Bad("control bytes in a cookie");
    cookies_.emplace(std::move(name), std::move(value));  // the first of a name counts
  }

  if (method_ != "POST") return;
  std::string type = GetEnv("CONTENT_TYPE");
  const size_t semi = type.find(';');
  // Cuts off parameters such as "; charset=UTF-8", so only the media type is compared below.
  if (semi != std::string::npos) type.resize(semi);
  const std::string lengthText = GetEnv("CONTENT_LENGTH");
  size_t length = 0;
  if (!lengthText.empty()) {
    auto [end, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    // The number must fill the whole text: "-3" and "10x" fail here, and a value too big for
    // size_t is reported through ec.
    if (ec != std::errc() || end != lengthText.data() + lengthText.size()) Bad("bad content length");
  }
  if (length > limits.maxBodyBytes) Bad("request body too large", 413);
  // An empty POST is accepted here whatever its content type, since there is nothing to decode.
  if (length == 0) return;
  if (TrimBlanks(type) != "application/x-www-form-urlencoded") Bad("unsupported form encoding", 415);
  std::string text(length, '\0');
  // Reads exactly the announced length and no further, because a CGI server need not signal an end
  // of file after the body.
  body.read(text.data(), static_cast<std::streamsize>(length));
  if (static_cast<size_t>(body.gcount()) != length) Bad("request body shorter than its length");
  form.Parse(text, limits, true);
}

bool OxCgiHttpRequest::GetCookieValue(const std::string& name, std::string& value) const {
  auto it = cookies_.find(name);
  if (it == cookies_.end()) return false;
  value = it->second;
  return true;
}
