/*
 * Checks which command lines Init stores or rejects, and that the UTF-8 name comes back as UTF-16.
 */
#include "platform/foundation/OxApplication.h"

#include <gtest/gtest.h>

namespace {

TEST(OxApplicationTest, InitStoresTheArgumentsAndReportsItsResult) {
  OxApplication app("OxlumenDCAgent");
  const char* argv[] = {"NimDcAgent", "-c", nullptr};
  EXPECT_EQ(app.Init(2, argv), 0u);
  EXPECT_EQ(app.GetArgs(), (std::vector<std::string>{"NimDcAgent", "-c"}));
  // Zero arguments are valid even without an argv, and they replace the two stored before.
  EXPECT_EQ(app.Init(0, nullptr), 0u);
  EXPECT_TRUE(app.GetArgs().empty());
  EXPECT_EQ(app.Init(1, nullptr), OxApplication::kBadArguments);
  EXPECT_EQ(app.Init(-1, argv), OxApplication::kBadArguments);
  EXPECT_TRUE(app.GetArgs().empty());
}

TEST(OxApplicationTest, TheApplicationNameIsWide) {
  OxApplication app("Dienst-ä");
  const OxWString name = app.GetApplicationName();
  EXPECT_EQ(name, OxWString(u"Dienst-ä"));
  // Holds only if no older application object is alive, since the first one keeps the slot.
  EXPECT_EQ(OxApplication::Itself(), &app);
}

}  // namespace
