/*
 * Checks the glob code from the inside out: tables for one segment, brace expansion, whole
 * relative paths and include filters, then GlobFiles over a real folder tree, then the handler fed
 * with JSON arguments. Results are ordered by modification time, so tests that depend on that
 * order set the times by hand instead of relying on how fast files are written. The handler tests
 * compare the answer text, so a change of wording breaks them as well. Tests that touch the file
 * system work in temporary folders of their own and pass nothing on to one another.
 */
#include "vyx-harness/tools/glob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/text.h"
#include "vyx-harness/tools/artifacts.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/testing_util.h"
#include "vyx-harness/tools/walk.h"

namespace vyx::tools {
namespace {

using testing::TempDir;
using testing::WriteText;

TEST(MatchSegmentTest, Table) {
  struct Case {
    std::string pattern, name;
    bool match;
    // Left out by the well-formed rows. When it is set, match is ignored, because a failed result
    // holds no value to compare.
    bool bad = false;
  };
  // In C++ source the backslash is doubled, so "\\*" is the two-character pattern \*. A pattern
  // must cover the name to its end: "a*b*c" takes "axxbyyc" with the stars standing for "xx" and
  // "yy", while "a*b" fails on the same name because nothing accounts for the final "c".
  const std::vector<Case> cases = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b", "axxbyyc", false},
      {"?", "é", true},  // one whole UTF-8 character
      {"??", "é", false},
      {"a?c", "abc", true},
      {"[abc]", "b", true},
      {"[^abc]", "b", false},
      {"[^abc]", "d", true},
      {"[!x]", "!", true},  // a leading "!" is an ordinary member
      {"[!x]", "y", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"{a,b}", "{a,b}", true},  // braces mean nothing here
      {"[", "a", false, true},
      {"[]a]", "a", false, true},
      {"[a-", "a", false, true},
      {"a\\", "a", false, true},
      {"x[", "y", false, true},  // malformed after a mismatch is still reported
      {"*[", "abc", false, true},
  };
  for (const auto& c : cases) {
    auto m = MatchSegment(c.pattern, c.name);
    if (c.bad) {
      // ASSERT rather than EXPECT, since the next line asks for an error that a successful result
      // does not have. The first such failure therefore ends the whole table.
      ASSERT_FALSE(m) << c.pattern;
      EXPECT_EQ(m.error().Message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(m) << c.pattern;
      EXPECT_EQ(*m, c.match) << c.pattern << " vs " << c.name;
    }
  }
}

TEST(ExpandBracesTest, Table) {
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  // The order of the results is compared too: the leftmost group varies slowest, so "{a,b}/{c,d}"
  // lists both "a/" patterns first. Nested groups come out flat, a group with one alternative just
  // loses its braces, and an empty alternative is kept, so "{a,}" gives two patterns, the second
  // one empty.
  const std::vector<Case> cases = {
      {"*.{js,jsx}", {"*.js", "*.jsx"}},
      {"{a,b}/{c,d}", {"a/c", "a/d", "b/c", "b/d"}},
      {"{a,{b,c}}x", {"ax", "bx", "cx"}},
      {"a{b}c", {"abc"}},
      {"a{}c", {"ac"}},
      {"{a,}", {"a", ""}},
      {"a{b", {"a{b"}},             // unclosed: literal
      {"\\{a,b}", {"\\{a,b}"}},     // escaped
      {"[{]a,b}", {"[{]a,b}"}},     // brace inside a class
      {"[{a,b}", {"[{a,b}"}},       // unclosed class ends the scan
      {"{[,]x,y}", {"[,]x", "y"}},  // comma inside a class does not split
      {"plain", {"plain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandBraces(c.pattern), c.want) << c.pattern;

  // 2^7 = 128 patterns are expanded; 2^8 give up and keep the pattern literal.
  std::string seven, eight;
  for (int i = 0; i < 7; ++i) seven += "{a,b}";
  eight = seven + "{a,b}";
  EXPECT_EQ(ExpandBraces(seven).size(), 128u);
  // Giving up is all or nothing: the result is the one original pattern with all eight groups
  // still in it, not a list cut off at 128.
  EXPECT_EQ(ExpandBraces(eight), std::vector<std::string>{eight});
}

TEST(MatchGlobTest, Table) {
  struct Case {
    std::string pattern, rel;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*.md", "a.md", true},
      {"*.md", "docs/deep/a.md", true},  // base names at any depth
      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/x/a.md", false},
      {"docs/**/*.md", "docs/a.md", true},  // "**" may stand for nothing
      {"docs/**/*.md", "docs/x/y/a.md", true},
      {"docs/**/*.md", "other/a.md", false},
      {"**", "a/b/c", true},
      {"**/c", "c", true},
      {"a/**", "a", true},
      {"a/**b/c", "a/xb/c", true},  // "**" inside a segment is two stars
      {"a/**b/c", "a/x/b/c", false},
      {"/a", "a", false},  // leading slash never matches
      {"a/", "a", false},
      {"src/[a-c]*.go", "src/b.go", true},
      {"src/[", "src/[", false},  // malformed: nothing
      {"**/**/**/x", "a/b/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchGlob(c.pattern, c.rel), c.match) << c.pattern << " vs " << c.rel;
}

// MatchGlob and MatchInclude return a plain bool, so to their callers a malformed pattern looks
// like one that matches nothing. ValidGlob is the separate check that makes the difference
// visible; the grep handler runs it on the include filter before searching.
TEST(ValidGlobTest, IncludeChecks) {
  EXPECT_TRUE(ValidGlob("*.{go,rs}"));
  EXPECT_TRUE(ValidGlob("*"));
  auto bad = ValidGlob("*.[ch");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "syntax error in pattern");
  EXPECT_FALSE(ValidGlob("{ok,[}"));  // the second expansion is malformed
  EXPECT_TRUE(MatchInclude("*.{c,h}", "x.h"));
  EXPECT_FALSE(MatchInclude("src/*.c", "x.c"));  // a filter with "/" never matches a base name
}

// A tree holding the entries the walk treats specially: hidden names, version-control folders and
// a link to a folder. googletest builds a new fixture object for each test, so every test gets a
// fresh tree. All listed entries but one share a modification time, which exercises both sort
// keys: docs/b.md wins by time, the others fall back to path order.
class GlobTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_ / "docs/a.md", "a");
    WriteText(dir_ / "docs/b.md", "b");
    WriteText(dir_ / "docs/sub/c.md", "c");
    WriteText(dir_ / "top.md", "t");
    WriteText(dir_ / ".hidden.md", "h");
    WriteText(dir_ / ".github/ci.md", "g");
    WriteText(dir_ / ".git/HEAD.md", "x");
    WriteText(dir_ / ".hg/x.md", "x");
    WriteText(dir_ / ".svn/x.md", "x");
    WriteText(dir_ / "outside/o.md", "o");
    // The link's own name ends in ".md", so "*.md" can select it although it points to a folder.
    // Following it would list o.md a second time, as link.md/o.md.
    ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (dir_ / "link.md").c_str()), 0);
    long t = 1'700'000'000;
    // The files in .git, .hg and .svn are not given this time. They keep the newer one from being
    // written, so if one slipped into a listing it would show up at the front.
    for (const char* rel : {"docs/a.md", "docs/b.md", "docs/sub/c.md", "top.md", ".hidden.md", ".github/ci.md",
                            "outside/o.md", "link.md"}) {
      testing::SetMtime(dir_ / rel, t);
    }
    // Has to follow the loop, which sets this file to the common time as well.
    testing::SetMtime(dir_ / "docs/b.md", t + 10);  // newest first
  }
  TempDir dir_;
};

TEST_F(GlobTreeTest, OrderSkipsAndLinks) {
  auto ctx = base::Context::Background();
  auto all = GlobFiles(ctx, "*.md", OpenWalkRoot(dir_.path()));
  ASSERT_TRUE(all);
  // Newest first, then path order. The link is listed as a file of its own and not entered twice;
  // version-control folders are skipped, .github is not; folders are never listed.
  std::vector<std::string> want = {"docs/b.md",  ".github/ci.md", ".hidden.md", "docs/a.md",
                                   "docs/sub/c.md", "link.md",   "outside/o.md", "top.md"};
  // Seven entries tie on time and are ordered by bytes: "." sorts before the letters, so the two
  // hidden paths lead, ".github" ahead of ".hidden.md".
  EXPECT_EQ(*all, want);

  auto docs = GlobFiles(ctx, "docs/*.md", OpenWalkRoot(dir_.path()));
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // further macro arguments.
  EXPECT_EQ(*docs, (std::vector<std::string>{"docs/b.md", "docs/a.md"}));
  auto deep = GlobFiles(ctx, "docs/**/*.md", OpenWalkRoot(dir_.path()));
  EXPECT_EQ(*deep, (std::vector<std::string>{"docs/b.md", "docs/a.md", "docs/sub/c.md"}));
  // Expands to "top.md" and "docs/a.md". The answer follows path order, not the order of the
  // alternatives.
  auto braces = GlobFiles(ctx, "{top,docs/a}.md", OpenWalkRoot(dir_.path()));
  EXPECT_EQ(*braces, (std::vector<std::string>{"docs/a.md", "top.md"}));
  // A root that does not exist gives an empty list, not an error.
  auto none = GlobFiles(ctx, "*.md", OpenWalkRoot(dir_ / "missing"));
  EXPECT_TRUE(none && none->empty());
  // The walk root may itself be a version-control folder.
  auto inside_git = GlobFiles(ctx, "*", OpenWalkRoot(dir_ / ".git"));
  EXPECT_EQ(*inside_git, std::vector<std::string>{"HEAD.md"});
  // A root that is a file is listed as ".".
  auto file_root = GlobFiles(ctx, "*", OpenWalkRoot(dir_ / "top.md"));
  EXPECT_EQ(*file_root, std::vector<std::string>{"."});
}

TEST_F(GlobTreeTest, CancelledCallStops) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call keeps the test free of timing. The pattern would match files here,
  // so success of any kind means the context was not looked at.
  cancel();
  auto r = GlobFiles(ctx, "*", OpenWalkRoot(dir_.path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
}

TEST(GlobHandlerTest, CapsAtOneHundredAndSavesTheRest) {
  TempDir dir;
  // One file more than kGlobShown. The times rise by a second with the index, so newest first
  // means f100 down to f000.
  for (int i = 0; i < 101; ++i) {
    std::string rel = fmt::format("f{:03}.txt", i);
    WriteText(dir / rel, "x");
    testing::SetMtime(dir / rel, 1'700'000'000 + i);
  }
  TempDir saved_outputs;
  auto artifacts = Artifacts::Create(saved_outputs.path());
  auto policy = NewFsPolicy(dir.path(), true, false, nullptr, "");
  Handler glob = GlobHandler(dir.path(), policy, artifacts);
  auto ctx = base::Context::Background();

  auto r = glob(ctx, R"({"pattern":"*.txt"})");
  ASSERT_TRUE(r);
  std::string saved = artifacts->Dir() + "/glob-1.txt";
  EXPECT_TRUE(base::HasPrefix(r->text, "101 paths matched (modification-time order); first 100:\nf100.txt\nf099.txt\n"));
  // f100 down to f001 makes exactly 100 names, so f000 is the only one missing inline; it appears
  // at the end of the saved list checked below.
  EXPECT_TRUE(base::HasSuffix(r->text, "f001.txt\n\nthe complete sorted list was saved to " + saved)) << r->text;
  std::string all = testing::ReadText(saved);
  EXPECT_TRUE(base::HasPrefix(all, "f100.txt\nf099.txt\n"));
  EXPECT_TRUE(base::HasSuffix(all, "f001.txt\nf000.txt\n"));

  auto one = glob(ctx, R"({"pattern":"f000.*"})");
  EXPECT_EQ(one->text, "f000.txt\n(1 path, modification-time order)");
  auto two = glob(ctx, R"({"pattern":"f00[01].txt"})");
  EXPECT_EQ(two->text, "f001.txt\nf000.txt\n(2 paths, modification-time order)");
  EXPECT_EQ(glob(ctx, R"({"pattern":"*.none"})")->text, "no files matched");
  // A malformed pattern is no error for this tool and gets the same answer as one without matches.
  EXPECT_EQ(glob(ctx, R"({"pattern":"["})")->text, "no files matched");
  EXPECT_EQ(glob(ctx, R"({})").error().Message(), "pattern is required");
  artifacts->Cleanup();
}

TEST(GlobHandlerTest, PathGoesThroughTheReadLimit) {
  TempDir ws, outside;
  WriteText(outside / "x.txt", "x");
  WriteText(ws / "in.txt", "x");
  auto policy = NewFsPolicy(ws.path(), false, true, nullptr, "");
  // The missing artifacts store does no harm here, because the lists are far too short to be
  // saved.
  Handler glob = GlobHandler(ws.path(), policy, nullptr);
  auto ctx = base::Context::Background();
  // In the format string "{{" and "}}" stand for literal braces, and only the "{}" is filled in.
  // JsonQuote supplies the quotes around the path.
  auto refused = glob(ctx, fmt::format(R"({{"pattern":"*","path":{}}})", base::JsonQuote(outside.path())));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::HasPrefix(refused.error().Message(), "[read-policy: path "));
  EXPECT_EQ(glob(ctx, R"({"pattern":"*"})")->text, "in.txt\n(1 path, modification-time order)");
}

}  // namespace
}  // namespace vyx::tools
