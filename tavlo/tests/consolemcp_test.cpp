#include "tavlo/internal/desktop/console/console_mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavlo::desktop {
namespace {

// The panel browser follows the manager as it comes and goes: without one every call answers the
// unsupported-panel error; with one (here without an application, so no main window) the call
// reaches the manager, which logs the dropped navigation.
TEST(PanelBrowser, LooksUpTheManagerOnEveryCall) {
  std::vector<std::string> logged;
  browser::Manager manager([&logged](std::string_view, std::string_view m) { logged.emplace_back(m); }, nullptr, "");
  browser::Manager* current = nullptr;
  int lookups = 0;
  auto b = PanelBrowser([&] {
    ++lookups;
    return current;
  });

  auto absent = b->Eval("1");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), browser::kUnsupportedPanel);
  auto shot = b->SnapshotPNG();
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().Message(), browser::kUnsupportedPanel);
  b->Reload();
  EXPECT_TRUE(logged.empty());

  current = &manager;
  auto present = b->Eval("1");
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().Message(), browser::kUnsupportedPanel);
  EXPECT_THAT(logged, ::testing::Contains(browser::kNoMainWindow));
  EXPECT_EQ(lookups, 4);

  current = nullptr;
  logged.clear();
  EXPECT_FALSE(b->Eval("1"));
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace tavlo::desktop
