/*
 * Checks the version orders with tables of pairs and the version query with small shell scripts
 * run as the executable. Each pair is compared in both directions, so a rule that does not change
 * sign when its arguments swap fails even if one direction is right. The script tests cover the
 * parsing, the exit status and the time limit, and the last also checks that processes started by
 * the script die.
 */
#include "tavlo/internal/desktop/update/version_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/fs.h"

#include "testing/files.h"

namespace tavlo::desktop {
namespace {

TEST(CompareVersion, TheWorkedExamplesBothWays) {
  // Pairs differ in the segment that settles them: "0.0.1-beta.1" beats "0.0.1-alpha.41" at
  // "1-beta" against "1-alpha", before 1 and 41 are compared.
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"v1.2.10", "1.2.9", 1},
      {"1.2", "1.2.0", 0},
      {"1.2", "1.2.1", -1},
      {"2.0", "10.0", -1},
      {"007", "7", 0},
      {"0.0.1-alpha.41", "0.0.1", -1},
      {"0.0.1-alpha.41", "0.0.1-alpha.5", 1},
      {"0.0.1-beta.1", "0.0.1-alpha.41", 1},
      {"1.0.0-rc", "1.0.0-rc2", 1},  // the end of a token list sorts after a digit run
      {"1.x", "1.2", 1},
      {"99999999999999999999999.1", "99999999999999999999998.9", 1},  // numbers of any length
      {"latest", "1.10.0", 1},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CompareVersion(tc.a, tc.b), tc.want) << tc.a << " vs " << tc.b;
    EXPECT_EQ(CompareVersion(tc.b, tc.a), -tc.want) << tc.b << " vs " << tc.a;
  }
}

TEST(CompareVersion, Pieces) {
  // No digits stand before the dash here, and "1a" below is not all digits, so neither has a
  // numeric part.
  EXPECT_FALSE(SplitNumHyphen("-1").has_number);
  EXPECT_FALSE(SplitNumHyphen("1a-2").has_number);
  NumHyphen n = SplitNumHyphen("12-rc-1");
  EXPECT_TRUE(n.has_number);
  EXPECT_EQ(n.number, "12");
  EXPECT_EQ(n.suffix, "rc-1");
  // Byte order would put "a10" first; as numbers, 10 is above 9.
  EXPECT_EQ(NatCompare("a10", "a9"), 1);
  // The end of the text ranks above a digit run but, in the next line, below letters.
  EXPECT_EQ(NatCompare("a", "a1"), 1);
  EXPECT_EQ(NatCompare("a", "ab"), -1);
  EXPECT_EQ(CompareNumericStr("0010", "9"), 1);
}

TEST(CompareVyxhVersion, DevelopmentBuildsBetweenReleases) {
  // The commit count matters only between equal bases: nine commits past 0.3.1 still lose to
  // 0.3.2. A "-dirty" mark alone adds no commits, so it ties with the release.
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"0.3.1-4-gabc1234", "0.3.1-2-gdef5678", 1},
      {"0.3.1-4-gabc1234-dirty", "0.3.1", 1},
      {"0.3.2", "0.3.1-9-gabc123", 1},
      {"0.3.1-dirty", "0.3.1", 0},
      {"0.3.1", "0.3.1-2-gabc1234", -1},
      {"0.0.1-alpha.41", "0.0.1-alpha.41-1-g00", -1},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CompareVyxhVersion(tc.a, tc.b), tc.want) << tc.a << " vs " << tc.b;
    EXPECT_EQ(CompareVyxhVersion(tc.b, tc.a), -tc.want) << tc.b << " vs " << tc.a;
  }
  VyxhVersionParts p = SplitVyxhDevSuffix("0.3.1-4-gabc1234-dirty");
  EXPECT_EQ(p.base, "0.3.1");
  EXPECT_EQ(p.commits, 4u);
  // "-alpha.41" does not have the form of a development suffix and stays in the base.
  EXPECT_EQ(SplitVyxhDevSuffix("0.0.1-alpha.41").base, "0.0.1-alpha.41");
}

TEST(VyxhBinaryVersion, FirstLineSecondField) {
  testutil::TempDir dir("vyxhver");
  // Fields are split at runs of blanks and the first may go on after "vyx-harness". A failing exit
  // status voids even a well-formed line.
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"echo 'vyx-harness 0.3.1-4-gabc1234 extra'; echo '配置文件: x'", "0.3.1-4-gabc1234"},
      {"echo '  vyx-harness-dev   0.3.1  '", "0.3.1"},
      {"echo vyx-harness", ""},
      {"echo 'other 0.3.1'", ""},
      {"echo 'vyx-harness 0.3.1'; exit 2", ""},
  };
  int i = 0;
  for (const auto& tc : cases) {
    std::string path = dir / ("v" + std::to_string(i++));
    testutil::WriteFile(path, std::string("#!/bin/sh\n") + tc.script + "\n", 0755);
    EXPECT_EQ(VyxhBinaryVersion(path), tc.want) << tc.script;
  }
  EXPECT_EQ(VyxhBinaryVersion(dir / "missing"), "");
}

TEST(VyxhBinaryVersion, KilledAtTheLimit) {
  testutil::TempDir dir("vyxhver");
  std::string path = dir / "stuck";
  // The child that keeps the output open outlives any test's patience: the call returns only if
  // the whole group was killed.
  testutil::WriteFile(path,
                      "#!/bin/sh\necho 'vyx-harness 1.0'\nsleep 600 &\necho $! > " + dir / "child" +
                          "\nwait\n",
                      0755);
  // A valid first line was printed before the script got stuck; reaching the limit still gives the
  // empty result.
  EXPECT_EQ(VyxhBinaryVersion(path), "");
  // A missing file becomes "0", which the next assertion rejects before the number is used as a
  // process id.
  pid_t child = std::stoi(base::ReadFile(dir / "child").value_or("0"));
  ASSERT_GT(child, 0);
  // Killed with its group: gone, or a zombie its adopter has not reaped yet (a minute is a safety
  // net for the signal to land).
  auto dead = [&] {
    auto stat = base::ReadFile("/proc/" + std::to_string(child) + "/stat");
    if (!stat) return true;
    // The program name in parentheses may itself contain a parenthesis, so the state letter is
    // looked for after the last one.
    size_t paren = stat->rfind(')');
    return paren != std::string::npos && stat->compare(paren, 3, ") Z") == 0;
  };
  bool gone = false;
  // 6000 tries 10 ms apart make the minute; the state is checked before each sleep, so a child
  // already gone costs no wait.
  for (int i = 0; i < 6000 && !(gone = dead()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "the stuck child's own child is still there";
}

}  // namespace
}  // namespace tavlo::desktop
