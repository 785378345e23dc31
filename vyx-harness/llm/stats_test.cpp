/*
 * Checks how Stats combines reported and estimated rounds, and also the token helpers declared in
 * tokens.h: estimation, script classification, argument shortening and escape decoding. The
 * expected values are worked out by hand, so a change to a rounding or counting rule shows up
 * here.
 */
#include "vyx-harness/llm/stats.h"

#include <gtest/gtest.h>

#include "vyx-harness/llm/tokens.h"

namespace vyx::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Stats, EmptySnapshotHasUnknownCachePct) {
  Stats st;
  StatsSnapshot s = st.Snapshot();
  // Comparing with a default snapshot also pins the default cache_pct to -1, not 0.
  EXPECT_EQ(s, StatsSnapshot{});
  EXPECT_EQ(s.cache_pct, -1);
}

TEST(Stats, ReportedUsageWinsOverEstimates) {
  Stats st;
  UsageInfo u{1000, 200, UsageInfo::PromptTokensDetails{600}};
  // The estimates of 5 and 5 must leave no trace, because the usage holds counts above zero.
  st.AddRound(seconds(1), milliseconds(100), u, 5, 5);
  StatsSnapshot s = st.Snapshot();
  EXPECT_EQ(s.prompt_tokens, 1000);
  EXPECT_EQ(s.completion_tokens, 200);
  EXPECT_EQ(s.cached_tokens, 600);
  EXPECT_TRUE(s.usage_seen);
  EXPECT_EQ(s.cache_pct, 60);
  EXPECT_EQ(s.last_prompt_tokens, 1000);
  EXPECT_EQ(s.last_completion_tokens, 200);

  // Zero usage counts as none: estimates are added, the usage-only fields stay.
  st.AddRound(seconds(1), milliseconds(100), UsageInfo{0, 0, std::nullopt}, 7, 3);
  s = st.Snapshot();
  EXPECT_EQ(s.prompt_tokens, 1007);
  EXPECT_EQ(s.completion_tokens, 203);
  EXPECT_EQ(s.last_prompt_tokens, 1000);
  // The percentage still divides by the 1000 reported tokens; dividing by all 1007 would give 59.
  EXPECT_EQ(s.cache_pct, 60);

  Stats fresh;
  fresh.AddRound(seconds(1), seconds(1), UsageInfo{0, 0, std::nullopt}, 7, 3);
  EXPECT_FALSE(fresh.Snapshot().usage_seen);
  EXPECT_EQ(fresh.Snapshot().cache_pct, -1);
}

TEST(Stats, Durations) {
  Stats st;
  st.AddRound(seconds(3), seconds(1), std::nullopt, 0, 0);
  st.AddRound(seconds(3), seconds(2), std::nullopt, 0, 0);
  StatsSnapshot s = st.Snapshot();
  EXPECT_EQ(s.rounds, 2);
  EXPECT_EQ(s.llm_time, seconds(6));
  // The delays of 1 s and 2 s average 1.5 s, and 6 s of model time less 3 s of waiting leaves 3 s
  // of generation.
  EXPECT_EQ(s.first_token_avg, milliseconds(1500));
  EXPECT_EQ(s.generation_time, seconds(3));

  Stats odd;
  // The first token comes later than the round lasted, so the difference is -1 s and the snapshot
  // reports zero.
  odd.AddRound(seconds(1), seconds(2), std::nullopt, 0, 0);
  EXPECT_EQ(odd.Snapshot().generation_time, seconds(0));
}

TEST(Tokens, Estimates) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"", 0},       {"abc", 0},          {"abcd", 1},
      {"a b c d", 1}, {"汉字", 2},          {"ひらがなカタカナ", 8},
      {"a\nb\nc\nd", 1},
  };
  // Three Latin letters round down to 0 and four make 1, while each Han or kana character here
  // counts as a whole token.
  for (const Case& c : cases) EXPECT_EQ(EstimateTokens(c.text), c.want) << c.text;

  Message m;
  m.content = "abcd";
  m.reasoning = "abcdabcdabcd";
  m.tool_calls.push_back({"id", "function", {"read", "abcdabcd"}});
  // Each message counts 1 for the content, 1 for the name "read" and 2 for the eight argument
  // characters. The twelve characters of reasoning are not in the sum.
  EXPECT_EQ(EstimateMessagesTokens({m, m}), 2 * (1 + 1 + 2));
}

TEST(Tokens, ScriptTableEdges) {
  EXPECT_TRUE(IsCjkScriptRune(0x4E00));
  EXPECT_TRUE(IsCjkScriptRune(0x3041));
  EXPECT_TRUE(IsCjkScriptRune(0x30A1));
  EXPECT_FALSE(IsCjkScriptRune(0x30FC));  // the long-vowel mark is common to both kana
  EXPECT_FALSE(IsCjkScriptRune(0x3002));  // ideographic full stop
  EXPECT_FALSE(IsCjkScriptRune('a'));
}

TEST(Tokens, CompactArgs) {
  // Outer spaces go before the limit is applied, and the dots come on top of the three characters
  // kept.
  EXPECT_EQ(CompactArgs("  abcdef  ", 3), "abc...");
  EXPECT_EQ(CompactArgs("abc", 3), "abc");
  EXPECT_EQ(CompactArgs(" 汉字汉字 ", 2), "汉字...");
  // Escaped characters count as the characters they stand for.
  EXPECT_EQ(CompactArgs(R"({"plan": "# \u5199\u6587\u7ae0"})", 14), R"({"plan": "# 写文...)");
}

TEST(Tokens, DecodeVisibleEscapes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"plan": "# \u5199\u6587"})", R"({"plan": "# 写文"})"},
      {R"("\u00e9t\u00C9 \u003cb\u003e")", R"("étÉ <b>")"},
      {R"("\ud83d\ude80")", "\"🚀\""},  // a pair of escapes beyond the first plane
      // Controls, format characters, separators, quotes, backslashes and lone halves stay escaped.
      {R"("\u001b[31m \u0007 \u007f \u009b \u202e \u200b \u2028 \u0022 \u005c")",
       R"("\u001b[31m \u0007 \u007f \u009b \u202e \u200b \u2028 \u0022 \u005c")"},
      {R"("\ud83d x \ude80")", R"("\ud83d x \ude80")"},
      // An escaped backslash before "u" is no escape; other escapes and broken ones stay as written.
      {R"("\\u5199 \n \" \u12 \uzzzz \)", R"("\\u5199 \n \" \u12 \uzzzz \)"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeVisibleEscapes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vyx::llm
