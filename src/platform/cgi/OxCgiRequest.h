#pragma once
// The CGI request: environment, query string, url-encoded form and cookies.
//
// Parsing is strict and bounded. A request breaks a rule when a text is over its size
// limit, has too many fields, carries a broken percent escape, a NUL or other control
// byte (tab, CR and LF are allowed in form values), or invalid UTF-8; parsing then
// throws OxCgiBadRequest and nothing of the request is used. A repeated name keeps its
// first value. Only GET and POST with application/x-www-form-urlencoded (or no body)
// are accepted. Not thread-safe; one per request.
#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/OxException.h"

struct OxCgiLimits {
  size_t maxQueryBytes = 8 * 1024;
  size_t maxBodyBytes = 256 * 1024;
  size_t maxFields = 200;
  size_t maxNameBytes = 128;
  size_t maxValueBytes = 64 * 1024;
  size_t maxCookieHeaderBytes = 8 * 1024;
  size_t maxCookies = 50;
};

class OxCgiBadRequest : public OxException {
 public:
  // `status` is the HTTP status to answer with (400, 405, 413, 415).
  OxCgiBadRequest(const std::string& message, int status) : OxException(message, 0), status_(status) {}
  int GetStatus() const { return status_; }

 private:
  int status_;
};

// Name/value pairs in arrival order; operator[] gives the first value or "".
class OxCgiParameters {
 public:
  // Parses "a=1&b=2" (form-urlencoded: "+" is a blank). Throws OxCgiBadRequest.
  void Parse(std::string_view text, const OxCgiLimits& limits, bool allowLineBreaks);
  std::string operator[](const std::string& name) const;
  bool Has(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& GetAll() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class OxCgiQueryString : public OxCgiParameters {};
class OxCgiFormData : public OxCgiParameters {};

// Percent-decoding of one component; false on a broken escape. `plusIsBlank` for forms.
bool OxCgiUrlDecode(std::string_view in, bool plusIsBlank, std::string& out);
// True when the bytes are valid UTF-8 without NUL or control bytes (tab, CR and LF
// only when `allowLineBreaks`).
bool OxCgiIsCleanText(std::string_view text, bool allowLineBreaks);

// The CGI environment: the variables a web server sets for the request.
using OxCgiEnvironment = std::map<std::string, std::string>;
// The process environment's CGI variables.
OxCgiEnvironment OxCgiProcessEnvironment();

class OxCgiHttpRequest {
 public:
  // Reads the environment and, for a POST, CONTENT_LENGTH bytes of the body into the
  // query string and form. Throws OxCgiBadRequest.
  void Read(const OxCgiEnvironment& env, std::istream& body, OxCgiQueryString& query, OxCgiFormData& form,
            const OxCgiLimits& limits = {});
  // The value of the named cookie; false when there is none.
  bool GetCookieValue(const std::string& name, std::string& value) const;
  const std::string& GetMethod() const { return method_; }
  std::string GetEnv(const std::string& name) const;

 private:
  OxCgiEnvironment env_;
  std::string method_;
  std::map<std::string, std::string> cookies_;
};
