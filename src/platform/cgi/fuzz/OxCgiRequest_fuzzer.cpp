// Feeds the CGI request parsing: the first bytes choose the method and split the
// input into query string, cookie header and form body; then the cookie check and the
// template filling run on what was parsed.
#include <cstddef>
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
  std::string cookie, user;
  if (request.GetCookieValue("UserName", cookie)) OxCgiCookie::Verify(std::string(32, 'k'), cookie, user);
  OxHtmlTemplate page;
  page.SetText(parts[2]);
  for (const auto& [name, value] : query.GetAll()) {
    page.AddReplacement(name, OxHtml::Text(value) + OxHtml::JsString(value) + OxHtml::UrlPart(value));
  }
  std::string html;
  page.GetHtml(html);
  return 0;
}
