/*
 * Holds the direct reader of stream chunks to its contract. The first tests check a full chunk and
 * the treatment of characters cut between deltas, and another lists payloads that must be handed
 * on. The last one runs the same payloads with repeated keys through ScanChunk and through
 * ParseJson plus ChunkFromJson, and compares the two results as whole chunks. The readers keep no
 * state, so the tests can run in any order.
 */
#include "vyx-harness/llm/chunk_scan.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"

namespace vyx::llm {
namespace {

TEST(ScanChunk, ReadsTheUsualShape) {
  // The payload mixes in members the scanner has to skip, every short escape, a surrogate pair,
  // and a second choice whose content must not show up.
  auto c = ScanChunk(
      R"( {"id":"x","created":1,"x":[1,-2.5e3,true,false,null,{"a":[]}],"choices":[{"index":0,)"
      R"("delta":{"role":"assistant","content":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","reasoning_content":null,)"
      R"("tool_calls":[{"index":2,"id":"c","type":"function","function":{"name":"n","arguments":"{}"}},null]},)"
      R"("finish_reason":"stop"},{"delta":{"content":"second choice ignored"}}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":null,"prompt_tokens_details":{"cached_tokens":4}}} )");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->has_choice);
  EXPECT_EQ(c->content, "a\"\\/\b\f\n\r\té😀");
  EXPECT_EQ(c->finish_reason, "stop");
  ASSERT_EQ(c->tool_calls.size(), 2u);
  EXPECT_EQ(c->tool_calls[0].index, 2);
  EXPECT_EQ(c->tool_calls[0].arguments, "{}");
  // The null in the tool call list still takes a place, with the default index 0.
  EXPECT_EQ(c->tool_calls[1].index, 0);
  ASSERT_TRUE(c->usage);
  EXPECT_EQ(c->usage->prompt_tokens, 10);
  EXPECT_EQ(c->usage->prompt_tokens_details->cached_tokens, 4);
}

// The delta's texts keep what the next delta may complete: invalid bytes, and a surrogate without
// its other half in its three-byte form. Other texts are valid UTF-8.
TEST(ScanChunk, DeltaTextsKeepCutCharactersOtherTextsAreValid) {
  // The doubled backslashes reach the scanner as JSON escapes, while \xff, \xe4 and \xb8 arrive as
  // raw bytes.
  auto c = ScanChunk(
      "{\"choices\":[{\"finish_reason\":\"\\ud800x\xff\",\"delta\":{\"content\":\"\\ud800x\xff\",\"reasoning\":"
      "\"\\ude00\\ud83d\",\"tool_calls\":[{\"id\":\"\xe4\",\"function\":{\"arguments\":\"\xe4\xb8\"}}]}}]}");
  ASSERT_TRUE(c);
  // ED A0 80 is D800 written as three bytes; the x and the stray FF follow unchanged.
  EXPECT_EQ(c->content, "\xED\xA0\x80x\xff");
  // The halves stand in the wrong order, low before high, so they do not form a pair and each
  // keeps its own three bytes.
  EXPECT_EQ(c->reasoning, "\xED\xB8\x80\xED\xA0\xBD");
  EXPECT_EQ(c->tool_calls[0].arguments, "\xe4\xb8");
  // Outside the delta the same input is repaired at once: the lone surrogate and the bad byte each
  // become EF BF BD, which is U+FFFD.
  EXPECT_EQ(c->finish_reason, "\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(c->tool_calls[0].id, "\xEF\xBF\xBD");
  // Joined, the content reads as the general reader reads it.
  std::string joined;
  base::utf8::PieceJoiner joiner;
  joiner.Append(joined, c->content);
  // No further piece will come, so Finish has to settle whatever is still waiting for its other
  // half.
  joiner.Finish(joined);
  EXPECT_EQ(joined, "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(ScanChunk, LeavesAnythingUnusualToTheGeneralReader) {
  // Some of these are valid JSON of the wrong kind, such as a number as content or 1.5 as an
  // index; the others are broken, cut short or followed by extra text. The scanner does not tell
  // the two apart.
  for (const char* payload : {
           R"({"error":{"message":"x"}})",                          // errors are reported elsewhere
           R"({"choices":[{"delta":{"content":5}}]})",              // wrong kind
           R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})",
           R"({"choices":[]} trailing)", R"({"choices":[)", R"([1])", "nope",
           "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}",  // raw control character
           R"({"usage":{"prompt_tokens":01}})",
       }) {
    EXPECT_FALSE(ScanChunk(payload)) << payload;
  }
}

// Both readers give the same chunk; of repeated keys the last counts in each.
TEST(ScanChunk, AgreesWithTheGeneralReaderOnRepeatedKeys) {
  struct Case {
    const char* payload;
    // Names the case in a failure message, where the payloads would look much alike.
    const char* what;
  };
  const Case cases[] = {
      {R"({"usage":{"completion_tokens":2,"completion_tokens":null}})", "an integer, then null"},
      {R"({"usage":{"prompt_tokens":1,"prompt_tokens":7}})", "an integer twice"},
      {R"({"usage":{"prompt_tokens_details":{"cached_tokens":3},"prompt_tokens_details":null}})", "details, then null"},
      {R"({"usage":{"prompt_tokens":1},"usage":null})", "usage, then null"},
      {R"({"choices":[{"delta":{"content":"a","reasoning":"r"},"delta":{"content":"b"}}]})", "two deltas"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1}]},"delta":null}]})", "a delta, then null"},
      {R"({"choices":[{"delta":{"content":"a","content":null}}]})", "content, then null"},
      {R"({"choices":[{"finish_reason":"stop","finish_reason":null,"delta":{}}]})", "a finish reason, then null"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":3,"index":null,"id":"x","id":null,)"
       R"("function":{"name":"n","arguments":"{"},"function":{"arguments":"}"}}]}}]})",
       "fragment members"},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"reasoning":"b"}}]})", "two choice lists"},
  };
  for (const Case& c : cases) {
    auto fast = ScanChunk(c.payload);
    auto parsed = base::ParseJson(c.payload);
    // The general reader must accept the payload too, otherwise there would be nothing to compare.
    ASSERT_TRUE(parsed.has_value()) << c.what;
    auto general = ChunkFromJson(*parsed);
    ASSERT_TRUE(fast.has_value()) << c.what;
    ASSERT_TRUE(general.has_value()) << c.what;
    EXPECT_EQ(*fast, *general) << c.what;
  }
  // Comparing the readers with each other would miss a mistake they share, so two results are also
  // checked against literal values.
  auto c = ScanChunk(R"({"usage":{"completion_tokens":2,"completion_tokens":null}})");
  EXPECT_EQ(c->usage->completion_tokens, 0);
  c = ScanChunk(R"({"choices":[{"delta":{"content":"a","reasoning":"r"},"delta":{"content":"b"}}]})");
  EXPECT_EQ(c->content, "b");
  EXPECT_EQ(c->reasoning, "");
}

}  // namespace
}  // namespace vyx::llm
