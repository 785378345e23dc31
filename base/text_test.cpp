/*
 * Tests the text helpers mostly through tables of inputs and expected results, with the edge cases
 * beside the ordinary ones: invalid UTF-8, empty text, the limits of int64_t. The time test fixes
 * the process's time zone through TZ before it compares local times, since their text depends on
 * it.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  };
  // The case with a NUL byte passes its length, because a string built from the bare literal would
  // end at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"bad\xff\xc0", R"("bad\xff\xc0")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is three invalid bytes
      {"é中😀\xef\xbf\xbd", "\"é中😀\xef\xbf\xbd\""},  // printable non-ASCII kept
      {"\u00a0\u3000\u2028", R"("\u00a0\u3000\u2028")"},  // spaces other than ASCII are escaped
      {"\u200b\u00ad", R"("\u200b\u00ad")"},              // format characters
      {"\ue000", R"("\ue000")"},                          // private use
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"<&>'", R"("<&>'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // The values sit on both sides of each change of unit, such as 999ns and 1us. The last two are
  // the ends of int64_t, where the negative one is larger by one nanosecond.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1µs"},
      {1us, "1µs"},
      {2200us, "2.2ms"},
      {850ms, "850ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {-1s, "-1s"},
      {2min, "2m0s"},
      {61s + 1ms, "1m1.001s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3004ms, "1h2m3.004s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.want;
}

TEST(TextTest, TrimSpaceIsUnicodeAware) {
  struct Case {
    std::string in, want;
  };
  // The fifth case has a different Unicode space at nearly every position, one to three bytes
  // long, so both loops must remove whole characters.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u3000\u00a0\u0085x y\u2029\u202f\u205f\u2000\u200a\u1680", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" \xff ", "\xff"},                  // an invalid byte stops trimming
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(TextTest, SmallHelpers) {
  EXPECT_EQ(ListText({}), "[]");
  // Items are not quoted, so "b c" looks like two of them, and the empty one shows only as the
  // blank before the bracket.
  EXPECT_EQ(ListText({"a", "b c", ""}), "[a b c ]");
  EXPECT_EQ(ToLowerAscii("MiXeD Ä"), "mixed Ä");

  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c,", ","), (V{"a", "b", "", "c", ""}));
  // Empty text still has one part, unlike Fields, which returns none for blank text.
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Fields("  a\tbb \r\n c "), (V{"a", "bb", "c"}));
  EXPECT_EQ(Fields(" \t"), V{});
  EXPECT_EQ(Join({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(Join({}, ","), "");

  EXPECT_TRUE(HasPrefix("prefix-rest", "prefix"));
  EXPECT_FALSE(HasPrefix("pre", "prefix"));
  EXPECT_TRUE(HasSuffix("file.json", ".json"));
  EXPECT_FALSE(HasSuffix("json", ".json"));

  // The replacement is longer than the match, so the result grows while the search still moves
  // through the source.
  EXPECT_EQ(ReplaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(ReplaceAll("abcabc", "bc", ""), "aa");
  EXPECT_EQ(ReplaceAll("x", "y", "z"), "x");
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "a"), "aa");  // no re-scan of replaced text
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// tzset follows each change of TZ because localtime_r need not read the variable again by itself.
// The test leaves TZ unset at its end.
TEST(TimeTextTest, Rfc3339FormsAndReading) {
  using namespace std::chrono;
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC, no daylight saving
  ::tzset();
  auto t = sys_days{2026y / 12 / 14} + 20h + 30min + 5s + 120ms;
  EXPECT_EQ(Rfc3339Nano(t), "2026-12-14T22:30:05.12+02:00");
  // One nanosecond needs all nine digits, as only trailing zeros are dropped; midnight UTC shows
  // as two o'clock local time.
  EXPECT_EQ(Rfc3339Nano(sys_days{2026y / 12 / 14} + 1ns), "2026-12-14T02:00:00.000000001+02:00");
  EXPECT_EQ(Rfc3339UtcSeconds(t), "2026-12-14T20:30:05Z");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The same instant as above: a local zone with offset zero is written "Z", not "+00:00".
  EXPECT_EQ(Rfc3339Nano(t), "2026-12-14T20:30:05.12Z");
  // The zone is UTC by now, so the two hours can only come from the offset in the text.
  EXPECT_EQ(ParseRfc3339("2026-12-14T22:30:05.12+02:00"), t);
  EXPECT_EQ(ParseRfc3339("2026-12-14T20:30:05.120000000Z"), t);
  EXPECT_EQ(ParseRfc3339("2026-12-14T20:30:05Z"), sys_days{2026y / 12 / 14} + 20h + 30min + 5s);
  // In turn: nothing, no time of day, no zone, a point without digits, a letter in the year, an
  // offset without its colon, and text after the end.
  for (const char* bad : {"", "2026-12-14", "2026-12-14T20:30:05", "2026-12-14T20:30:05.Z", "x026-12-14T20:30:05Z",
                          "2026-12-14T20:30:05+0200", "2026-12-14T20:30:05Zjunk"}) {
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace base
