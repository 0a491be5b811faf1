// Feeds the CGI request parsing: the input's length picks the method and byte 0x01
// splits it into query string, cookie header and form body; then the cookie check and
// the template filling run on what was parsed. Asserts: every parsed field is clean
// UTF-8 within the limits, a forged cookie never verifies, and no escaped value holds
// a character that could end its context.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <sstream>
#include <string>

#include "platform/cgi/OxCgiCookie.h"
#include "platform/cgi/OxCgiHtml.h"
#include "platform/cgi/OxCgiRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  size_t part = 0;
  for (char c : input) {
    if (c == '\x01' && part < 2) ++part;
    else parts[part] += c;
  }
  OxCgiEnvironment env{{"REQUEST_METHOD", size % 2 ? "POST" : "GET"},
                       {"QUERY_STRING", parts[0]},
                       {"HTTP_COOKIE", parts[1]},
                       {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                       {"CONTENT_LENGTH", std::to_string(parts[2].size())}};
  std::istringstream body(parts[2]);
  OxCgiQueryString query;
  OxCgiFormData form;
  OxCgiHttpRequest request;
  try {
    request.Read(env, body, query, form);
  } catch (const OxCgiBadRequest&) {
    return 0;
  }
  const OxCgiLimits limits;
  for (const OxCgiParameters* fields : {static_cast<const OxCgiParameters*>(&query), static_cast<const OxCgiParameters*>(&form)}) {
    if (fields->GetAll().size() > limits.maxFields) std::abort();
    for (const auto& [name, value] : fields->GetAll()) {
      if (!OxCgiIsCleanText(name, false) || !OxCgiIsCleanText(value, true)) std::abort();
      if (name.size() > limits.maxNameBytes || value.size() > limits.maxValueBytes) std::abort();
    }
  }
  std::string cookie, user;
  if (request.GetCookieValue("UserName", cookie) && OxCgiCookie::Verify(std::string(32, 'k'), cookie, user)) {
    std::abort();  // nobody but the key's holder can make a valid value
  }
  OxHtmlTemplate page;
  page.SetText(parts[2]);
  for (const auto& [name, value] : query.GetAll()) {
    const std::string text = OxHtml::Text(value).str(), js = OxHtml::JsString(value).str();
    const std::string url = OxHtml::UrlPart(value).str();
    if (text.find_first_of("<>\"'") != std::string::npos || js.find_first_of("<>\"'&\n\r/") != std::string::npos ||
        url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~%") != std::string::npos) {
      std::abort();
    }
    page.AddReplacement(name, OxHtml::Text(value) + OxHtml::JsString(value) + OxHtml::UrlPart(value));
  }
  std::string html;
  page.GetHtml(html);
  return 0;
}
