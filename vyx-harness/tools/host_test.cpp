/*
 * Checks the answer helpers, the JSON form of questions, the host without a user and the artifact
 * store. The helpers and hosts are compared with literal results in memory, while the artifact
 * tests work on real temporary folders and look at names, contents, modes and times on disk. Each
 * test builds its own hosts, stores and folders, so none depends on another having run.
 */
#include "vyx-harness/tools/host.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "vyx-harness/tools/artifacts.h"
#include "vyx-harness/tools/testing_util.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace vyx::tools {
namespace {

// The accepted answers cover both ends of the list and its middle; the refused ones lie just
// outside it, are not wholly a number, or do not fit the integer type.
TEST(OptionByIndexTest, NumbersPickLabelsCountedFromOne) {
  std::vector<Option> options = {{"one", ""}, {"two", "d"}, {"three", ""}};
  struct Case {
    std::string answer;
    std::string want;
  };
  // The twenty nines exceed what int64_t can hold, so parsing itself fails before the range is
  // looked at. "two" is refused although it is a label, since only numbers are matched here.
  for (const auto& c : std::vector<Case>{{" 2 ", "two"}, {"1", "one"}, {"+3", "three"}, {"\t3\n", "three"},
                                         {"0", ""}, {"4", ""}, {"-1", ""}, {"2a", ""}, {"", ""},
                                         {"two", ""}, {"99999999999999999999", ""}}) {
    EXPECT_EQ(OptionByIndex(options, c.answer), c.want) << base::Quote(c.answer);
  }
}

TEST(SplitOptionPartsTest, SeparatorsAndRuns) {
  using V = std::vector<std::string>;
  // The inner parentheses keep the commas of the braced list from being taken as separate macro
  // arguments.
  EXPECT_EQ(SplitOptionParts("1，B"), (V{"1", "B"}));
  EXPECT_EQ(SplitOptionParts(" a, b;c、d；e\nf "), (V{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(SplitOptionParts("a ,, ;b"), (V{"a", "b"}));
  EXPECT_EQ(SplitOptionParts("a\tb"), (V{"a\tb"}));
  // Separators alone leave no part at all, not one empty part.
  EXPECT_EQ(SplitOptionParts(" ，；"), V{});
}

TEST(AnswersTest, AnswerTextAndMarshal) {
  Answers answers = {
      {"b", "text"},
      {"a", base::Json::array({"x", "y"})},
      {"empty", base::Json::array()},
      {"num", 3},
  };
  // The four kinds of entry are a text, a list, an empty list and a number; the last two and an
  // unknown id all read as "", so a caller cannot tell them apart by the result.
  EXPECT_EQ(AnswerText(answers, "b"), "text");
  EXPECT_EQ(AnswerText(answers, "a"), "x");
  EXPECT_EQ(AnswerText(answers, "empty"), "");
  EXPECT_EQ(AnswerText(answers, "num"), "");
  EXPECT_EQ(AnswerText(answers, "missing"), "");

  auto text = MarshalAnswers({{"b", "<b>"}, {"a", base::Json::array({"x", "y"})}});
  ASSERT_TRUE(text.has_value());
  // "b" is given first but "a" comes out first, because the map sorts by id. The raw string holds
  // real backslashes: the angle brackets are expected as escapes in the text.
  EXPECT_EQ(*text, R"({"a":["x","y"],"b":"\u003cb\u003e"})");
}

TEST(QuestionJsonTest, OmitsEmptyOptionalKeysAndReadsBack) {
  // The empty header, the false flag and the first option's empty description are the keys that
  // must be missing from the text below.
  Question q{.id = "q1", .question = "Which?", .header = "", .options = {{"A", ""}, {"B", "bee"}}, .multi_select = false};
  EXPECT_EQ(base::WriteJson(ToJson(q)),
            R"({"id":"q1","question":"Which?","options":[{"label":"A"},{"label":"B","description":"bee"}]})");
  Question back;
  ASSERT_TRUE(FromJson(base::Json::parse(base::WriteJson(ToJson(q))), &back));
  // The keys left out come back as the defaults of a fresh Question, which is what makes the two
  // equal.
  EXPECT_EQ(back, q);
  Question bad;
  // A number where the id's text belongs must fail, not be converted to "1".
  EXPECT_FALSE(FromJson(base::Json::parse(R"({"id":1})"), &bad).has_value());
}

TEST(NoopHostTest, AnswersWithoutAUser) {
  auto ctx = base::Context::Background();
  std::vector<std::pair<std::string, std::string>> events;
  // The callback holds events by reference, so events is declared before the host. It copies both
  // views into strings, which keeps them usable after the call.
  NoopHost refusing(false, [&](std::string_view k, std::string_view t) { events.emplace_back(k, t); });
  auto esc = refusing.ApproveEscalation(ctx, "bash", "rm x", "danger-full-access", "why");
  EXPECT_FALSE(esc.approved);
  EXPECT_EQ(esc.grant_dir, "");
  auto plan = refusing.ApprovePlan(ctx, "# p");
  EXPECT_FALSE(plan.approved);
  EXPECT_EQ(plan.feedback, NoopHost::kPlanRefusal);
  auto tool = refusing.ApproveTool(ctx, "bash", "{}");
  EXPECT_FALSE(tool.approved);
  EXPECT_EQ(tool.feedback, NoopHost::kToolRefusal);
  refusing.NotifyEvent("todos", "[]");
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{"todos", "[]"}}));

  EXPECT_TRUE(refusing.RefusesUnasked());

  NoopHost approving(true);
  EXPECT_FALSE(approving.RefusesUnasked());
  EXPECT_TRUE(approving.ApproveEscalation(ctx, "write", "/x", "write-workspace", "r").approved);
  // Approval covers the call alone: even an approving host names no folder to grant.
  EXPECT_EQ(approving.ApproveEscalation(ctx, "write", "/x", "write-workspace", "r").grant_dir, "");
  EXPECT_TRUE(approving.ApprovePlan(ctx, "# p").approved);
  EXPECT_EQ(approving.ApproveTool(ctx, "bash", "{}").feedback, "");
  approving.NotifyEvent("x", "y");  // no callback: nothing happens
  // Automatic approval makes no difference to questions; both hosts must return the same error.
  for (NoopHost* h : {&refusing, &approving}) {
    auto answers = h->AskUser(ctx, {Question{.id = "a", .question = "q", .header = "", .options = {}, .multi_select = false}});
    ASSERT_FALSE(answers.has_value());
    EXPECT_EQ(answers.error().Message(), NoopHost::kNoUser);
  }
  // A NoopHost is not a DeferredHost, so the cast in Defers yields null whatever the approval
  // setting.
  EXPECT_FALSE(Defers(&approving));
}

// The smallest host that defers: only DeferInteractions matters to the test, and the other
// overrides exist because the base functions are pure virtual.
class Deferring : public DeferredHost {
 public:
  EscalationDecision ApproveEscalation(const base::Context&, std::string_view, std::string_view,
                                       std::string_view, std::string_view) override {
    return {};
  }
  ApproveDecision ApprovePlan(const base::Context&, std::string_view) override { return {}; }
  ApproveDecision ApproveTool(const base::Context&, std::string_view, std::string_view) override { return {}; }
  base::Result<Answers> AskUser(const base::Context&, const std::vector<Question>&) override { return Answers{}; }
  bool DeferInteractions() override { return true; }
  void NotifyEvent(std::string_view, std::string_view) override {}
};

TEST(NoopHostTest, DefersOnlyForDeferredHosts) {
  Deferring d;
  EXPECT_TRUE(Defers(&d));
  EXPECT_FALSE(Defers(nullptr));
}

// A file that cannot be opened reads as "", so a comparison with non-empty text fails instead of
// throwing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ArtifactsTest, SavesNumberedFilesAndCleansUp) {
  testing::TempDir home;
  std::string parent = ArtifactsParent(home.path());
  EXPECT_EQ(parent, home.path() + "/artifacts");
  auto store = Artifacts::Create(parent);
  // The reference points into store, which must stay alive as long as a is used.
  auto& a = *store;
  // No folder until something is saved.
  EXPECT_EQ(a.Dir(), "");
  EXPECT_TRUE(a.Paths().empty());
  auto p1 = a.Save("bash", "full output");
  // The number runs on across names within one store: after bash-1 comes grep-2, not grep-1.
  auto p2 = a.Save("grep", "matches");
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(std::filesystem::path(a.Dir()).parent_path().string(), parent);
  EXPECT_EQ(a.Paths(), std::vector<std::string>{a.Dir()});
  EXPECT_EQ(*p1, a.Dir() + "/bash-1.txt");
  EXPECT_EQ(*p2, a.Dir() + "/grep-2.txt");
  EXPECT_EQ(Slurp(*p1), "full output");
  struct stat st{};
  ASSERT_EQ(::stat(p1->c_str(), &st), 0);
  // Write permission for group and others is masked out before comparing, so 0664 passes as 0644
  // does, while 0600 fails for want of the read bits.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  for (const std::string& dir : {parent, a.Dir()}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The folders are held to exactly 0700, without such a mask, and the parent is checked as well
    // as the store's own folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  a.Cleanup();
  EXPECT_FALSE(std::filesystem::exists(a.Dir()));
  EXPECT_TRUE(a.Paths().empty());
  a.Cleanup();  // harmless when already gone
  // Cleanup ends the store for good: a later save fails and does not make a new folder.
  EXPECT_FALSE(a.Save("bash", "x").has_value());

  // A null store is an ordinary error with a message, so a caller without one need not check
  // first.
  auto none = SaveArtifact(nullptr, "bash", "x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "artifacts store unavailable");
}

// The first save of a store removes the folders of stores that ended without cleaning up (old and
// unlocked), and leaves those of live stores and new ones.
TEST(ArtifactsTest, TheFirstSaveRemovesFoldersOfStoresThatAreGone) {
  testing::TempDir home;
  std::string parent = ArtifactsParent(home.path());
  auto live = Artifacts::Create(parent);
  ASSERT_TRUE(live->Save("bash", "live"));
  std::string abandoned = parent + "/0123456789ab", fresh = parent + "/ba9876543210";
  for (const std::string& dir : {abandoned, fresh}) {
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    testing::WriteText(dir + "/bash-1.txt", "left");
  }
  // The times are set after the files are written, since adding a file to a folder renews the
  // folder's time. The live store gets the same old time as the abandoned folder, so age alone
  // cannot be what spares it; fresh keeps its recent time.
  testing::SetMtime(abandoned, 1'700'000'000);
  testing::SetMtime(live->Dir(), 1'700'000'000);
  auto next = Artifacts::Create(parent);
  // The save does the removal, so the checks must come after it, and live must still exist at this
  // point.
  ASSERT_TRUE(next->Save("bash", "next"));
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_EQ(Slurp(live->Dir() + "/bash-1.txt"), "live");
  next->Cleanup();
  live->Cleanup();
}

// A link where the parent should be is not followed.
TEST(ArtifactsTest, AParentThatIsALinkIsRefused) {
  testing::TempDir home, elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (home.path() + "/artifacts").c_str()), 0);
  auto store = Artifacts::Create(home.path() + "/artifacts");
  // Create has already returned a store here; the link is refused only when something is to be
  // saved.
  EXPECT_FALSE(store->Save("bash", "x").has_value());
  // An empty target shows that nothing was written through the link before the save failed.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace vyx::tools
