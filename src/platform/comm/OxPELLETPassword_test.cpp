/*
 * Checks the password value: its empty form, the shape of the derived text, equality, and the
 * effect of the salt. The expected texts depend on the process-wide salt, so a test that changes
 * it does so through a scope object.
 */
#include "platform/comm/OxPELLETPassword.h"

#include <gtest/gtest.h>

namespace {

// PBKDF2-HMAC-SHA256("password", default salt, 20000 iterations), computed independently.
constexpr const char* kExpectedDefaultSaltPassword =
    "445d25ac06875f968826a0c6563cb45d9ecd476c895e6c71def13b2168599939";

// Sets the salt for one scope. The destructor sets the default salt explicitly, it does not return
// to the unset state, so from then on OX_PASSWORD_SALT is no longer consulted in this process.
class SaltScope {
 public:
  explicit SaltScope(const std::string& salt) { OxPELLETPassword::SetDeploymentSalt(salt); }
  ~SaltScope() { OxPELLETPassword::SetDeploymentSalt(OxPELLETPassword::kDefaultSalt); }
};

TEST(OxPELLETPassword, EmptyByDefaultAndFromEmptySecret) {
  OxPELLETPassword none;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_TRUE(none.GetEncryptedPassword().empty());
  EXPECT_EQ(none, OxPELLETPassword(u"", false));
  EXPECT_EQ(none, OxPELLETPassword(u"", true));
}

TEST(OxPELLETPassword, EncryptedTextIsHexAndHidesTheSecret) {
  // The non-ASCII letter takes the secret through the UTF-8 conversion too.
  OxPELLETPassword p(u"s3cret-Jörg", false);
  const std::string text = makeString(p.GetEncryptedPassword());
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST(OxPELLETPassword, EqualityAcrossObjectsAndForms) {
  const OxPELLETPassword a(u"alpha", false);
  OxPELLETPassword b;
  b.SetPassword(u"alpha", false);
  const OxPELLETPassword fromText(a.GetEncryptedPassword(), true);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, fromText);
  EXPECT_NE(a, OxPELLETPassword(u"Alpha", false));
  // The lengths differ, 64 against 0, so no characters are compared.
  EXPECT_NE(a, OxPELLETPassword());
  // Encrypted text taken as it stands is not derived again.
  EXPECT_NE(a, OxPELLETPassword(u"alpha", true));
}

// A fixed vector: other processes (and older stores) must derive the same text.
TEST(OxPELLETPassword, DerivationIsStableForTheDefaultSalt) {
  const OxPELLETPassword p(u"password", false);
  const OxPELLETPassword again(u"password", false);
  EXPECT_EQ(p.GetEncryptedPassword(), again.GetEncryptedPassword());
  // Holds only while the default salt is in force, so a different OX_PASSWORD_SALT in the
  // environment makes this fail.
  EXPECT_EQ(makeString(p.GetEncryptedPassword()), kExpectedDefaultSaltPassword);
}

TEST(OxPELLETPassword, SaltChangesTheText) {
  // Derived and copied before the salt changes, since the text is not recomputed later.
  const OxWString withDefault = OxPELLETPassword(u"alpha", false).GetEncryptedPassword();
  SaltScope salt("another-deployment");
  EXPECT_EQ(OxPELLETPassword::GetDeploymentSalt(), "another-deployment");
  EXPECT_NE(OxPELLETPassword(u"alpha", false).GetEncryptedPassword(), withDefault);
}

}  // namespace
