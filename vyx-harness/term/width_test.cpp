/*
 * Pins the column rules and the functions built on them with exact strings. RuneWidth comes first,
 * since StringWidth sums it and both Wrap and ClipWidth add up the same widths to pick where to
 * cut. The later tests also cover styles at a cut: Wrap closes and re-opens them, while ClipWidth
 * drops sequences after the last kept character.
 */
#include "vyx-harness/term/width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyx::term {
namespace {

// Kept apart from the text after it: in one literal, "\x1b" followed by "bc" would read on as a
// longer hex escape.
const std::string kEsc = "\x1b";

TEST(Width, Runes) {
  struct Case {
    char32_t r;
    int want;
  };
  // Marks are tested before the wide ranges: U+3099 lies inside 0x3041 to 0x33FF yet takes 0
  // columns. U+1F680 lies in none of those ranges and gets its 2 from East_Asian_Width.
  std::vector<Case> cases = {
      {0, 0},       {'\t', 0},    {'\r', 0},    {0x1b, 0},     {0x7f, 0},     {0x85, 0},     {0x9f, 0},
      {'a', 1},     {' ', 1},     {0xA0, 1},    {0x301, 0},    {0x20DD, 0},   {0xAD, 0},     {0x200B, 0},
      {0x200D, 0},  {0xFE0F, 0},  {U'中', 2},   {U'，', 2},    {U'＋', 2},    {0x1F5D1, 2},  {U'❯', 1},
      {U'⟳', 1},    {U'…', 1},    {U'─', 1},    {U'•', 1},     {0x2705, 2},   {0x2728, 2},   {0x1F680, 2},
      {0x1F600, 2}, {0x1F921, 2}, {0xAC00, 2},  {0x20000, 2},  {0x3099, 0},   {U'é', 1},     {0xFFFD, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(RuneWidth(c.r), c.want) << std::hex << uint32_t(c.r);
  EXPECT_TRUE(IsWide(0x1F5D1));
  EXPECT_FALSE(IsWide(0x2705));  // wide by East_Asian_Width only
}

TEST(Width, Strings) {
  EXPECT_EQ(StringWidth("中a"), 3);
  EXPECT_EQ(StringWidth(kEsc + "[36m❯ " + kEsc + "[0m"), 2);
  EXPECT_EQ(StringWidth("e\u0301"), 1);
  EXPECT_EQ(StringWidth("a\tb"), 2);
  EXPECT_EQ(StringWidth("\xff\xfe"), 2);  // one U+FFFD per bad byte
  EXPECT_EQ(StripANSI(kEsc + "[1mbold" + kEsc + "[0m"), "bold");
  EXPECT_EQ(StripANSI("a" + kEsc + "bc"), "ac");
  EXPECT_EQ(StripANSI("a" + kEsc + "[12"), "a");
  EXPECT_EQ(StripANSI("a\xff"), "a\uFFFD");
}

TEST(Width, ForEachRuneMarksSequencesAndStops) {
  std::string seen;
  ForEachRune("a" + kEsc + "[1mb", [&](char32_t r, bool in_escape) {
    seen += in_escape ? 'E' : char(r);
    return r != 'b';
  });
  EXPECT_EQ(seen, "aEEEEb");
}

TEST(Width, Wrap) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Wrap("abcd", 3), (Lines{"abc", "d"}));
  EXPECT_EQ(Wrap("", 10), (Lines{""}));
  EXPECT_EQ(Wrap("a\nb", 0), (Lines{"a", "b"}));
  EXPECT_EQ(Wrap("a\n", 5), (Lines{"a", ""}));
  EXPECT_EQ(Wrap("a\r\nb", 5), (Lines{"a\r", "b"}));
  // The "d" overflows, so the first piece gets a reset and the next re-opens "[31m"; the last
  // reset is the input's own.
  EXPECT_EQ(Wrap(kEsc + "[31mabcd" + kEsc + "[0m", 3), (Lines{kEsc + "[31mabc" + kEsc + "[0m", kEsc + "[31md" + kEsc + "[0m"}));
  EXPECT_EQ(Wrap(kEsc + "[31mab", 3), (Lines{kEsc + "[31mab"}));
  EXPECT_EQ(Wrap(kEsc + "[1m" + kEsc + "[31mabcd", 2),
            (Lines{kEsc + "[1m" + kEsc + "[31mab" + kEsc + "[0m", kEsc + "[1m" + kEsc + "[31mcd" + kEsc + "[0m"}));
  EXPECT_EQ(Wrap("中文", 3), (Lines{"中", "文"}));
  // Words move to the next line whole; a blank where the line is full is the break; a line may
  // break between wide characters and beside them.
  EXPECT_EQ(Wrap("go Shift+Tab", 10), (Lines{"go ", "Shift+Tab"}));
  EXPECT_EQ(Wrap("ab cd", 2), (Lines{"ab", "cd"}));
  EXPECT_EQ(Wrap("· Shift+Tab 切换鼠标", 13), (Lines{"· Shift+Tab ", "切换鼠标"}));
  EXPECT_EQ(Wrap("ab中文", 3), (Lines{"ab", "中", "文"}));
  EXPECT_EQ(Wrap("a Ctrl+C中断", 9), (Lines{"a Ctrl+C", "中断"}));
  // At "c" the break after "x " moves "ab" down; at "e" the new line is full with no break left,
  // so it is cut there.
  EXPECT_EQ(Wrap("x abcdefgh", 4), (Lines{"x ", "abcd", "efgh"}));
  EXPECT_EQ(Wrap(kEsc + "[31mab cd" + kEsc + "[0m", 4),
            (Lines{kEsc + "[31mab " + kEsc + "[0m", kEsc + "[31mcd" + kEsc + "[0m"}));
  // An empty line cannot hold 2 columns in a width of 1, so it is pushed out empty and the
  // character overruns the next.
  EXPECT_EQ(Wrap("中", 1), (Lines{"", "中"}));
  EXPECT_EQ(Wrap("ab" + kEsc + "[3", 5), (Lines{"ab"}));  // an unfinished sequence at the end is dropped
}

TEST(Width, ClipWidth) {
  struct Case {
    std::string in;
    int n;
    std::string want;
  };
  // The "…" comes on top of n: "abcd" at 3 gives 4 columns. A sequence waits until a following
  // character fits, so one right at the cut is dropped and needs no reset.
  std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {"abc", 0, "…"},
      {"", 0, ""},
      {"中文字", 4, "中文…"},
      {"中文字", 5, "中文…"},  // the third character would straddle the cut
      {"a中", 2, "a…"},
      {kEsc + "[31mabcdef" + kEsc + "[0m", 3, kEsc + "[31mabc…" + kEsc + "[0m"},  // open style closed
      {kEsc + "[31mab" + kEsc + "[0mcdef", 3, kEsc + "[31mab" + kEsc + "[0mc…"},  // already closed
      {"ab" + kEsc + "[31mcdef", 2, "ab…"},                                 // sequence at the cut dropped
      {kEsc + "[31mab" + kEsc + "[0m", 2, kEsc + "[31mab" + kEsc + "[0m"},          // fits: unchanged
      {"abc", -1, "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClipWidth(c.in, c.n), c.want) << c.in << " " << c.n;
}

}  // namespace
}  // namespace vyx::term
