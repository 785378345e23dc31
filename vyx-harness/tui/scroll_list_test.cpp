/*
 * Checks the rows ScrollList emits for a selection, a row limit and a width. The cases go through
 * Rows, which strips the ANSI styling, so the expectations compare plain text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyx-harness/term/width.h"
#include "vyx-harness/tui/model_page.h"

namespace vyx::tui {
namespace {

std::vector<std::string> Rows(const std::vector<std::string>& items, int sel, int max_rows, int width) {
  std::vector<std::string> out;
  ScrollList([&](std::string line) { out.push_back(term::StripANSI(line)); }, items, sel, max_rows, width);
  return out;
}

TEST(ScrollList, ScrollsAroundTheSelectionWithMarkers) {
  using L = std::vector<std::string>;
  L items = {"a", "b", "c", "d", "e", "f"};
  EXPECT_EQ(Rows(items, 1, 6, 20), (L{"  a", "❯ b", "  c", "  d", "  e", "  f"}));
  EXPECT_EQ(Rows(items, 0, 4, 20), (L{"❯ a", "  b", "  c", "  ↓ …"}));
  // The scroll markers count against max_rows: four rows hold two markers and two items.
  EXPECT_EQ(Rows(items, 3, 4, 20), (L{"  ↑ …", "  c", "❯ d", "  ↓ …"}));  // never past max_rows
  EXPECT_EQ(Rows(items, 5, 4, 20), (L{"  ↑ …", "  d", "  e", "❯ f"}));
  EXPECT_EQ(Rows(items, 9, 4, 20), (L{"  ↑ …", "  d", "  e", "  f"}));  // selection on a row below
  EXPECT_EQ(Rows(items, 0, 0, 20), (L{"❯ a", "  ↓ …"}));                // at least one row
}

TEST(ScrollList, CutsItemsByDisplayColumns) {
  using L = std::vector<std::string>;
  // A wide character takes two columns, so three of them fill the same six columns as "abcdef".
  EXPECT_EQ(Rows({"abcdefgh", "中文字体测试"}, 0, 5, 10), (L{"❯ abcdef…", "  中文字…"}));
}

}  // namespace
}  // namespace vyx::tui
