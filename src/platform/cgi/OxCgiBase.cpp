/*
 * Takes one CGI request from its environment and input stream to a finished response. Run parses
 * the request, derives the user from the signed cookie and attaches the session data to that user
 * before it checks the context and calls the handler; VerifyContext depends on the results of
 * those earlier steps. Handlers fill template_ and response_ and may keep posted fields in data_.
 * The response stays in memory until the end, so a failure halfway can still replace its status
 * and body.
 */
#include "platform/cgi/OxCgiBase.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "platform/cgi/OxCgiCookie.h"
#include "platform/comm/OxCommException.h"

namespace {

// Message identifiers whose translated text ShowError displays; the HTTP status is passed
// separately.
constexpr uint32_t kNotLoggedOn = 0x40650030;
constexpr uint32_t kBadRequest = 0x40650034;
constexpr uint32_t kUnreachable = 0x40650035;

// 500 has no case of its own and takes the default phrase, as would a status not listed, so a new
// status needs a line here.
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string Setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

bool IsPlainKey(const std::string& key) {
  if (key.empty() || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const OxCgiHttpResponse& response) {
  // In CGI the web server turns the Status header into the HTTP status line; the empty line ends
  // the headers.
  out << "Status: " << response.status_ << " " << Reason(response.status_) << "\r\n"
      << "Content-Type: text/html; charset=utf-8\r\n"
      << "Cache-Control: no-store\r\n"
      << "X-Content-Type-Options: nosniff\r\n"
      << "X-Frame-Options: DENY\r\n"
      << "Content-Security-Policy: frame-ancestors 'none'; base-uri 'none'; form-action 'self'\r\n"
      << "Referrer-Policy: same-origin\r\n"
      << "\r\n"
      << response.body_;
  return out;
}

bool OxCgiBase::LoadTemplateFile(const std::string& path) {
  return template_.LoadFile(templateDir_ + "/" + path);
}

bool OxCgiBase::VerifyContext() {
  // The query string takes precedence; the form is consulted only when the query names no context.
  std::string id = queryString_["ContextId"];
  if (id.empty()) id = formData_["ContextId"];
  // Naming no context is not an error: the result is true, with nothing loaded.
  if (id.empty()) return true;
  if (!user_.empty() && data_.Load(id)) return true;
  // Set before the hook runs, so that an override already sees ContextRejected() as true.
  contextRejected_ = true;
  OnContextRejected();
  return false;
}

void OxCgiBase::LoadErrorMessage(const std::string& text) {
  // Drops whatever the handler had appended, so that the error page stands alone. The status is
  // left to the caller. The page is built here without template_, so it also works when no
  // template could be loaded.
  response_.ClearBody();
  OxHtml page = OxHtml("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>") +
                OxHtml::Text(localizer_.GetLocalizedString("OX_ERRORTITLE")) +
                OxHtml("</title>\n<style>body{font-family:sans-serif;margin:2em;color:#222}"
                       ".box{border:1px solid #c33;background:#fff4f4;padding:1em 1.5em;max-width:40em}"
                       "h1{font-size:1.3em;color:#a22}</style></head>\n<body><div class=\"box\" id=\"error\"><h1>") +
                OxHtml::Text(localizer_.GetLocalizedString("OX_ERRORTITLE")) + OxHtml("</h1>\n<p id=\"errorText\">") +
                OxHtml::Text(text) +
                OxHtml("</p>\n<p><a href=\"/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe?Page=Refresh\">") +
                OxHtml::Text(localizer_.GetLocalizedString("OX_TOJOBLIST")) + OxHtml("</a></p></div></body></html>\n");
  response_.AddToResponseBody(page.str());
}

int OxCgiBase::Initialize(const std::string& name) {
  name_ = name;
  templateDir_ = Setting("OX_CGI_TEMPLATE_DIR", ".");
  sessionManager_.Open(Setting("OX_CGI_SESSION_DB", "OxCgiSessions.db"));
  return 0;
}

void OxCgiBase::LocalizeTemplateHtml() {
  for (const std::string& key : OxCgiStringLocalizer::GetKeys()) {
    // A replacement the handler has already set under a catalogue key wins over the catalogue
    // text.
    if (!template_.HasReplacement(key)) template_.AddReplacement(key, OxHtml::Text(localizer_.GetLocalizedString(key)));
  }
}

void OxCgiBase::StoreContextData() {
  for (const auto& [name, value] : formData_.GetAll()) {
    // Unsuitable names are skipped silently and the remaining fields are still stored.
    if (!IsPlainKey(name)) continue;
    if (std::find(protectedKeys_.begin(), protectedKeys_.end(), name) != protectedKeys_.end()) continue;
    data_.Set(name, value);
  }
  data_.Flush(false);
}

void OxCgiBase::RenderTemplate() {
  // Must precede GetHtml, which builds the page from the replacements known by then.
  LocalizeTemplateHtml();
  std::string html;
  template_.GetHtml(html);
  response_.AddToResponseBody(html);
}

void OxCgiBase::CreateContext(const std::string& kind) {
  std::string id;
  // Create fills in id, which the session manager then records together with the user and kind.
  data_.Create(id, kind);
  sessionManager_.AddContextId(id, user_, kind);
  sessionManager_.Flush(false);
}

void OxCgiPelletBase::ShowError(uint32_t messageId, int status) {
  response_.SetStatus(status);
  LoadErrorMessage(OxCgiUtilities::GetTranslatedString(messageId));
}

int OxCgiPelletBase::Run(const std::string& name) {
  // Has to happen before the first input or output on the standard streams to have a dependable
  // effect.
  std::ios::sync_with_stdio(false);
  const int r = Run(name, OxCgiProcessEnvironment(), std::cin, std::cout);
  std::cout.flush();
  return r;
}

int OxCgiPelletBase::Run(const std::string& name, const OxCgiEnvironment& env, std::istream& in, std::ostream& out) {
  try {
    Initialize(name);
    request_.Read(env, in, queryString_, formData_);
    std::string key, error, cookie;
    // Neither a missing key nor a missing or refused cookie throws: user_ stays empty and the
    // request ends below with the 401 page.
    if (!OxCgiCookie::LoadKeyFromSetting(key, error)) {
      if (OxTraceLog::TracingEnabled()) OxTraceLog::Trace("no cookie key: " + error + "\n");
    } else if (request_.GetCookieValue(OxCgiCookie::kUserCookieName, cookie)) {
      OxCgiCookie::Verify(key, cookie, user_);
    }
    dataManager_.Attach(&sessionManager_, user_);
    if (OxTraceLog::TracingEnabled()) {
      OxTraceLog::Trace(name_ + " type " + std::to_string(GetCgiType()) + " " + request_.GetMethod() + "\n");
    }
    if (user_.empty()) {
      ShowError(kNotLoggedOn, 401);
    } else {
      // The result is not used: HandleRequest also runs after a refused context, so a handler has
      // to ask ContextRejected() or HasContext() itself.
      VerifyContext();
      HandleRequest();
    }
  } catch (const OxCgiBadRequest& e) {
    if (OxTraceLog::TracingEnabled()) OxTraceLog::Trace(std::string("bad request: ") + e.what() + "\n");
    ShowError(kBadRequest, e.GetStatus());
  } catch (const OxLogMessage& m) {
    if (OxTraceLog::TracingEnabled()) {
      OxTraceLog::Trace("message " + std::to_string(m.GetMessageId()) + " at " + m.GetLocation() + "\n");
    }
    OxPelletLogApp::Log(m.GetMessageId(), m.GetCategory(), m.GetLocation().c_str(), 0) << name_ << std::ends;
    const std::string text = OxCgiUtilities::GetTranslatedString(m.GetMessageId());
    // Identifiers 0x40650030 to 0x40650033 become 403 and others 500. A thrown kNotLoggedOn thus
    // gives 403, while the check above answers 401 for the same text.
    response_.SetStatus(m.GetMessageId() >= 0x40650030 && m.GetMessageId() <= 0x40650033 ? 403 : 500);
    // An identifier without a translation is shown as its decimal number, so the page is not left
    // blank.
    LoadErrorMessage(text.empty() ? std::to_string(m.GetMessageId()) : text);
  } catch (const OxCommException& e) {
    if (OxTraceLog::TracingEnabled()) OxTraceLog::Trace(std::string("comm: ") + e.what() + "\n");
    ShowError(kUnreachable, 503);
  } catch (const std::exception& e) {
    if (OxTraceLog::TracingEnabled()) OxTraceLog::Trace(std::string("failure: ") + e.what() + "\n");
    ShowError(kUnreachable, 500);
  }
  // Normal and error responses both leave here, and the exit value is 0 for both because the
  // failure is told in the response.
  out << response_ << "\n";
  return 0;
}
