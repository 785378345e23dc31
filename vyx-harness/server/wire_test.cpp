// Golden JSON forms of the server's wire records and their reading back: key order, null when
// absent, the keys standard clients type as always set written when absent ("tools": [],
// "tool_choice": "auto", "parallel_tool_calls": true, every usage count), "output": [], "store" and
// "background" as given, raw values as sent, unknown keys ignored.
#include "vyx-harness/server/wire.h"

#include <gtest/gtest.h>

namespace vyx::server {
namespace {

// Writes in the default compact style. The tests compare whole strings, so a moved key fails them
// just as a wrong value does.
std::string W(const base::OrderedJson& j) { return base::WriteJson(j); }

// Picks the FromJson overload by T and starts from a value-initialized record, so members whose
// keys are missing keep their defaults.
template <typename T>
T Read(std::string_view text) {
  T out{};
  auto st = FromJson(text, &out);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one. After a failure the caller goes on with whatever was read.
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

// Sets a few members only, so the golden text pins the empty form of all the others: null, "", []
// or a default such as "auto".
TEST(WireTest, EmptyResponseResource) {
  ResponseResource r;
  r.id = "resp_0123456789abcdef_0001";
  r.created_at = 1700000000;
  r.status = "completed";
  r.model = "fake/m";
  r.truncation = "auto";
  r.session_id = "0123456789abcdef";
  // "vyx_artifacts" and "output_text" are missing on purpose: they are left out when empty, unlike
  // the keys shown as null.
  std::string golden =
      R"({"id":"resp_0123456789abcdef_0001","object":"response","created_at":1700000000,"completed_at":null,)"
      R"("status":"completed","incomplete_details":null,"error":null,"model":"fake/m","previous_response_id":"",)"
      R"("instructions":null,"output":[],"tools":[],"tool_choice":"auto","truncation":"auto",)"
      R"("parallel_tool_calls":true,"text":null,"temperature":null,"top_p":null,"reasoning":null,"usage":null,)"
      R"("max_output_tokens":null,"max_tool_calls":null,"store":null,"background":null,"service_tier":"",)"
      R"("metadata":null,"safety_identifier":"","prompt_cache_key":"","vyx:session_id":"0123456789abcdef"})";
  EXPECT_EQ(W(ToJson(r)), golden);
  // Compares the text and not the records, because the record read back holds a set, empty tools
  // list where r has none.
  EXPECT_EQ(W(ToJson(Read<ResponseResource>(golden))), golden);
  r.session_id.clear();
  EXPECT_EQ(W(ToJson(r)).find("vyx:session_id"), std::string::npos);
}

// The counterpart of the empty case: gives the optional members values, chiefly ones that could be
// mistaken for absent, such as false, 0 and an empty list.
TEST(WireTest, FullResponseResourceRoundTrips) {
  ResponseResource r;
  r.id = "resp_0123456789abcdef_0002";
  r.created_at = 1;
  r.completed_at = 2;
  r.status = "incomplete";
  r.incomplete_details = ors::IncompleteDetails{"max_tool_calls", {}};
  r.error = ors::Error::Make("model_error", "boom");
  r.model = "m";
  r.previous_response_id = "resp_0123456789abcdef_0001";
  r.instructions = "be brief";
  ors::Item item;
  item.type = "message";
  item.id = "it_1";
  r.output = {item};
  r.tools = std::vector<ToolParam>{};
  // Written with spaces, and with "type" ahead of "tools". The check below expects the spaces gone
  // and the order kept, which shows that raw text is compacted but not sorted.
  r.tool_choice = R"({"type": "allowed_tools", "tools": [{"name":"a"}]})";
  r.truncation = "disabled";
  // False has to survive, since an absent value would be written as true.
  r.parallel_tool_calls = false;
  r.text = TextConfig{"text", ""};
  r.temperature = 0.5;
  r.top_p = 1;
  // The output details are set but all zero, so they must appear as {"reasoning_tokens":0} and not
  // as null. The input side's 2 lands in cached_tokens, followed by the constant
  // cache_write_tokens.
  r.usage = Usage{3, 4, 7, UsageTokenKind{2, 0}, UsageTokenKind{}};
  r.max_output_tokens = 100;
  r.max_tool_calls = 5;
  r.store = true;
  r.background = false;
  r.service_tier = "auto";
  // Given as z, a but held in a std::map, so the text has "a" first.
  r.metadata = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  r.safety_identifier = "u";
  r.prompt_cache_key = "k";
  r.session_id = "0123456789abcdef";
  std::string text = W(ToJson(r));
  EXPECT_NE(text.find(R"("tools":[],"tool_choice":{"type":"allowed_tools","tools":[{"name":"a"}]})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7,)"
                      R"("input_tokens_details":{"cached_tokens":2,"cache_write_tokens":0},)"
                      R"("output_tokens_details":{"reasoning_tokens":0}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("parallel_tool_calls":false,"text":{"format":{"type":"text"}})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("store":true,"background":false,"service_tier":"auto","metadata":{"a":"2","z":"1"})"),
            std::string::npos);
  // The error was made without a code or param, and both must show as null rather than as empty
  // strings.
  EXPECT_NE(text.find(R"("error":{"type":"model_error","code":null,"message":"boom","param":null})"),
            std::string::npos);
  ResponseResource back = Read<ResponseResource>(text);
  EXPECT_EQ(W(ToJson(back)), text);
  // A snapshot is written with one space of indentation and reads back the same.
  std::string indented = base::WriteJson(ToJson(r), base::JsonStyle{.indent = 1});
  // Also covers the raw tool_choice: whatever spacing the indented form gave it, writing has to
  // bring it back to the compact text.
  EXPECT_EQ(W(ToJson(Read<ResponseResource>(indented))), text);
}

TEST(WireTest, EventLeavesOutEmptyKeys) {
  Event e;
  e.type = "response.output_text.delta";
  e.sequence_number = 7;
  e.item_id = "it_1";
  e.delta = "hi";
  EXPECT_EQ(W(ToJson(e)), R"({"type":"response.output_text.delta","sequence_number":7,"item_id":"it_1","delta":"hi"})");
  // Zero is a real index. Both keys now appear, at their places in the table and not in the order
  // they were set: output_index before item_id, content_index between item_id and delta.
  e.output_index = 0;
  e.content_index = 0;
  EXPECT_EQ(W(ToJson(e)),
            R"({"type":"response.output_text.delta","sequence_number":7,"output_index":0,"item_id":"it_1","content_index":0,"delta":"hi"})");
  // Fills the keys the first event left empty. item_id and delta stay unset here, which is why the
  // order list does not name them. The type is "t", so the error must not be repeated at the top
  // level.
  Event full;
  full.type = "t";
  full.sequence_number = 1;
  full.response = ResponseResource{};
  full.output_index = 2;
  full.item = ors::Item{};
  full.content_index = 3;
  full.part = ors::ContentPart{};
  full.text = "x";
  full.summary_index = 4;
  full.error = ors::Error::Make("server_error", "m");
  full.kind = "k";
  full.detail = "d";
  full.vyx_input = ors::IncompleteDetails{"vyx:input_required", {}};
  full.logprobs = true;
  std::string text = W(ToJson(full));
  const char* order[] = {"type", "sequence_number", "response", "output_index", "item", "content_index", "part",
                         "text", "summary_index", "error", "kind", "detail", "vyx_input", "logprobs"};
  // Each search starts where the previous key was found, so a key out of order is not found. This
  // also steps over the "text" and "error" keys inside the nested response: once "output_index" is
  // found, the search is past them.
  size_t at = 0;
  for (const char* key : order) {
    size_t pos = text.find(std::string("\"") + key + "\":", at);
    // Stops at the first missing key, as every later search would start from npos and fail as
    // well.
    ASSERT_NE(pos, std::string::npos) << key;
    at = pos;
  }
  // The flag set above has to come out as an empty list, not as true.
  EXPECT_NE(text.find(R"("logprobs":[])"), std::string::npos) << text;
  // Only the error event repeats its error's keys at the top level, as the standard one has them.
  EXPECT_EQ(text.find(R"(},"code":)"), std::string::npos) << text;
  // With type "error" the three members appear twice, nested and at the top level. The missing
  // code is null in both places.
  Event error;
  error.type = "error";
  error.sequence_number = 3;
  error.error = ors::Error::Make("invalid_request", "bad", "input");
  EXPECT_EQ(W(ToJson(error)),
            R"({"type":"error","sequence_number":3,"error":{"type":"invalid_request","code":null,"message":"bad",)"
            R"("param":"input"},"code":null,"message":"bad","param":"input"})");
}

TEST(WireTest, CreateRequestReadsRawValuesAndTellsNullToolsFromEmpty) {
  // Mixes raw, typed and unknown keys. The input has spaces inside its brackets and the second
  // history message has "content" before "role", so any reformatting on reading would show.
  std::string body = R"({"model":"p/m","input":[ {"type":"message","role":"user","content":"hi"} ],)"
                     R"("instructions":null,"tools":[],"tool_choice":"none","include":["x"],"metadata":{"k":"v"},)"
                     R"("temperature":0.2,"stream":true,"max_tool_calls":3,"reasoning":{"effort":"high"},)"
                     R"("vyx:session":{"policy":"off","auto_approve":true,"disabled_tools":["bash"],"max_steps":4},)"
                     R"("vyx:history":[{"role":"system","content":"s"}, {"content":null,"role":"user"}],"unknown":{"a":1}})";
  CreateRequest r = Read<CreateRequest>(body);
  EXPECT_EQ(r.model, "p/m");
  // Reading keeps raw text exactly as sent, inner spaces included; compacting happens only on
  // writing.
  EXPECT_EQ(r.input, R"([ {"type":"message","role":"user","content":"hi"} ])");
  EXPECT_FALSE(r.instructions.has_value());
  ASSERT_TRUE(r.tools.has_value());
  EXPECT_TRUE(r.tools->empty());
  // The quotes belong to the value: a raw field holds JSON text, so code comparing it has to
  // compare with "none" in quotes.
  EXPECT_EQ(r.tool_choice, R"("none")");
  EXPECT_TRUE(r.stream);
  EXPECT_FALSE(r.background);
  // An absent store stays unset, whereas the plain bool background just above cannot be told apart
  // from false.
  EXPECT_FALSE(r.store.has_value());
  EXPECT_EQ(r.max_tool_calls, 3);
  EXPECT_EQ(r.reasoning->effort, "high");
  ASSERT_TRUE(r.session.has_value());
  EXPECT_EQ(r.session->auto_approve, true);
  EXPECT_EQ(r.session->disabled_tools, std::vector<std::string>{"bash"});
  // Each history message is an element with its own raw text, and its key order is kept.
  EXPECT_EQ(r.history, (std::vector<std::string>{R"({"role":"system","content":"s"})", R"({"content":null,"role":"user"})"}));
  // Null gives no list at all, while the [] in the body above gave a set but empty one.
  EXPECT_FALSE(Read<CreateRequest>(R"({"tools":null})").tools.has_value());
  // A null input is kept as raw text and is therefore not empty.
  EXPECT_EQ(Read<CreateRequest>(R"({"input":null})").input, "null");

  CreateRequest bad;
  // A string is not converted to a bool; the wrong type is an error.
  EXPECT_FALSE(FromJson(R"({"stream":"yes"})", &bad));
  // Empty text is not a JSON document, so it fails instead of giving a default request.
  EXPECT_FALSE(FromJson("", &bad));

  CreateRequest small;
  // The inner quotes are needed: the member has to hold valid JSON text, and this one is the JSON
  // string "hi".
  small.input = R"("hi")";
  // Absent tools, tool choice and parallel calls are null here, where a response would show [],
  // "auto" and true.
  EXPECT_EQ(W(ToJson(small)),
            R"({"model":"","input":"hi","instructions":null,"previous_response_id":"","tools":null,"tool_choice":null,)"
            R"("include":[],"metadata":null,"temperature":null,"top_p":null,"parallel_tool_calls":null,"stream":false,)"
            R"("background":false,"max_output_tokens":null,"max_tool_calls":null,"safety_identifier":"",)"
            R"("prompt_cache_key":"","truncation":"","reasoning":null,"store":null,"service_tier":"",)"
            R"("vyx:session":null,"vyx:history":[],"vyx_events":false,"conversation":null,"text":null})");
  EXPECT_TRUE(Read<CreateRequest>(R"({"vyx_events":true})").events);
}

TEST(WireTest, SmallRecordsGolden) {
  ToolParam tool;
  tool.type = "function";
  tool.name = "f";
  // Neither an empty description nor null parameters leave a key behind.
  EXPECT_EQ(W(ToJson(tool)), R"({"type":"function","name":"f"})");
  tool.description = "d";
  // Parsed with "type" first, but the golden text has "properties" first, since base::Json sorts
  // its keys.
  tool.parameters = base::Json::parse(R"({"type":"object","properties":{}})");
  std::string golden = R"({"type":"function","name":"f","description":"d","parameters":{"properties":{},"type":"object"}})";
  EXPECT_EQ(W(ToJson(tool)), golden);
  EXPECT_EQ(Read<ToolParam>(golden), tool);
  ToolParam bad;
  // Parameters have to be an object, so a list is refused.
  EXPECT_FALSE(FromJson(R"({"parameters":[1]})", &bad));

  EXPECT_EQ(W(ToJson(ReasoningParam{})), "{}");
  EXPECT_EQ(W(ToJson(TextConfig{"text", ""})), R"({"format":{"type":"text"}})");
  // A snapshot written before the format became an object reads the same.
  EXPECT_EQ(Read<TextConfig>(R"({"format":"text"})"), (TextConfig{"text", ""}));
  EXPECT_EQ(Read<TextConfig>(R"({"format":{"type":"text"}})"), (TextConfig{"text", ""}));
  // No key is left out of a session config: zero, empty text and the empty list are all written.
  EXPECT_EQ(W(ToJson(VyxSessionConfig{})),
            R"({"policy":"","auto_approve":null,"system_prompt":"","host_context":"","default_skill":"",)"
            R"("max_steps":0,"disabled_tools":[],"workspace":""})");
  // The unknown "x" is dropped, and the missing previous_response_id comes back as "" when
  // written.
  CompactRequest cr = Read<CompactRequest>(R"({"model":"m","input":[1,2],"instructions":"i","x":1})");
  EXPECT_EQ(W(ToJson(cr)), R"({"model":"m","input":[1,2],"previous_response_id":"","instructions":"i","prompt_cache_key":""})");
  // object is not set here, so the golden text also pins the struct's default
  // "response.compaction".
  CompactResource c;
  c.id = "cmp_0123456789abcdef";
  c.created_at = 5;
  EXPECT_EQ(W(ToJson(c)), R"({"id":"cmp_0123456789abcdef","object":"response.compaction","output":[],"created_at":5,"usage":null})");
  EXPECT_EQ(W(ToJson(ErrorBody{ors::Error::Make("invalid_request", "bad", "input")})),
            R"({"error":{"type":"invalid_request","code":null,"message":"bad","param":"input"}})");
}

}  // namespace
}  // namespace vyx::server
