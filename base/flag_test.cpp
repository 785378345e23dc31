/*
 * Runs tables of command lines through fresh flag sets, comparing messages, values and leftover
 * words, and pins the exact layout of the usage listing.
 */
#include "base/flag.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// One command line and what parsing it gives. The fields resume, version and rest are compared
// only when the outcome is kOk; in the other rows they are not looked at.
struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string message;
  bool resume;
  std::string version;
  std::vector<std::string> rest;
};

TEST(FlagSetTest, ParsesSingleDashLongFlags) {
  using O = FlagSet::Outcome;
  // In the second row parsing stops at "x", so version stays empty although its flag follows.
  const Case cases[] = {
      {{}, O::kOk, "", false, "", {}},
      {{"-resume", "x", "-version", "2"}, O::kOk, "", true, "", {"x", "-version", "2"}},
      {{"--resume", "--version=1.2"}, O::kOk, "", true, "1.2", {}},
      {{"-version", "1.2", "a"}, O::kOk, "", false, "1.2", {"a"}},
      {{"-resume=false", "-"}, O::kOk, "", false, "", {"-"}},
      {{"-resume=1", "--", "-resume"}, O::kOk, "", true, "", {"-resume"}},
      // A yes/no flag takes its value only through "=": the next word stays a word.
      {{"-resume", "false"}, O::kOk, "", true, "", {"false"}},
      {{"-version", "-resume"}, O::kOk, "", false, "-resume", {}},
      {{"-version=", "b"}, O::kOk, "", false, "", {"b"}},
      {{"-h"}, O::kHelp, "", false, "", {}},
      {{"--help", "x"}, O::kHelp, "", false, "", {"x"}},
      {{"-nope"}, O::kError, "flag provided but not defined: -nope", false, "", {}},
      {{"-version"}, O::kError, "flag needs an argument: -version", false, "", {}},
      {{"-resume=maybe"}, O::kError, "invalid boolean value \"maybe\" for -resume: parse error", false, "", {}},
      {{"---x"}, O::kError, "bad flag syntax: ---x", false, "", {}},
      {{"-=x"}, O::kError, "bad flag syntax: -=x", false, "", {}},
  };
  for (const Case& c : cases) {
    // A new set for each row, since parsed values stay in the set and would leak into the next
    // one.
    FlagSet set("t");
    bool* resume = set.Bool("resume", false, "r");
    std::string* version = set.String("version", "", "v");
    FlagSet::ParseResult r = set.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << where;
    EXPECT_EQ(r.message, c.message) << where;
    if (c.outcome == O::kOk) {
      EXPECT_EQ(*resume, c.resume) << where;
      EXPECT_EQ(*version, c.version) << where;
      EXPECT_EQ(set.Args(), c.rest) << where;
    }
  }
}

// The flags are defined as y, version, plan and listed as plan, version, y, in the map's order.
// Yes/no flags show neither a type nor a default.
TEST(FlagSetTest, UsageListsFlagsByName) {
  FlagSet set("update");
  set.Bool("y", false, "跳过确认");
  set.String("version", "1", "版本");
  set.Bool("plan", false, "计划");
  EXPECT_EQ(set.Usage(),
            "Usage of update:\n"
            "  -plan\n    \t计划\n"
            "  -version string\n    \t版本 (default \"1\")\n"
            "  -y\t跳过确认\n");
}

TEST(FlagSetTest, IntegerFlags) {
  struct IntCase {
    std::vector<std::string> args;
    std::string message;  // "" = parses
    int value;
  };
  // A negative number works as a separate word too, because the word after a flag that needs a
  // value is not checked for a leading "-"; that is also how "-" alone gets as far as the integer
  // parser. 99999999999 is all digits but above INT_MAX, so it gets the range message.
  const IntCase cases[] = {
      {{"-n", "15"}, "", 15},
      {{"--n=-3"}, "", -3},
      {{"-n", "+7"}, "", 7},
      {{"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error", 0},
      {{"-n="}, "invalid value \"\" for flag -n: parse error", 0},
      {{"-n", "-"}, "invalid value \"-\" for flag -n: parse error", 0},
      {{"-n", "99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range", 0},
      {{"-n"}, "flag needs an argument: -n", 0},
  };
  for (const IntCase& c : cases) {
    FlagSet set("t");
    int* n = set.Int("n", 0, "count");
    FlagSet::ParseResult r = set.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.message, c.message) << where;
    // The value column counts only for rows that parse.
    if (c.message.empty()) {
      EXPECT_EQ(*n, c.value) << where;
    }
  }
  FlagSet set("t");
  // The default 0 of a is left out of the listing, while the 4 of b is shown.
  set.Int("a", 0, "零");
  set.Int("b", 4, "四");
  EXPECT_EQ(set.Usage(), "Usage of t:\n  -a int\n    \t零\n  -b int\n    \t四 (default 4)\n");
}

}  // namespace
}  // namespace base
