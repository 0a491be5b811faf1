/*
 * The tests run the page's request handler in process against a policy server that listens on the
 * loopback address. A global environment starts that server once and passes its port, the session
 * database, the cookie key and the template folder to the handler through environment variables.
 * Request builds the CGI input and splits the output, and ContextOf takes the context identifier
 * out of a page so that the next request can carry it. Jobs are planted and checked directly in
 * the server's store, so the expectations don't rest on the page's own answer. The store and the
 * session database are shared by the whole run; the fixture empties only the jobs. The last two
 * tests call static functions and send no request.
 */
#include "dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxCgiVantrelSchedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxVantrelCommon.h"
#include "platform/cgi/OxCgiCookie.h"
#include "platform/foundation/OxClock.h"
#include "tools/OxPolicyServer/OxPolicyServerHost.h"
#include "platform/testing/OxTestFiles.h"

namespace {

// SetUp writes this key to the file the handler is pointed at, and Request signs the cookies with
// it. Both sides must use the same bytes, or a request counts as not logged on.
const std::string kKey(32, 'q');

// One answer of the handler, without its headers: Request keeps the status number and what follows
// the first blank line.
struct Reply {
  int status = 0;
  std::string body;
};

// One policy server for the whole program (the comm framework is set up once per
// process), with the page's settings pointing at it.
class PageEnvironment : public ::testing::Environment {
 public:
  // The server must be listening before its port can be put into OX_POLICY_SERVER. A failed ASSERT
  // returns from here at once, so the variables below it are then not set.
  void SetUp() override {
    temp_ = std::make_unique<OxTempDir>("ox_vantrel_test");
    dir_ = temp_->Path();
    // The temporary stream is closed at the end of this statement, so the key is on disk before
    // any handler reads it.
    std::ofstream(dir_ / "key") << kKey;
    host_ = std::make_unique<OxPolicyServerHost>((dir_ / "policy.db").string());
    std::string error;
    ASSERT_TRUE(host_->SeedIfEmpty("", error)) << error;
    // 0x7F000001 is 127.0.0.1. Port 0 lets the system choose a free one, which is why the port is
    // read back with GetBoundPort instead of being a constant here.
    ASSERT_EQ(host_->Open(0x7F000001, 0), 0u);
    ::setenv("OX_POLICY_SERVER", ("127.0.0.1:" + std::to_string(host_->GetBoundPort())).c_str(), 1);
    ::setenv("OX_CGI_SESSION_DB", (dir_ / "sessions.db").c_str(), 1);
    ::setenv("OX_CGI_COOKIE_KEY_FILE", (dir_ / "key").c_str(), 1);
    ::setenv("OX_CGI_TEMPLATE_DIR", OX_WEBUI_DIR, 1);
    // The tests use "admin" as the administrator. "alice" and "bob" are given no role here and
    // stand for ordinary users.
    host_->Store().SetRole("admin", 1);
  }
  // The server goes first because its database file lies in the directory held by temp_.
  void TearDown() override {
    host_.reset();
    temp_.reset();
  }
  // Static so that the free helper functions can reach the store. It may be called only between
  // SetUp and TearDown, because host_ is null outside of them.
  static OxPolicyStore& Store() { return host_->Store(); }

 private:
  std::unique_ptr<OxTempDir> temp_;
  std::filesystem::path dir_;
  static inline std::unique_ptr<OxPolicyServerHost> host_;
};

// The initializer registers the environment before the tests run, and googletest takes ownership
// of the object, so nothing here deletes it. The pointer exists only to give the call a place at
// namespace scope.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PageEnvironment);

// Sends one request through a fresh handler, so nothing carries over in memory: what one request
// leaves for the next lies in the session database or the policy store. A non-empty body makes it
// a POST, and the query is passed in both cases. An empty user sends no cookie at all.
Reply Request(const std::string& user, const std::string& query, const std::string& body = "") {
  OxCgiEnvironment env{{"REQUEST_METHOD", body.empty() ? "GET" : "POST"},
                       {"QUERY_STRING", query},
                       {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                       {"CONTENT_LENGTH", std::to_string(body.size())}};
  if (!user.empty()) {
    // The cookie expires 600 seconds from now, long enough for the request that follows at once.
    env["HTTP_COOKIE"] = "UserName=" + OxCgiCookie::Sign(kKey, user, OxClock::NowSeconds() + 600);
  }
  std::istringstream in(body);
  std::ostringstream out;
  OxCgiVantrelSchedule handler;
  handler.Run("VantrelSchedule", env, in, out);
  Reply r;
  const std::string text = out.str();
  // Skips the first eight characters of the output to reach the status number; atoi then stops at
  // the first character that is not a digit.
  r.status = std::atoi(text.c_str() + 8);
  // The body begins behind the first blank line; 4 is the length of the two line ends searched
  // for.
  r.body = text.substr(text.find("\r\n\r\n") + 4);
  return r;
}

// Takes the 32 characters after the first "?ContextId=", which is 11 characters long. The delete
// links of the job list carry "&ContextId=" and so don't match. The result is empty when the page
// has no such link, as on a first request that was refused.
std::string ContextOf(const Reply& r) {
  const size_t at = r.body.find("?ContextId=");
  return at == std::string::npos ? std::string() : r.body.substr(at + 11, 32);
}

// A job has two halves, and the list page needs both: its settings as values below the name, and
// the entry with start, end and status. Status 0 is shown as "Waiting" and 1 as "Running". A
// failed ASSERT leaves only this helper, and the calling test goes on.
void StoreJob(const std::string& name, const std::string& author, int32_t status, const std::string& sendFile,
              const std::string& type = "LaunchProgram", const std::string& page = "RunWeekly") {
  OxPolicyStore& s = PageEnvironment::Store();
  ASSERT_EQ(s.Set({{name + "/SendFile", sendFile}, {name + "/JobType", type}, {name + "/SchedulePage", page},
                   {name + "/author", author}},
                  true),
            0u);
  ASSERT_EQ(s.PutJob({name, "2026-12-01 06:00", "", status}), 0u);
}

// Entries and settings are stored apart, so each half is removed by its own call. The entries are
// copied into a vector first, so deleting them doesn't disturb the loop. Roles and sessions stay.
void RemoveJobs() {
  std::vector<OxPolicyStore::Job> jobs;
  PageEnvironment::Store().Jobs(jobs);
  for (auto& j : jobs) PageEnvironment::Store().DeleteJob(j.name);
  PageEnvironment::Store().DeleteTree("/OxlumenReporter/Jobs");
}

// Looks at the job entries only. Tests that also care about the settings read the "/author" value
// themselves.
bool JobExists(const std::string& name) {
  std::vector<OxPolicyStore::Job> jobs;
  PageEnvironment::Store().Jobs(jobs);
  for (auto& j : jobs) {
    if (j.name == name) return true;
  }
  return false;
}

// Clears the jobs before each test, since one store serves the whole run and a leftover job would
// show up in the next list or count.
class OxCgiVantrelScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { RemoveJobs(); }
};

// Job 1 is waiting and gets working links, job 2 is running and gets disabled ones. Job 3 would
// qualify by itself, but it comes after the running job, where the list ends. This relies on the
// jobs being returned in the order they are stored here.
TEST_F(OxCgiVantrelScheduleTest, JobListRowsAreTheFixedFragmentsWithEscapedValues) {
  StoreJob("/OxlumenReporter/Jobs/alice/1", "alice", 0, "A <report>");
  StoreJob("/OxlumenReporter/Jobs/alice/2", "alice", 1, "B");
  StoreJob("/OxlumenReporter/Jobs/alice/3", "alice", 0, "C");
  StoreJob("/OxlumenReporter/Jobs/alice/4", "alice", 0, "not a program", "Archive");
  const Reply r = Request("alice", "Page=Refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = ContextOf(r);
  ASSERT_EQ(id.size(), 32u);
  // The row is compared byte for byte, so a changed blank or attribute order in BuildJobListPage
  // fails here. The delete links must carry the context of this same reply, while the edit links
  // carry none.
  const std::string rowA =
      "<tr valign=\"middle\">\n<td><p class=\"nav\">A &lt;report&gt;</p></td>\n<td><p class=\"nav\">Weekly run</p></td>\n"
      "<td><p class=\"nav\">2026-12-01 06:00</p></td>\n<td><p class=\"nav\"></p></td>\n"
      "<td><p class=\"green\">Waiting</p></td>\n"
      "<td align=\"right\"><a href=\"/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe?Action=Edit&JobName=/OxlumenReporter/"
      "Jobs/alice/1\"><img src=\"/Oxlumen/common/images/edit.gif\" Title=\"Edit this job\" border=\"0\"></a></td>\n"
      "<td align=\"left\"><a class=\"smalllink\"href=\"/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe?Action=Edit&JobName="
      "/OxlumenReporter/Jobs/alice/1\">Edit</a></td>\n"
      "<td align=\"right\"><a href=\"/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe?Action=Delete&JobName=/OxlumenReporter/"
      "Jobs/alice/1&ContextId=" + id + "\"><img src=\"/Oxlumen/common/images/delete.gif\" Title=\"Delete this job\" "
      "border=\"0\"></a></td>\n"
      "<td align=\"left\"><a class=\"smalllink\"href=\"/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe?Action=Delete&JobName="
      "/OxlumenReporter/Jobs/alice/1&ContextId=" + id + "\">Delete</a></td>\n</tr>\n";
  EXPECT_NE(r.body.find(rowA), std::string::npos) << r.body;
  // A running job keeps its address in the link; the two added attributes and the other image mark
  // it as disabled. The double blanks come from joining fragments that each bring their own.
  EXPECT_NE(r.body.find("<td align=\"right\"><a href=\"/Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe?Action=Edit&JobName="
                        "/OxlumenReporter/Jobs/alice/2\" disabled=\"true\"  onclick=\"return false;\" ><img "
                        "src=\"/Oxlumen/common/images/edit_disabled.gif\""),
            std::string::npos);
  EXPECT_NE(r.body.find("<td><p class=\"green\">Running</p></td>"), std::string::npos);
  EXPECT_EQ(r.body.find(">C</p>"), std::string::npos) << "the list stops after a running job";
  EXPECT_EQ(r.body.find("not a program"), std::string::npos);
  // Alice is no administrator, so an empty cell across six columns stands where the "view all"
  // checkbox would be.
  EXPECT_NE(r.body.find("<td colspan=\"6\">&nbsp;</td>\n"), std::string::npos);
  EXPECT_NE(r.body.find("onClick=\"return false;\" disabled"), std::string::npos) << "empty audit log";
}

// Both conditions are needed: Alice asks for all jobs without the role, and the administrator has
// the role but doesn't ask; neither sees Bob's job. The stored author "DOMAIN%2fbob" is read as
// "DOMAIN/bob", and only the last part, "bob", is shown.
TEST_F(OxCgiVantrelScheduleTest, OtherUsersJobsOnlyForAnAdministratorWithViewAll) {
  StoreJob("/OxlumenReporter/Jobs/bob/1", "DOMAIN%2fbob", 0, "Bob's job");
  EXPECT_EQ(Request("alice", "Page=Refresh&viewAll=true").body.find("Bob&#39;s job"), std::string::npos);
  EXPECT_EQ(Request("admin", "Page=Refresh").body.find("Bob&#39;s job"), std::string::npos);
  const Reply r = Request("admin", "Page=Refresh&viewAll=true");
  EXPECT_NE(r.body.find("<td><p class=\"nav\">Bob&#39;s job<br><b>&nbsp;&nbsp;&nbsp;by&nbsp;bob</b></p></td>\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("onclick=\"checkViewAllJobs()\" checked>&nbsp;View all users&#39; jobs</p></td>\n"
                        "<td colspan=\"5\">&nbsp;</td>\n"),
            std::string::npos);
}

// Slashes stay as they are, while "&", "#" and the quote become %26, %23 and %22. The percent sign
// is encoded too, so a stored "%2f" travels as "%252f" and decodes once to the exact name, not to
// a slash.
TEST_F(OxCgiVantrelScheduleTest, LinkNamesArePercentEncoded) {
  StoreJob("/OxlumenReporter/Jobs/alice/a&b#c%2fd\"e", "alice", 0, "x");
  const Reply r = Request("alice", "Page=Refresh");
  EXPECT_NE(r.body.find("JobName=/OxlumenReporter/Jobs/alice/a%26b%23c%252fd%22e\""), std::string::npos) << r.body;
}

// A delete needs a context of the requesting user and a job that this user wrote, unless the user
// is an administrator. Each refused case breaks one of these rules or gives a name that is not a
// job path.
TEST_F(OxCgiVantrelScheduleTest, DeleteNeedsTheUsersContextAndJob) {
  StoreJob("/OxlumenReporter/Jobs/bob/1", "bob", 0, "Bob's job");
  StoreJob("/OxlumenReporter/Jobs/alice/1", "alice", 0, "Alice's job");
  // The contexts are fetched once and used again below. Alice's still works for the successful
  // delete after the refusals.
  const std::string aliceContext = ContextOf(Request("alice", "Page=Refresh"));
  const std::string bobContext = ContextOf(Request("bob", "Page=Refresh"));
  struct Case {
    const char* what;
    std::string query;
    int status;
  } refused[] = {
      {"no context", "Action=Delete&JobName=/OxlumenReporter/Jobs/alice/1", 403},
      {"another user's context", "Action=Delete&JobName=/OxlumenReporter/Jobs/alice/1&ContextId=" + bobContext, 403},
      {"another user's job", "Action=Delete&JobName=/OxlumenReporter/Jobs/bob/1&ContextId=" + aliceContext, 403},
      {"a path outside the jobs", "Action=Delete&JobName=/&ContextId=" + aliceContext, 403},
      {"a path with ..", "Action=Delete&JobName=/OxlumenReporter/Jobs/alice/..&ContextId=" + aliceContext, 403},
  };
  // The last two cases already fail the path check, before an author is read, yet they give the
  // same 403 as a foreign job.
  for (const Case& c : refused) {
    const Reply r = Request("alice", c.query);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_NE(r.body.find("id=\"errorText\""), std::string::npos) << c.what;
  }
  // After the refusals both entries must still be there, and so must the settings of Bob's job, as
  // a delete removes the two halves in separate steps.
  EXPECT_TRUE(JobExists("/OxlumenReporter/Jobs/bob/1"));
  EXPECT_TRUE(JobExists("/OxlumenReporter/Jobs/alice/1"));
  std::string value;
  EXPECT_EQ(PageEnvironment::Store().Get("/OxlumenReporter/Jobs/bob/1/author", value), 0u);

  const Reply ok = Request("alice", "Action=Delete&JobName=/OxlumenReporter/Jobs/alice/1&ContextId=" + aliceContext);
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(JobExists("/OxlumenReporter/Jobs/alice/1"));
  EXPECT_NE(PageEnvironment::Store().Get("/OxlumenReporter/Jobs/alice/1/author", value), 0u);
  // An administrator may delete anybody's job.
  const std::string adminContext = ContextOf(Request("admin", "Page=Refresh"));
  EXPECT_EQ(Request("admin", "Action=Delete&JobName=/OxlumenReporter/Jobs/bob/1&ContextId=" + adminContext).status, 200);
  EXPECT_FALSE(JobExists("/OxlumenReporter/Jobs/bob/1"));
}

// The first request posts only a report name, with no context and no pageAction, and gets the form
// with its weekly defaults. The posted text must come back escaped, and posted fields such as
// "author" and "Program" must not end up in the new context.
TEST_F(OxCgiVantrelScheduleTest, FirstArrivalShowsTheWeeklyDefaultsAndEscapesTheReport) {
  const Reply r = Request("alice", "",
                          "SendFile=%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E%22&path=javascript%3Aalert(2)"
                          "&author=mallory&Program=evil");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("<script>alert(1)"), std::string::npos);
  // The double quote comes back as a numeric character reference, so it can't end the value
  // attribute early.
  EXPECT_NE(r.body.find("value=\"&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#147;\""), std::string::npos);
  // Index 5, counted from Monday as 0, is the same default as the selected Saturday option checked
  // next.
  EXPECT_NE(r.body.find("document.form1.DayOfWeek.selectedIndex = 5\n"), std::string::npos);
  EXPECT_NE(r.body.find("<option value=\"Saturday\" selected>Saturday</option>\n"), std::string::npos);
  EXPECT_NE(r.body.find("<option value=\"RunWeekly\" selected>"), std::string::npos);
  EXPECT_NE(r.body.find("onclick=\"formSubmit()\""), std::string::npos);
  // Posted fields never replace the keys the program owns.
  OxSessionManager sessions;
  // Reads the context directly from the handler's session database. It is attached as "alice"
  // because a context belongs to one user.
  sessions.Open(std::getenv("OX_CGI_SESSION_DB"));
  OxDataManager data;
  data.Attach(&sessions, "alice");
  ASSERT_TRUE(data.Load(ContextOf(r)));
  EXPECT_EQ(data.Get("author"), "alice");
  EXPECT_EQ(data.Get("Program"), "c:\\perl\\bin\\perl.exe");
  EXPECT_EQ(data.Get("KeepTrend"), "yes");
}

// The last request asks for two things at once: a save in the body and a delete in the query. The
// save must win, so the old job stays and a second one appears.
TEST_F(OxCgiVantrelScheduleTest, SaveGoesBeforeDeleteAndStoresTheJob) {
  StoreJob("/OxlumenReporter/Jobs/alice/1", "alice", 0, "Old");
  const std::string id = ContextOf(Request("alice", "", "SendFile=Traffic"));
  // The confirm step puts the form values into the context. The save below posts nothing but its
  // pageAction and takes the report and its times from there.
  const Reply confirm = Request("alice", "ContextId=" + id,
                                "pageAction=confirm&ReportName=Traffic&StartHour=6&StartMinute=30&DayOfWeek=Monday"
                                "&DateRangeType=Relative&RelativeCount=3&RelativeType=weeks");
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_NE(confirm.body.find("Last 3 weeks"), std::string::npos);
  const Reply save =
      Request("alice", "Action=Delete&JobName=/OxlumenReporter/Jobs/alice/1&ContextId=" + id, "pageAction=save");
  ASSERT_EQ(save.status, 200) << save.body;
  EXPECT_TRUE(JobExists("/OxlumenReporter/Jobs/alice/1"));
  std::vector<OxPolicyStore::Job> jobs;
  PageEnvironment::Store().Jobs(jobs);
  ASSERT_EQ(jobs.size(), 2u);
  // No order of the two jobs is assumed: the new one is whichever is not the old one.
  const std::string saved = jobs[0].name == "/OxlumenReporter/Jobs/alice/1" ? jobs[1].name : jobs[0].name;
  std::map<std::string, std::string> record;
  PageEnvironment::Store().Tree(saved, record);
  EXPECT_EQ(record["SendFile"], "Traffic");
  EXPECT_EQ(record["JobType"], "LaunchProgram");
  EXPECT_EQ(record["author"], "alice");
  // These keys steer the pages and live in the context, but must not get into the stored job
  // record.
  EXPECT_EQ(record.count("JobAction"), 0u);
  EXPECT_EQ(record.count("KeepTrend"), 0u);
  EXPECT_EQ(record.count("pageAction"), 0u);
}

// Saving an edited job stores it under a new name and removes the old one. When an administrator
// does this, the new job must stay in Bob's folder with Bob as its author, not move to the
// administrator.
TEST_F(OxCgiVantrelScheduleTest, AnAdministratorsEditKeepsTheOwnersFolder) {
  StoreJob("/OxlumenReporter/Jobs/bob/1", "bob", 0, "Bob's job");
  // Bob's edit form, taken by Alice: saving it is refused and changes nothing.
  const Reply bobsForm = Request("bob", "Action=Edit&JobName=/OxlumenReporter/Jobs/bob/1");
  ASSERT_EQ(bobsForm.status, 200) << bobsForm.body;
  // The context was made for Bob, so Alice's cookie doesn't fit it and the request ends before
  // anything is saved.
  EXPECT_EQ(Request("alice", "ContextId=" + ContextOf(bobsForm), "pageAction=save").status, 403);
  EXPECT_TRUE(JobExists("/OxlumenReporter/Jobs/bob/1"));

  const Reply form = Request("admin", "Action=Edit&JobName=/OxlumenReporter/Jobs/bob/1");
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("value=\"Bob&#39;s job\""), std::string::npos);
  const std::string id = ContextOf(form);
  ASSERT_EQ(Request("admin", "ContextId=" + id,
                    "pageAction=confirm&ReportName=Bob%27s+job&StartHour=1&StartMinute=0&DateRangeType=AllDates")
                .status,
            200);
  const Reply save = Request("admin", "ContextId=" + id, "pageAction=save");
  ASSERT_EQ(save.status, 200) << save.body;
  EXPECT_FALSE(JobExists("/OxlumenReporter/Jobs/bob/1"));
  std::string value;
  EXPECT_NE(PageEnvironment::Store().Get("/OxlumenReporter/Jobs/bob/1/author", value), 0u);
  std::vector<OxPolicyStore::Job> jobs;
  PageEnvironment::Store().Jobs(jobs);
  ASSERT_EQ(jobs.size(), 1u);
  // With 0 as the position, rfind tests only for a prefix: the folder must be Bob's, while the
  // last part of the name is free.
  EXPECT_EQ(jobs[0].name.rfind("/OxlumenReporter/Jobs/bob/", 0), 0u) << jobs[0].name;
  ASSERT_EQ(PageEnvironment::Store().Get(jobs[0].name + "/author", value), 0u);
  EXPECT_EQ(value, "bob");
}

// In the context a line end is kept as "$^" and a slash as "%2f", so "2/2" is stored as "2%2f2".
// The summary page turns both back, into a line break and a slash, and escapes the rest of the
// text.
TEST_F(OxCgiVantrelScheduleTest, CustomMailIsStoredWithLineMarksAndShownEscaped) {
  const std::string id = ContextOf(Request("alice", "", "SendFile=T"));
  const Reply r = Request("alice", "ContextId=" + id,
                          "pageAction=confirm&ReportName=T&DateRangeType=AllDates&customheaderbody=on"
                          "&EmailSubject=a%2Fb+%3Cb%3E&EmailText=line+1%0D%0A%3Cscript%3Ex%3C%2Fscript%3E+2%2F2");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("id=\"emailText\">line 1<br>&nbsp;&lt;script&gt;x&lt;/script&gt; 2/2</p>"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("id=\"emailSubject\">a/b &lt;b&gt;</span>"), std::string::npos);
  OxSessionManager sessions;
  sessions.Open(std::getenv("OX_CGI_SESSION_DB"));
  OxDataManager data;
  data.Attach(&sessions, "alice");
  ASSERT_TRUE(data.Load(id));
  EXPECT_EQ(data.Get("EmailText"), "line 1$^<script>x<%2fscript> 2%2f2");
  EXPECT_EQ(data.Get("EmailSubject"), "a%2fb <b>");
}

// Count 0 gives "This", 1 gives "Last" without a number, and a larger count such as 3 gives "Last
// 3". The unit is appended as it was sent, hence "This days". All three rounds use one context, so
// each confirm must replace the earlier count.
TEST_F(OxCgiVantrelScheduleTest, RelativeRangeTexts) {
  const std::string id = ContextOf(Request("alice", "", "SendFile=T"));
  for (auto [count, text] : {std::pair{"0", "This days"}, {"1", "Last days"}, {"3", "Last 3 days"}}) {
    const Reply r = Request("alice", "ContextId=" + id,
                            std::string("pageAction=confirm&ReportName=T&DateRangeType=Relative&RelativeType=days"
                                        "&RelativeCount=") + count);
    EXPECT_NE(r.body.find(std::string("id=\"dateRange\">") + text + "<"), std::string::npos) << count;
  }
}

// No cookie gives 401, a broken escape or an encoded zero byte gives 400, and a name that may not
// be edited gives 403. A missing job and another user's job share that status, so the number alone
// doesn't tell them apart.
TEST_F(OxCgiVantrelScheduleTest, BadRequestsGetTheErrorPage) {
  EXPECT_EQ(Request("", "Page=Refresh").status, 401);
  EXPECT_EQ(Request("alice", "Page=Refresh&x=%zz").status, 400);
  EXPECT_EQ(Request("alice", "Page=Refresh&x=%00").status, 400);
  EXPECT_EQ(Request("alice", "Action=Edit&JobName=/etc/passwd").status, 403);
  EXPECT_EQ(Request("alice", "Action=Edit&JobName=/OxlumenReporter/Jobs/alice/none").status, 403);
  StoreJob("/OxlumenReporter/Jobs/bob/1", "bob", 0, "Bob's job");
  EXPECT_EQ(Request("alice", "Action=Edit&JobName=/OxlumenReporter/Jobs/bob/1").status, 403);
}

// The current day is passed in, so the results don't depend on the clock.
TEST(OxCgiVantrelScheduleDates, MonthlyAndWeeklyRuns) {
  using OxVantrel::MonthlyRunDate;
  EXPECT_EQ(MonthlyRunDate(31, {2026, 11, 10}), (OxDate{2026, 11, 30}));  // 30-day month: its last day
  EXPECT_EQ(MonthlyRunDate(5, {2026, 11, 20}), (OxDate{2026, 12, 5}));    // passed: next month
  // December rolls over into January of the next year.
  EXPECT_EQ(MonthlyRunDate(5, {2026, 12, 20}), (OxDate{2027, 1, 5}));
  // A day equal to today has not passed yet, so the job runs this month.
  EXPECT_EQ(MonthlyRunDate(20, {2026, 11, 20}), (OxDate{2026, 11, 20}));
  EXPECT_EQ(MonthlyRunDate(29, {2028, 2, 3}), (OxDate{2028, 2, 29}));     // leap year
  // February 2027 has 28 days, fewer than 29, so its last day is taken.
  EXPECT_EQ(MonthlyRunDate(29, {2027, 2, 3}), (OxDate{2027, 2, 28}));
  // 2026-12-18 is a Friday.
  EXPECT_EQ(OxVantrel::WeeklyRunDate("Friday", {2026, 12, 18}), (OxDate{2026, 12, 18}));
  // From Friday the 18th, Monday is three days ahead, the 21st.
  EXPECT_EQ(OxVantrel::WeeklyRunDate("Monday", {2026, 12, 18}), (OxDate{2026, 12, 21}));
  EXPECT_EQ(OxVantrel::WeeklyRunDate("Thursday", {2026, 12, 30}), (OxDate{2026, 12, 31}));
  // The 27th is a Sunday, so the next Saturday is six days later, across the end of the year.
  EXPECT_EQ(OxVantrel::WeeklyRunDate("Saturday", {2026, 12, 27}), (OxDate{2027, 1, 2}));
}

// A job path has exactly two non-empty parts after the fixed prefix, and neither may be "..". A
// backslash in the owner is allowed, for names with a domain.
TEST(OxCgiVantrelSchedulePaths, OnlyJobPathsCount) {
  EXPECT_TRUE(OxCgiVantrelSchedule::IsJobPath("/OxlumenReporter/Jobs/DOMAIN\\alice/20261218-1"));
  for (const char* bad : {"", "/", "/OxlumenReporter/Jobs/", "/OxlumenReporter/Jobs/alice", "/OxlumenReporter/Jobs/alice/",
                          "/OxlumenReporter/Jobs/alice/1/x", "/OxlumenReporter/Jobs//1", "/OxlumenReporter/Jobs/../1",
                          "/OxlumenReporter/Jobs/alice/..", "/Other/Jobs/alice/1", "OxlumenReporter/Jobs/alice/1"}) {
    EXPECT_FALSE(OxCgiVantrelSchedule::IsJobPath(bad)) << bad;
  }
}

}  // namespace
