/*
 * Signs values with a fixed key under a manual clock and checks what Verify accepts, then does the
 * same for key files. The forged values are put together from parts of properly signed ones, so
 * that a refusal can be traced to the changed part.
 */
#include "platform/cgi/OxCgiCookie.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/foundation/OxClock.h"

namespace {

// Exactly 32 bytes, the shortest key that Verify accepts.
const std::string kKey(32, 'k');

TEST(OxCgiCookie, SignedValueVerifiesUntilItExpires) {
  OxManualClockScope clock(1'700'000'000'000LL);
  const std::string value = OxCgiCookie::Sign(kKey, "DOMAIN\\alice", 1'700'000'100);
  std::string user;
  ASSERT_TRUE(OxCgiCookie::Verify(kKey, value, user));
  EXPECT_EQ(user, "DOMAIN\\alice");
  // 100,000 milliseconds bring the clock to 1,700,000,100, the expiry itself, which is already too
  // late.
  OxClock::Advance(100'000);
  EXPECT_FALSE(OxCgiCookie::Verify(kKey, value, user));
  EXPECT_EQ(user, "");
}

TEST(OxCgiCookie, AnyChangeOrOtherKeyMeansNoUser) {
  OxManualClockScope clock(1'700'000'000'000LL);
  const std::string value = OxCgiCookie::Sign(kKey, "alice", 1'800'000'000);
  const std::string bob = OxCgiCookie::Sign(kKey, "bob", 1'800'000'000);
  // The dots on either side of the expiry.
  const size_t a = value.find('.', 3), b = value.find('.', a + 1);
  const std::string forged[] = {
      "v1." + bob.substr(3, bob.find('.', 3) - 3) + value.substr(a),  // another name, alice's MAC
      value.substr(0, a + 1) + "1900000000" + value.substr(b),        // later expiry
      value.substr(0, value.size() - 1),                              // truncated
      value + "A",
      value.substr(0, b),
      "v2" + value.substr(2),
      "",
      "v1...",
      "v1.YWxpY2U.01800000000" + value.substr(b),                     // same number, other text
  };
  std::string user;
  for (const std::string& f : forged) EXPECT_FALSE(OxCgiCookie::Verify(kKey, f, user)) << f;
  EXPECT_FALSE(OxCgiCookie::Verify(std::string(32, 'x'), value, user));
  EXPECT_FALSE(OxCgiCookie::Verify("short", value, user));
  // The untouched value still passes, so the refusals above are not due to the clock or the key.
  EXPECT_TRUE(OxCgiCookie::Verify(kKey, value, user));
}

TEST(OxCgiCookie, KeyFileNeedsThirtyTwoBytes) {
  const std::string path = ::testing::TempDir() + "/ox_cookie_key";
  std::string key, error;
  // 64 hex digits decode to 32 bytes of 0xAA once the newline is trimmed. The temporary stream
  // closes at the end of the statement, before the file is read.
  std::ofstream(path) << std::string(64, 'a') << "\n";
  ASSERT_TRUE(OxCgiCookie::LoadKeyFile(path, key, error));
  EXPECT_EQ(key, std::string(32, '\xaa'));
  // Replaces the earlier content; four hex digits give only two bytes.
  std::ofstream(path) << "abcd";
  EXPECT_FALSE(OxCgiCookie::LoadKeyFile(path, key, error));
  EXPECT_TRUE(key.empty());
  EXPECT_FALSE(OxCgiCookie::LoadKeyFile(path + ".missing", key, error));
  std::remove(path.c_str());
}

}  // namespace
