/*
 * Feeds made-up environments and bodies through OxCgiHttpRequest::Read and checks the decoded
 * values or the HTTP status of the refusal. The Read helper builds the environment, runs the
 * request with the default limits and turns the exception into a number, so one table can cover
 * many bad inputs. Each case uses fresh Parsed objects, because Read fills them in place and a
 * refusal can leave them half filled.
 */
#include "platform/cgi/OxCgiRequest.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Parsed {
  OxCgiQueryString query;
  OxCgiFormData form;
  OxCgiHttpRequest request;
};

// Reads a request; returns the HTTP status of a refusal, or 0.
int Read(Parsed& p, const std::string& query, const std::string& body = "", const std::string& cookie = "",
         const std::string& method = "GET", const std::string& type = "application/x-www-form-urlencoded",
         const std::string& length = "") {
  // An empty length argument means the true body size; a test passes its own text to make the
  // header and the body disagree.
  OxCgiEnvironment env{{"REQUEST_METHOD", method}, {"QUERY_STRING", query}, {"HTTP_COOKIE", cookie},
                       {"CONTENT_TYPE", type}, {"CONTENT_LENGTH", length.empty() ? std::to_string(body.size()) : length}};
  std::istringstream in(body);
  try {
    p.request.Read(env, in, p.query, p.form);
    return 0;
  } catch (const OxCgiBadRequest& e) {
    return e.GetStatus();
  }
}

TEST(OxCgiRequest, DecodesQueryAndFormWithFirstValueWinning) {
  Parsed p;
  ASSERT_EQ(Read(p, "Action=Delete&JobName=%2FOxlumenReporter%2FJobs%2Fa+b&Action=Edit&&flag", "pageAction=save&t=l1%0D%0Al2",
                 "", "POST"),
            0);
  EXPECT_EQ(p.query["Action"], "Delete");
  EXPECT_EQ(p.query["JobName"], "/OxlumenReporter/Jobs/a b");
  EXPECT_TRUE(p.query.Has("flag"));
  EXPECT_EQ(p.query["missing"], "");
  EXPECT_EQ(p.form["pageAction"], "save");
  EXPECT_EQ(p.form["t"], "l1\r\nl2");
  // Five parts give three fields: the second "Action" is dropped as a repeat and the empty part
  // between the two "&" is skipped.
  EXPECT_EQ(p.query.GetAll().size(), 3u);
}

TEST(OxCgiRequest, RefusesMalformedOrOversizedInput) {
  // 70 KiB is over the 64 KiB value limit but under the 256 KiB body limit, so the value check has
  // to be the one that answers.
  const std::string big(70 * 1024, 'x');
  std::string manyFields;
  // With 200 fields allowed, the 201st name triggers the refusal; the whole text stays far below
  // the body limit.
  for (int i = 0; i < 201; ++i) manyFields += "f" + std::to_string(i) + "=1&";
  // Each row should break one rule only, so that its status points to that rule. The row with
  // length 999999999 has no body at all: the limit must act before anything is read.
  struct Case {
    const char* what;
    std::string query, body, method, type, length;
    int status;
  } cases[] = {
      {"broken escape at end", "a=%4", "", "GET", "", "", 400},
      {"escape with no digits", "a=%", "", "GET", "", "", 400},
      {"escape with non-hex digits", "a=%zz", "", "GET", "", "", 400},
      {"escape with one non-hex digit", "a=%4g", "", "GET", "", "", 400},
      {"NUL byte", "a=x%00y", "", "GET", "", "", 400},
      {"control byte in a name", "a%01=1", "", "GET", "", "", 400},
      {"line break in the query", "a=1%0A2", "", "GET", "", "", 400},
      {"invalid UTF-8", "a=%C3%28", "", "GET", "", "", 400},
      {"overlong UTF-8 slash", "a=%C0%AF", "", "GET", "", "", 400},
      {"UTF-16 surrogate in UTF-8", "a=%ED%A0%80", "", "GET", "", "", 400},
      {"truncated UTF-8", "a=%E2%82", "", "GET", "", "", 400},
      {"query too long", std::string(9000, 'a'), "", "GET", "", "", 414},
      {"too many fields", "", manyFields, "POST", "application/x-www-form-urlencoded", "", 413},
      {"value too large", "", "a=" + big, "POST", "application/x-www-form-urlencoded", "", 413},
      {"body too large", "", "", "POST", "application/x-www-form-urlencoded", "999999999", 413},
      {"negative length", "", "a=1", "POST", "application/x-www-form-urlencoded", "-3", 400},
      {"body shorter than its length", "", "a=1", "POST", "application/x-www-form-urlencoded", "10", 400},
      {"multipart form", "", "a=1", "POST", "multipart/form-data; boundary=x", "", 415},
      {"other method", "", "", "DELETE", "", "", 405},
  };
  for (const Case& c : cases) {
    Parsed p;
    EXPECT_EQ(Read(p, c.query, c.body, "", c.method, c.type, c.length), c.status) << c.what;
  }
}

TEST(OxCgiRequest, AcceptsValidMultibyteText) {
  Parsed p;
  ASSERT_EQ(Read(p, "u=J%C3%B6rg&e=%F0%9F%98%80"), 0);
  EXPECT_EQ(p.query["u"], "J\xC3\xB6rg");
  // Four bytes that decode to U+1F600, above 0xFFFF, so the longest sequence form is covered.
  EXPECT_EQ(p.query["e"], "\xF0\x9F\x98\x80");
}

TEST(OxCgiRequest, ReadsCookiesFirstOfANameCounts) {
  Parsed p;
  // Blanks around names, values and separators must be trimmed, the second "UserName" ignored, and
  // "junk" dropped because it has no "=".
  ASSERT_EQ(Read(p, "", "", " UserName = v1.abc ; other=2; UserName=second; junk"), 0);
  std::string v;
  ASSERT_TRUE(p.request.GetCookieValue("UserName", v));
  EXPECT_EQ(v, "v1.abc");
  EXPECT_FALSE(p.request.GetCookieValue("junk", v));
  std::string many;
  // Sixty short cookies fit easily into the 8 KiB header limit, so the 431 comes from the limit of
  // 50 cookies; the 9000-byte header below tests the size limit instead.
  for (int i = 0; i < 60; ++i) many += "c" + std::to_string(i) + "=1; ";
  Parsed q;
  EXPECT_EQ(Read(q, "", "", many), 431);
  Parsed r;
  EXPECT_EQ(Read(r, "", "", std::string(9000, 'c')), 431);
}

}  // namespace
