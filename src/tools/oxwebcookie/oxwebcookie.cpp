// oxwebcookie: prints the "UserName" cookie value of the web interface for a user,
// signed with the deployment's key (OX_CGI_COOKIE_KEY_FILE).
#include <charconv>
#include <cstdio>
#include <string>

#include "platform/cgi/OxCgiCookie.h"
#include "platform/cgi/OxCgiRequest.h"
#include "platform/foundation/OxClock.h"

// Checks the user name and lifetime, loads the signing key and prints a signed cookie value that
// expires the given number of hours from now, 8 by default. Exit code 2 means bad arguments and 1
// a key that could not be loaded.
int main(int argc, char** argv) {
  std::string user;
  int64_t hours = 8;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hours" && i + 1 < argc) {
      const std::string v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), hours);
      // The end check refuses trailing text such as 8h; the range is 1 to 720 hours.
      if (ec != std::errc() || end != v.data() + v.size() || hours < 1 || hours > 24 * 30) {
        std::fprintf(stderr, "oxwebcookie: bad --hours '%s'\n", v.c_str());
        return 2;
      }
    } else if (user.empty() && !arg.empty() && arg[0] != '-') {
      user = arg;
    } else {
      // An empty user sends a stray argument or unknown option to the usage message below.
      user.clear();
      break;
    }
  }
  if (user.empty() || !OxCgiIsCleanText(user, false) || user.size() > 256) {
    std::fputs("usage: oxwebcookie [--hours N] USER   (key from OX_CGI_COOKIE_KEY_FILE)\n", stderr);
    return 2;
  }
  std::string key, error;
  if (!OxCgiCookie::LoadKeyFromSetting(key, error)) {
    std::fprintf(stderr, "oxwebcookie: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", OxCgiCookie::Sign(key, user, OxClock::NowSeconds() + hours * 3600).c_str());
  return 0;
}
