#pragma once
// The frame of a CGI program: one request per process.
//
// OxCgiPelletBase::Run reads the settings, the request and the user's cookie, checks
// the session context and calls the handler's HandleRequest once, then writes the
// response. Anything a step throws becomes the error page: OxLogMessage with its
// identifier's text, OxCgiBadRequest with its HTTP status, a comm framework exception
// as "service cannot be reached"; nothing escapes Run.
//
// Settings (environment variables, set by the web server's configuration):
//   OX_CGI_TEMPLATE_DIR      the web interface's template directory (default ".")
//   OX_CGI_SESSION_DB        the session database (default "OxCgiSessions.db")
//   OX_CGI_COOKIE_KEY_FILE   the key of the "UserName" cookie (OxCgiCookie.h)
//
// The current user is the verified "UserName" cookie's user, empty when the cookie is
// missing or fails to verify. The context is the "ContextId" of the query string (or
// of the form) when it belongs to that user; HasContext says whether one is loaded,
// ContextRejected whether an identifier was given but refused.
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/cgi/OxCgiHtml.h"
#include "platform/cgi/OxCgiRequest.h"
#include "platform/cgi/OxCgiSession.h"
#include "platform/cgi/OxCgiText.h"
#include "platform/cgi/OxPelletLog.h"
#include "platform/foundation/OxApplication.h"
#include "platform/foundation/OxString.h"

class OxCgiHttpResponse {
 public:
  void SetStatus(int status) { status_ = status; }
  int GetStatus() const { return status_; }
  void AddToResponseBody(const std::string& text) { body_ += text; }
  void ClearBody() { body_.clear(); }
  const std::string& GetBody() const { return body_; }
  // Headers (status, type, no caching, no framing, no referrer to other sites), a blank
  // line and the body.
  friend std::ostream& operator<<(std::ostream& out, const OxCgiHttpResponse& response);

 private:
  int status_ = 200;
  std::string body_;
};

class OxCgiBase {
 public:
  virtual bool LoadTemplateFile(const std::string& path);
  virtual bool VerifyContext();
  // Called when the request named a context that is unknown or another user's.
  virtual void OnContextRejected() {}
  // Replaces the response with the error page showing `text`.
  virtual void LoadErrorMessage(const std::string& text);
  virtual ~OxCgiBase() = default;
  virtual int Initialize(const std::string& name);
  virtual int GetCgiType() = 0;
  virtual void HandleRequest() = 0;
  // Fills every {{OX_...}} placeholder of the template with the catalogue text.
  virtual void LocalizeTemplateHtml();

  // Stores the posted form fields in the session under their own names, except names
  // that are not plain identifiers (letters, digits, "_", "-", "."; at most 64) and
  // the keys the program itself owns (ProtectedKeys); then flushes.
  void StoreContextData();
  void SetProtectedKeys(std::vector<std::string> keys) { protectedKeys_ = std::move(keys); }

  const std::string& GetCurrentUser() const { return user_; }
  bool HasContext() const { return !data_.GetIdentifier().empty(); }
  bool ContextRejected() const { return contextRejected_; }
  const OxCgiHttpResponse& GetResponse() const { return response_; }

 protected:
  // Fills the template's catalogue texts and appends the page to the response.
  void RenderTemplate();
  // Creates, registers and flushes a new context of the current user.
  void CreateContext(const std::string& kind);

  std::string name_;
  std::string templateDir_ = ".";
  OxCgiHttpRequest request_;
  OxCgiQueryString queryString_;
  OxCgiFormData formData_;
  OxSessionManager sessionManager_;
  OxDataManager dataManager_;
  OxDataManager& data_ = dataManager_;
  OxHtmlTemplate template_;
  OxCgiHttpResponse response_;
  OxCgiStringLocalizer localizer_;
  std::string user_;
  bool contextRejected_ = false;
  std::vector<std::string> protectedKeys_;
};

class OxCgiPelletBase : public OxCgiBase {
 public:
  // The process's request: environment, standard input and standard output. Returns 0.
  int Run(const std::string& name);
  int Run(const std::string& name, const OxCgiEnvironment& env, std::istream& in, std::ostream& out);

 private:
  void ShowError(uint32_t messageId, int status);
};

// The application singleton's CGI face.
class OxCgiPelletApplication {
 public:
  virtual ~OxCgiPelletApplication() = default;
  virtual int InitCgi(int argc, const char* const* argv) = 0;
  virtual int RunCgi() = 0;
};

// The application singleton of a CGI program whose handler is T.
template <class T>
class OxCgiApplication : public OxCgiPelletApplication, public OxPelletLogApp, public OxApplication {
 public:
  explicit OxCgiApplication(const std::u16string& name) : OxApplication(makeString(name)), wideName_(name) {}
  int InitCgi(int argc, const char* const* argv) override {
    OxApplication::Init(argc, argv);
    return 0;
  }
  int RunCgi() override {
    T handler;
    return handler.Run(makeString(wideName_));
  }
  // Makes sure the comm framework is set up, then writes one event.
  void LogEvent(uint32_t messageId, uint32_t category, const char* file, int line, const std::string& text) {
    InitPellet();
    OxPelletLogApp::Log(messageId, category, file, line) << text << std::ends;
  }
  void TraceLine(const std::string& text) {
    if (OxTraceLog::TracingEnabled()) OxTraceLog::Trace(text + "\n");
  }

 private:
  std::u16string wideName_;
};
