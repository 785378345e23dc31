/*
 * Pins the exact JSON text of messages, tools, model info and stats snapshots, so a change in key
 * order, key spelling or omitted fields fails here. Most cases build a value, serialise it and
 * compare the whole string, while the message and stats cases also read their own output back and
 * compare with ==. The two message writers, one building a JSON tree and one appending to a
 * string, are held to byte-identical output.
 */
#include "vyx-harness/llm/message.h"

#include <gtest/gtest.h>

namespace vyx::llm {
namespace {

// nlohmann's dump keeps the stored key order, which is what these cases check.
std::string Wire(const Message& m) { return ToJson(m).dump(); }

Message Msg(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(MessageJson, WireFormLeavesOutEmptyFieldsAndNeverSendsReasoning) {
  Message assistant;
  assistant.role = "assistant";
  assistant.reasoning = "thinking";
  assistant.finish_reason = "tool_calls";
  // The arguments are JSON held as a string, so their quotes come out escaped rather than as a
  // nested object.
  assistant.tool_calls.push_back({"c1", "function", {"read", R"({"file_path":"a"})"}});
  EXPECT_EQ(Wire(assistant),
            R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":)"
            R"({"name":"read","arguments":"{\"file_path\":\"a\"}"}}]})");

  Message tool;
  tool.role = "tool";
  tool.tool_call_id = "c1";
  tool.name = "read";
  EXPECT_EQ(Wire(tool), R"({"role":"tool","tool_call_id":"c1","name":"read"})");

  Message user = Msg("user", "hi");
  EXPECT_EQ(Wire(user), R"({"role":"user","content":"hi"})");
  EXPECT_EQ(base::WriteJson(ToJson(Msg("user", "<a&b>"))), R"({"role":"user","content":"\u003ca\u0026b\u003e"})");
}

// Once content_parts is set, the message's keys and those of its calls are sorted (content before
// role, function before id), but a part still puts type before image_url.
TEST(MessageJson, PartsReplaceContentAndSortEveryKey) {
  Message m;
  m.role = "user";
  m.content = "dropped";
  m.name = "n";
  m.content_parts = {ImagePart("data:image/png;base64,AAAA")};
  m.tool_calls.push_back({"c1", "function", {"read", "{}"}});
  EXPECT_EQ(Wire(m),
            R"({"content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}],)"
            R"("name":"n","role":"user","tool_calls":[{"function":{"arguments":"{}","name":"read"},)"
            R"("id":"c1","type":"function"}]})");
  EXPECT_EQ(ToJson(TextPart("t")).dump(), R"({"type":"text","text":"t"})");
}

TEST(MessageJson, WrittenStraightAsTheTreeWouldBe) {
  Message calls;
  calls.role = "assistant";
  // Mixes HTML characters, quotes, control bytes, invalid UTF-8 and U+2028, since both writers
  // must escape or replace each the same way.
  calls.content = "<b>\"quoted\"\n\t\x01 & \xff\xfe bad, \u2028 line, 中文";
  calls.reasoning = "not sent";
  calls.tool_calls = {{"c1", "function", {"read", R"({"file_path":"<a>"})"}}, {"c2", "", {"", ""}}};
  Message tool = Msg("tool", "result");
  tool.tool_call_id = "c1";
  tool.name = "read";
  Message parts = calls;
  parts.name = "n";
  parts.tool_call_id = "t";
  parts.content_parts = {TextPart("a <text>"), ImagePart("data:image/png;base64,AAAA"), Part{"odd", "", ImageUrl{""}}};
  Message bare_parts;
  bare_parts.content_parts = {TextPart("")};
  // The explicit length 8 keeps the bytes after the NUL, which a plain literal would lose.
  for (const Message& m : {Msg("user", "hi"), Msg("", ""), Msg("system", std::string("nul\0byte", 8)), calls, tool,
                           parts, bare_parts}) {
    // Starting from a non-empty string shows that AppendWire adds to what is there instead of
    // replacing it.
    std::string out = "[";
    AppendWire(out, m);
    EXPECT_EQ(out, "[" + base::WriteJson(ToJson(m)));
  }
}

TEST(MessageJson, ReadsWireKeysOnly) {
  // A null content reads as empty, and the reasoning and extra keys are ignored without an error.
  auto m = MessageFromJson(base::Json::parse(
      R"({"role":"assistant","content":null,"reasoning":"x","tool_calls":[{"id":"a","type":"function",)"
      R"("function":{"name":"glob","arguments":"{}"}}],"extra":1})"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->role, "assistant");
  EXPECT_EQ(m->content, "");
  EXPECT_EQ(m->reasoning, "");
  ASSERT_EQ(m->tool_calls.size(), 1u);
  EXPECT_EQ(m->tool_calls[0].Name(), "glob");

  EXPECT_FALSE(MessageFromJson(base::Json::parse(R"({"role":"assistant","content":[{"type":"text"}]})")));

  // Empty content is not written, so this also reads a message whose content key is absent.
  auto back = MessageFromJson(base::Json::parse(Wire(*m)));
  ASSERT_TRUE(back);
  Message want = Msg("assistant", "");
  want.tool_calls = m->tool_calls;
  EXPECT_EQ(*back, want);
}

TEST(MessageString, ContentOrRoleAndPartCount) {
  EXPECT_EQ(Msg("user", "x").String(), "x");
  Message m = Msg("user", "");
  m.content_parts = {TextPart("a"), TextPart("b")};
  EXPECT_EQ(m.String(), "<user parts=2>");
}

TEST(StatsSnapshotJson, ExactKeysAndNanoseconds) {
  StatsSnapshot s;
  s.rounds = 2;
  // Durations are written as whole nanoseconds whatever unit they were set in: 6 s gives
  // 6000000000 and 1500 ms gives 1500000000.
  s.llm_time = std::chrono::seconds(6);
  s.first_token_avg = std::chrono::milliseconds(1500);
  s.generation_time = std::chrono::seconds(3);
  s.prompt_tokens = 1000;
  s.completion_tokens = 200;
  s.cached_tokens = 600;
  s.usage_seen = true;
  s.cache_pct = 60;
  s.last_prompt_tokens = 1000;
  s.last_completion_tokens = 200;
  EXPECT_EQ(ToJson(s).dump(),
            R"({"Rounds":2,"LLMTime":6000000000,"FirstTokenAvg":1500000000,"GenerationTime":3000000000,)"
            R"("PromptTokens":1000,"CompletionTokens":200,"CachedTokens":600,"UsageSeen":true,)"
            R"("CachePct":60,"LastPromptTokens":1000,"LastCompletionTokens":200})");
  auto back = StatsSnapshotFromJson(base::Json::parse(ToJson(s).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(StatsSnapshot, TokPerSec) {
  StatsSnapshot s;
  s.completion_tokens = 300;
  s.generation_time = std::chrono::milliseconds(1500);
  // 300 tokens over 1.5 s give 200; with no generation time the rate is 0 rather than a division
  // by zero.
  EXPECT_EQ(s.TokPerSec(), 200);
  s.generation_time = {};
  EXPECT_EQ(s.TokPerSec(), 0);
}

TEST(ToolJson, ParametersKeysSorted) {
  // Sorting reaches the nested properties too, while the tool's own keys stay as name,
  // description, parameters.
  Tool t{"read", "Read a file", base::Json::parse(R"({"type":"object","properties":{"b":1,"a":2}})")};
  EXPECT_EQ(ToJson(t).dump(),
            R"({"name":"read","description":"Read a file","parameters":{"properties":{"a":2,"b":1},"type":"object"}})");
  EXPECT_EQ(ToJson(ModelInfo{"m", 8192}).dump(), R"({"id":"m","ctxLen":8192})");
}

}  // namespace
}  // namespace vyx::llm
