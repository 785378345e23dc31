// What the builders decide without a page: combinations, key errors, element expressions.
#include <gtest/gtest.h>

#include "tavlo/plugins/console/js/page_scripts.h"

namespace tavlo::console {
namespace {

TEST(SplitComboTest, TrimsLowersAndDropsEmptyPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {" Ctrl+Shift+T ", {"ctrl", "shift", "t"}},
      {"ctrl+", {"ctrl"}},
      {"++a", {"a"}},
      {"É", {"é"}},
      {"   ", {}},
      {"", {}},
  };
  // Lower-casing covers more than ASCII, as "É" shows. Since empty pieces vanish, "ctrl+" yields
  // the single piece "ctrl", which the key builder then sees as the key.
  for (const Case& c : cases) EXPECT_EQ(SplitCombo(c.text), c.want) << c.text;
}

TEST(PressKeyExprTest, RefusesEmptyKeysUnknownModifiersAndLongPieces) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "按键为空"},
      {" + ", "按键为空"},
      {"ctrl+", "未知按键 \"ctrl\"(可用 enter/esc/tab/arrowdown 等或单字符)"},
      {"hyper+a", "未知修饰键 \"hyper\"(可用 ctrl/alt/shift/cmd)"},
      {"ctrl+super+a", "未知修饰键 \"super\"(可用 ctrl/alt/shift/cmd)"},
      {"F13", "未知按键 \"f13\"(可用 enter/esc/tab/arrowdown 等或单字符)"},
      {"ab", "未知按键 \"ab\"(可用 enter/esc/tab/arrowdown 等或单字符)"},
  };
  // The last piece is the key and those before it are modifiers, so "ctrl+" complains of an
  // unknown key "ctrl". Messages quote the lower-cased piece: "F13" comes back as "f13".
  for (const Case& c : cases) {
    auto r = PressKeyExpr(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A single character is counted as a character, not as bytes: "é" and "中" take two and three
  // bytes in UTF-8.
  for (const char* ok : {"a", "Enter", "cmd+shift+t", "control+option+command+1", "é", "中"}) {
    EXPECT_TRUE(PressKeyExpr(ok).has_value()) << ok;
  }
}

TEST(JsRefOrSelectorTest, PrefersTheRefAndQuotesAsData) {
  EXPECT_EQ(JsRefOrSelector("e12", "#x"), R"("[data-tavlo-ref=\"e12\"]")");
  EXPECT_EQ(JsRefOrSelector("", "a[title='x\"y']"), R"("a[title='x\"y']")");
  // Markup and line separators stay inside the literal.
  EXPECT_EQ(JsRefOrSelector("", "</script>\u2028"), R"("\u003c/script\u003e\u2028")");
  // The result is no text at all, not a quoted empty literal; ScrollExpr reads that as a request
  // to scroll the window.
  EXPECT_EQ(JsRefOrSelector("", ""), "");
}

TEST(ScrollExprTest, WritesPlainDecimalsByDirection) {
  struct Case {
    const char* direction;
    double amount;
    const char* want;
  } cases[] = {
      {"down", 600, "left: 0, top: 600,"},
      {"up", 600, "left: 0, top: -600,"},
      {"left", 12.5, "left: -12.5, top: 0,"},
      {"right", 1e7, "left: 10000000, top: 0,"},
      {"Up", 600, "left: 0, top: 600,"},
  };
  // Amounts must not use an exponent, so 1e7 is written 10000000. Directions are case-sensitive:
  // "Up" is unknown and scrolls down.
  for (const Case& c : cases) {
    EXPECT_NE(ScrollExpr(c.direction, "", c.amount).find(c.want), std::string::npos) << c.direction;
  }
}

}  // namespace
}  // namespace tavlo::console
