/*
 * Tests grep at two levels: through the handler, comparing the text of its answers, and through
 * GrepFiles directly, checking line matching and file limits on the raw output. GrepFiles searches
 * a whole buffer at once for some patterns and line by line for others, and the table of line
 * semantics holds both ways to the same rules. Expected texts list files in walk order, which has
 * to hold although files are searched on several threads.
 */
#include "vyx-harness/tools/grep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "vyx-harness/tools/artifacts.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::tools {
namespace {

using testing::TempDir;
using testing::WriteText;

// Folds success and failure into one string, so that either can be checked with a single
// comparison; the "error: " prefix tells them apart. It passes a context that is never cancelled,
// which is why the cancellation test calls its handler directly.
std::string Grep(const Handler& h, const std::string& args) {
  auto r = h(base::Context::Background(), args);
  return r ? r->text : "error: " + r.error().Message();
}

TEST(GrepHandlerTest, GroupsByFileInWalkOrder) {
  TempDir dir;
  WriteText(dir / "b.txt", "alpha\nbeta word\r\nword\n");
  WriteText(dir / "a/z.go", "no\nword at end");
  WriteText(dir / "a/y.txt", "nothing here\n");
  WriteText(dir / ".git/config", "word\n");
  // The length is given because construction from a plain C string would stop at the NUL, leaving
  // a text file that matches.
  WriteText(dir / "bin.dat", std::string("word\0word\n", 10));
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // never opened for long, never waited on
  // If links were followed, the hits of b.txt would appear twice.
  ASSERT_EQ(::symlink((dir / "b.txt").c_str(), (dir / "link.txt").c_str()), 0);
  auto policy = NewFsPolicy(dir.path(), true, false, nullptr, "");
  Handler grep = GrepHandler(dir.path(), policy, nullptr);

  // a/y.txt is searched too, but a file without a match gets no heading. The carriage return after
  // "beta word" is gone, and so is the last line feed, which the handler removes.
  EXPECT_EQ(Grep(grep, R"({"pattern":"word"})"), "a/z.go\n2:word at end\nb.txt\n2:beta word\n3:word");
  EXPECT_EQ(Grep(grep, R"({"pattern":"word","include":"*.{go,rs}"})"), "a/z.go\n2:word at end");
  // When the search root is itself a file, its relative path is ".".
  EXPECT_EQ(Grep(grep, R"({"pattern":"word","path":"b.txt"})"), ".\n2:beta word\n3:word");
  EXPECT_EQ(Grep(grep, R"({"pattern":"zzz"})"), "no matches");
  EXPECT_EQ(Grep(grep, R"({"pattern":"word","include":"*.[ch"})"), "error: invalid include glob: syntax error in pattern");
  EXPECT_TRUE(base::HasPrefix(Grep(grep, R"({"pattern":"(a"})"), "error: invalid regex: missing )"));
  // JSON decoding turns "\\1" into \1, a back-reference, which RE2 does not support. The 21
  // characters compared are the tool's own prefix; RE2's wording after it is left open.
  EXPECT_EQ(Grep(grep, R"({"pattern":"(a)\\1"})").substr(0, 21), "error: invalid regex:");
  EXPECT_EQ(Grep(grep, R"({"pattern":""})"), "error: pattern is required");
}

// Whole-buffer searching must agree with testing every line alone.
TEST(GrepFilesTest, LineSemantics) {
  TempDir dir;
  // Splits into five pieces: "foo\r", "bar foo", "foo bar", an empty one and "last".
  WriteText(dir / "f", "foo\r\nbar foo\nfoo bar\n\nlast");
  struct Case {
    std::string pattern;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"^foo", "f\n1:foo\n3:foo bar\n"},
      {"foo$", "f\n2:bar foo\n"},           // "foo\r" does not end in foo
      {"foo\r$", "f\n1:foo\n"},
      {"^$", "f\n4:\n"},                    // the final piece "last" is not empty
      {"\\Afoo", "f\n1:foo\n3:foo bar\n"},  // text anchors mean line starts here
      {"bar\\z", "f\n3:foo bar\n"},
      {"(?-m)^bar", "f\n2:bar foo\n"},
      {"foo\\nbar", ""},                    // never across lines
      {"foo\\r\\nbar|foo", "f\n1:foo\n2:bar foo\n3:foo bar\n"},  // a match across lines hides none
      {"o\\sb", "f\n3:foo bar\n"},
      {"(?s)foo.bar", "f\n3:foo bar\n"},
      {"t$", "f\n5:last\n"},
      {"", "f\n1:foo\n2:bar foo\n3:foo bar\n4:\n5:last\n"},
  };
  for (const auto& c : cases) {
    auto re = CompileRegex(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    auto out = GrepFiles(base::Context::Background(), **re, OpenWalkRoot(dir.path()), "");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, c.want) << c.pattern;
  }
  // A final line feed leaves an empty last piece, which counts as a line.
  WriteText(dir / "f", "a\n");
  auto re = CompileRegex("^$");
  // The match lies at offset 2, the end of the data. The line feed at offset 1 comes before it,
  // which makes the line number 2.
  EXPECT_EQ(GrepFiles(base::Context::Background(), **re, OpenWalkRoot(dir.path()), "")->text, "f\n2:\n");
}

TEST(GrepFilesTest, SizeAndBinaryLimits) {
  TempDir dir;
  std::string exact(kGrepMaxFileSize, 'x');
  // Overwrites six bytes, so the size stays exactly at the limit, which is still searched. One
  // byte more, as in "over", is too large.
  exact.replace(0, 6, "needle");
  WriteText(dir / "exact", exact);
  WriteText(dir / "over", exact + "x");
  std::string late_nul(kGrepBinaryProbe, 'y');
  // The NUL lands at offset kGrepBinaryProbe, the first byte the probe does not look at. The
  // explicit 8 counts the NUL, the line feed and "needle".
  late_nul += std::string("\0\nneedle", 8);
  WriteText(dir / "late_nul", late_nul);  // the NUL lies beyond the probe: searched
  auto re = CompileRegex("needle");
  auto out = GrepFiles(base::Context::Background(), **re, OpenWalkRoot(dir.path()), "");
  ASSERT_TRUE(out);
  // Only the start is compared, since the matching line is the whole 8 MiB file.
  EXPECT_EQ(out->text.substr(0, 14), "exact\n1:needle");
  EXPECT_NE(out->text.find("late_nul\n2:needle\n"), std::string::npos);
  EXPECT_EQ(out->text.find("over"), std::string::npos);
  // Headings count as lines: two files with one match each give four.
  EXPECT_EQ(out->lines, 4u);
  EXPECT_EQ(out->too_large, std::vector<std::string>{"over"});
}

TEST(GrepHandlerTest, NamesTheFilesItLeftOutForTheirSize) {
  TempDir dir;
  std::string big(kGrepMaxFileSize, 'x');
  // The match sits beyond the limit, so a bare "no matches" would be misleading for this file.
  big += "\nneedle\n";
  WriteText(dir / "big.log", big);
  WriteText(dir / "sub/huge.log", big);
  WriteText(dir / "small.txt", "needle\n");
  Handler grep = GrepHandler(dir.path(), nullptr, nullptr);
  // With the file as root its relative path would be ".", so the note gives the root's own path
  // instead.
  EXPECT_EQ(Grep(grep, R"({"pattern":"needle","path":"big.log"})"),
            "no matches\n\n(not searched, larger than 8 MiB: " + (dir / "big.log") + ")");
  EXPECT_EQ(Grep(grep, R"({"pattern":"needle"})"),
            "small.txt\n1:needle\n\n(not searched, larger than 8 MiB: big.log, sub/huge.log)");
  // The include filter is applied during the walk, before any file is opened, so the large logs
  // are never measured and no note appears.
  EXPECT_EQ(Grep(grep, R"({"pattern":"needle","include":"*.txt"})"), "small.txt\n1:needle");
}

TEST(GrepHandlerTest, CapsAtTwoHundredFiftyLinesAndSavesAll) {
  TempDir dir;
  std::string many;
  for (int i = 0; i < 300; ++i) many += "hit\n";
  WriteText(dir / "a.txt", many);
  WriteText(dir / "b.txt", "hit\n");
  TempDir saved_outputs;
  auto artifacts = Artifacts::Create(saved_outputs.path());
  Handler grep = GrepHandler(dir.path(), nullptr, artifacts);
  std::string text = Grep(grep, R"({"pattern":"hit"})");
  std::string saved = artifacts->Dir() + "/grep-1.txt";
  // 250 output lines: the file line and 249 matches.
  EXPECT_TRUE(base::HasPrefix(text, "a.txt\n1:hit\n2:hit\n"));
  EXPECT_TRUE(base::HasSuffix(text, "\n249:hit\n\n(result capped at 250 matches; the complete match list was saved to " +
                                        saved + ")"))
      << text.substr(text.size() - 200);
  std::string all = testing::ReadText(saved);
  // a.txt gives 301 lines with its heading and b.txt gives 2. The saved list holds all 303,
  // including the part shown inline.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 303);
  EXPECT_TRUE(base::HasSuffix(all, "300:hit\nb.txt\n1:hit\n"));

  // Without an artifacts store the long answer cannot be saved.
  Handler no_store = GrepHandler(dir.path(), nullptr, nullptr);
  // The save comes before the answer is put together, so its failure fails the whole call instead
  // of returning a shortened list.
  EXPECT_EQ(Grep(no_store, R"({"pattern":"hit"})"), "error: artifacts store unavailable");
  artifacts->Cleanup();
}

TEST(GrepHandlerTest, ReadLimitAndCancellation) {
  TempDir ws, outside;
  WriteText(outside / "x.txt", "secret\n");
  WriteText(ws / "in.txt", "secret\n");
  auto policy = NewFsPolicy(ws.path(), false, true, nullptr, "");
  Handler grep = GrepHandler(ws.path(), policy, nullptr);
  // Naming the outside folder must fail before any file is read; the search without a path below
  // shows that the same handler still serves the workspace.
  std::string refused = Grep(grep, fmt::format(R"({{"pattern":"secret","path":{}}})", base::JsonQuote(outside.path())));
  EXPECT_EQ(refused, fmt::format("error: [read-policy: path {} is outside the workspace {}; reading outside the "
                                 "workspace is not permitted in this mode]",
                                 base::Quote(outside.path()), base::Quote(ws.path())));
  EXPECT_EQ(Grep(grep, R"({"pattern":"secret"})"), "in.txt\n1:secret");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = grep(ctx, R"({"pattern":"secret"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
}

}  // namespace
}  // namespace vyx::tools
