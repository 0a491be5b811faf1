// Entry of the schedule page's CGI program: one request per process.
#include <cstdio>

#include "dev/WebUI/VantrelCgi/cgi/OxCgiVantrelSchedule/OxCgiVantrelSchedule.h"

static OxCgiApplication<OxCgiVantrelSchedule> theApplication(u"VantrelSchedule");

int main(int argc, char** argv) {
  if (!OxApplication::Exists()) {
    std::fputs("You must create an Application singleton\n", stderr);
    return 1;
  }
  const int r = theApplication.InitCgi(argc, argv);
  if (r != 0) return r;
  theApplication.RunCgi();
  return 0;
}
