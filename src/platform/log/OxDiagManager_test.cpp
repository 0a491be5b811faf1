/*
 * Walks the diagnostics registry through start, registration, inspection and removal in one
 * sequence. The registry is static and holds pointers to stack objects, so the test takes both
 * accepted items out again before they go out of scope.
 */
#include "platform/log/OxDiagManager.h"

#include <gtest/gtest.h>

namespace oxlm::diag {
namespace {

struct Item : OxInspectable {
  explicit Item(std::string n) : name(std::move(n)) {}
  std::string getInspectableName() const override { return name; }
  void inspect(OxInspector& i) override {
    i.report("PrintSelf", "value of " + name);
    i.reportMultiLineValue("Details", "line 1\nline 2");
  }
  std::string name;
};

TEST(OxDiagManagerTest, RegistersInspectsAndRemovesByName) {
  EXPECT_TRUE(OxDiagManager::Start());
  // A second start also reports success, so callers need not check IsStarted first.
  EXPECT_TRUE(OxDiagManager::Start());
  EXPECT_TRUE(OxDiagManager::IsStarted());
  Item a("map.general"), b("map.errors"), clash("map.general");
  EXPECT_TRUE(OxDiagManager::AddInspectable(&a));
  EXPECT_TRUE(OxDiagManager::AddInspectable(&b));
  EXPECT_FALSE(OxDiagManager::AddInspectable(&clash));
  EXPECT_FALSE(OxDiagManager::AddInspectable(nullptr));
  // Names come back sorted, not in order of registration: "map.general" was added first but is
  // listed second.
  EXPECT_EQ(OxDiagManager::GetInspectableNames(), (std::vector<std::string>{"map.errors", "map.general"}));

  OxTextInspector text;
  ASSERT_TRUE(OxDiagManager::Inspect("map.general", text));
  EXPECT_EQ(text.GetText(), "PrintSelf: value of map.general\nDetails:\nline 1\nline 2\n");
  EXPECT_FALSE(OxDiagManager::Inspect("unknown", text));

  EXPECT_TRUE(OxDiagManager::RemoveInspectable(&a));
  // Removing an item that is no longer registered reports false.
  EXPECT_FALSE(OxDiagManager::RemoveInspectable(&a));
  EXPECT_FALSE(OxDiagManager::Inspect("map.general", text));
  EXPECT_TRUE(OxDiagManager::RemoveInspectable(&b));
  EXPECT_TRUE(OxDiagManager::GetInspectableNames().empty());
}

}  // namespace
}  // namespace oxlm::diag
