// Golden JSON forms of the ors records, and their reading back: key order, keys left out when
// empty, null for an absent code or param, raw values kept as written, unknown keys ignored.
#include "vyx-harness/ors/records.h"

#include <gtest/gtest.h>

#include "vyx-harness/ors/fields.h"

namespace vyx::ors {
namespace {

// Sets only type and text, so the other fields stay empty and show which keys are left out.
ContentPart Part(std::string type, std::string text = "") {
  ContentPart p;
  p.type = std::move(type);
  p.text = std::move(text);
  return p;
}

// An item of the type and id with the fields that set sets.
template <typename F>
Item MakeItem(std::string type, std::string id, F set) {
  Item item;
  item.type = std::move(type);
  item.id = std::move(id);
  set(item);
  return item;
}

// A failed read is reported but does not stop the test, so the caller then compares whatever was
// filled in before the failure.
template <typename T>
T Read(std::string_view text) {
  T out{};
  auto st = FromJson(text, &out);
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

TEST(OrsRecordsTest, ContentPartGolden) {
  // These types force the text key through IsTextPart but get no annotations, which are tied to
  // "output_text" alone.
  for (const char* type : {"text", "input_text", "summary_text"}) {
    EXPECT_EQ(base::WriteJson(ToJson(Part(type))), std::string(R"({"type":")") + type + R"(","text":""})");
  }
  EXPECT_EQ(base::WriteJson(ToJson(Part("output_text"))), R"({"type":"output_text","text":"","annotations":[]})");
  // The type does not end in "text", so an empty text is left out like the other empty fields.
  EXPECT_EQ(base::WriteJson(ToJson(Part("input_image"))), R"({"type":"input_image"})");
  ContentPart full{"input_image", "t<", "r", "data:,", "high"};
  std::string golden = R"({"type":"input_image","text":"t\u003c","refusal":"r","image_url":"data:,","detail":"high"})";
  EXPECT_EQ(base::WriteJson(ToJson(full)), golden);
  // Reading undoes the escape, so the field holds "t<" again and the record compares equal.
  EXPECT_EQ(Read<ContentPart>(golden), full);
}

TEST(OrsRecordsTest, ItemGoldenForEachKind) {
  // The nested part must follow the part rules as well, so its golden form has the empty
  // annotations list although Part never sets one.
  Item message = MakeItem("message", "it_1", [](Item& i) {
    i.status = "completed";
    i.role = "assistant";
    i.content = {Part("output_text", "hi")};
  });
  EXPECT_EQ(base::WriteJson(ToJson(message)),
            R"({"type":"message","id":"it_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"hi","annotations":[]}]})");
  // input is a string that contains JSON, so its quotes are escaped once more in the golden text.
  Item tool = MakeItem("vyx:tool_call", "it_2", [](Item& i) {
    i.status = "failed";
    i.call_id = "c1";
    i.name = "bash";
    i.input = R"({"command":"ls"})";
    i.output_text = "out";
    i.err = "boom";
    i.agent_id = "agent_root";
    i.label = "main";
  });
  std::string tool_golden =
      R"({"type":"vyx:tool_call","id":"it_2","status":"failed","call_id":"c1","name":"bash","input":"{\"command\":\"ls\"}","output_text":"out","err":"boom","agent_id":"agent_root","label":"main"})";
  EXPECT_EQ(base::WriteJson(ToJson(tool)), tool_golden);
  // The round trip relies on operator== over the whole record, so a key that was written but not
  // read back would show up here.
  EXPECT_EQ(Read<Item>(tool_golden), tool);
  Item reasoning = MakeItem("reasoning", "it_3", [](Item& i) { i.summary = {Part("summary_text", "why")}; });
  EXPECT_EQ(base::WriteJson(ToJson(reasoning)),
            R"({"type":"reasoning","id":"it_3","summary":[{"type":"summary_text","text":"why"}]})");
  // Opened before their first part: the lists are there, empty, for clients to append to.
  message.content.clear();
  EXPECT_EQ(base::WriteJson(ToJson(message)),
            R"({"type":"message","id":"it_1","status":"completed","role":"assistant","content":[]})");
  reasoning.summary.clear();
  EXPECT_EQ(base::WriteJson(ToJson(reasoning)), R"({"type":"reasoning","id":"it_3","summary":[]})");
  // The empty id checks that the key is written regardless of its value.
  Item call = MakeItem("function_call", "", [](Item& i) {
    i.status = "completed";
    i.call_id = "c";
    i.name = "f";
    i.arguments = "{}";
  });
  EXPECT_EQ(base::WriteJson(ToJson(call)),
            R"({"type":"function_call","id":"","status":"completed","call_id":"c","name":"f","arguments":"{}"})");
  call.arguments.clear();  // a call without arguments still carries the key, which clients parse
  EXPECT_EQ(base::WriteJson(ToJson(call)),
            R"({"type":"function_call","id":"","status":"completed","call_id":"c","name":"f","arguments":""})");
  // Fills two fields that the other items leave empty, to fix the place of their keys in the
  // order.
  Item compaction = MakeItem("compaction", "it_2", [](Item& i) {
    i.status = "completed";
    i.fc_output = "x";
    i.encrypted_content = "ZQ==";
  });
  EXPECT_EQ(base::WriteJson(ToJson(compaction)),
            R"({"type":"compaction","id":"it_2","status":"completed","fc_output":"x","encrypted_content":"ZQ=="})");
}

TEST(OrsRecordsTest, InputItemKeepsRawValuesAndIgnoresUnknownKeys) {
  // The keys are deliberately not in table order, "extra" has no entry in the table, and content
  // has blanks inside its brackets, so order, unknown keys and raw values are tested by one input.
  std::string text =
      R"({"type":"message","role":"user","content":[ {"type":"input_text","text":"a"} ],"extra":1,)"
      R"("output":"x\u0041","answers":{"q1":["a","b"],"q2":"c"},"approved":true,"feedback":"f","dismiss":true,)"
      R"("summary":[{"type":"summary_text","text":"s"}],"call_id":"c","name":"n","arguments":"{}","status":"s"})";
  InputItem item = Read<InputItem>(text);
  // The blanks inside the brackets show that the text was copied and not parsed and written again.
  EXPECT_EQ(item.content, R"([ {"type":"input_text","text":"a"} ])");
  // The quotes and the escape are part of the value: it has not become xA.
  EXPECT_EQ(item.output, R"("x\u0041")");
  ASSERT_TRUE(item.answers.has_value());
  EXPECT_EQ(item.answers->at("q1"), base::Json::array({"a", "b"}));
  EXPECT_TRUE(item.approved);
  EXPECT_TRUE(item.dismiss);
  // Writing follows the table's order, not the input's. The blanks in content are dropped at this
  // point, while the escape in output stays as it was.
  EXPECT_EQ(base::WriteJson(ToJson(item)),
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"a"}],"status":"s","call_id":"c",)"
            R"("name":"n","arguments":"{}","output":"x\u0041","summary":[{"type":"summary_text","text":"s"}],)"
            R"("answers":{"q1":["a","b"],"q2":"c"},"approved":true,"feedback":"f","dismiss":true})");
  // An Item of this type would carry an empty summary; an InputItem has no such condition and
  // keeps only its type.
  InputItem bare;
  bare.type = "reasoning";
  EXPECT_EQ(base::WriteJson(ToJson(bare)), R"({"type":"reasoning"})");
  // Null is kept as written for raw values; null answers stay absent.
  InputItem nulls = Read<InputItem>(R"({"type":"function_call_output","output":null,"answers":null})");
  EXPECT_EQ(nulls.output, "null");
  EXPECT_FALSE(nulls.answers.has_value());
  // An empty object counts as present when read, although PutAnswers would leave it out when
  // writing.
  EXPECT_TRUE(Read<InputItem>(R"({"answers":{}})").answers.has_value());

  InputItem bad;
  auto st = FromJson(R"({"type":3})", &bad);
  ASSERT_FALSE(st);
  // The message gives the kind that was found, the key and the kind that was wanted.
  EXPECT_EQ(st.error().Message(), R"(cannot unmarshal number into field "type" of type string)");
  // With no object there is no key to name, so the message uses the record name that FromJson
  // passes.
  EXPECT_EQ(FromJson("[1]", &bad).error().Message(), "cannot unmarshal array into input item");
}

TEST(OrsRecordsTest, ErrorCodeAndParam) {
  EXPECT_EQ(base::WriteJson(ToJson(Error::Make("not_found", "unknown session x"))),
            R"({"type":"not_found","code":null,"message":"unknown session x","param":null})");
  // param goes in as plain text and comes out quoted once: Make adds the quotes and the raw field
  // adds none. The message is an ordinary string and gets its angle brackets escaped.
  EXPECT_EQ(base::WriteJson(ToJson(Error::Make("invalid_request", "a <b>", "tools"))),
            R"({"type":"invalid_request","code":null,"message":"a \u003cb\u003e","param":"tools"})");
  // code and param may hold other kinds of JSON than the server writes. The string keeps its
  // quotes in the field, and the object is kept as its text.
  Error read = Read<Error>(R"({"type":"t","code":"c1","message":"m","param":{"k":1}})");
  EXPECT_EQ(read.code, R"("c1")");
  EXPECT_EQ(read.param, R"({"k":1})");
  EXPECT_EQ(base::WriteJson(ToJson(read)), R"({"type":"t","code":"c1","message":"m","param":{"k":1}})");
}

TEST(OrsRecordsTest, IncompleteDetailsAndArtifacts) {
  // arguments holds JSON as a string, so the nested quotes are escaped in the golden text, and
  // reading has to restore them for the records to compare equal.
  IncompleteDetails paused{"vyx:input_required", {{"c1", "ask_user_question", "question", R"({"questions":[]})"}}};
  std::string golden =
      R"({"reason":"vyx:input_required","vyx_requests":[{"call_id":"c1","name":"ask_user_question","kind":"question","arguments":"{\"questions\":[]}"}]})";
  EXPECT_EQ(base::WriteJson(ToJson(paused)), golden);
  EXPECT_EQ(Read<IncompleteDetails>(golden), paused);
  // An empty request list drops its key, while reason stays.
  EXPECT_EQ(base::WriteJson(ToJson(IncompleteDetails{"max_tool_calls", {}})), R"({"reason":"max_tool_calls"})");
  // The opposite case to ArtifactMeta below: an unset request still shows all its keys, an unset
  // artifact shows none.
  EXPECT_EQ(base::WriteJson(ToJson(IncompleteRequest{})), R"({"call_id":"","name":"","kind":"","arguments":""})");
  EXPECT_EQ(base::WriteJson(ToJson(ArtifactMeta{})), "{}");
  ArtifactMeta art{"r", "h", {"a", "b"}, "e"};
  EXPECT_EQ(base::WriteJson(ToJson(art)), R"({"ref":"r","sha256":"h","files":["a","b"],"error":"e"})");
  EXPECT_EQ(Read<ArtifactMeta>(base::WriteJson(ToJson(art))), art);
}

TEST(OrsFieldsTest, OptionalsTellNullFromAbsentAndKindErrorsNameTheKey) {
  auto f = Fields::Parse(R"({"a":null,"b":true,"n":3,"f":1.5,"s":"x","m":{"k":"v"},"l":["p"]})", "t");
  ASSERT_TRUE(f);
  // For an optional, null and a missing key both succeed and leave it empty; neither counts as an
  // error.
  std::optional<bool> a, b, missing;
  EXPECT_TRUE(f->Get("a", &a));
  EXPECT_TRUE(f->Get("b", &b));
  EXPECT_TRUE(f->Get("zz", &missing));
  EXPECT_FALSE(a.has_value());
  EXPECT_EQ(b, true);
  EXPECT_FALSE(missing.has_value());
  int64_t n = 0;
  EXPECT_TRUE(f->Get("n", &n));
  EXPECT_EQ(n, 3);
  // 1.5 is a JSON number but no integer, so it is refused instead of being cut to 1.
  EXPECT_EQ(f->Get("f", &n).error().Message(), R"(cannot unmarshal number into field "f" of type integer)");
  std::optional<std::map<std::string, std::string>> m;
  EXPECT_TRUE(f->Get("m", &m));
  EXPECT_EQ(m->at("k"), "v");
  std::vector<std::string> l;
  EXPECT_TRUE(f->Get("l", &l));
  EXPECT_EQ(l, std::vector<std::string>{"p"});
  // Starts non-empty to prove that null leaves the target untouched and does not clear it.
  std::string s = "keep";
  EXPECT_TRUE(f->Get("a", &s));
  EXPECT_EQ(s, "keep");
}

}  // namespace
}  // namespace vyx::ors
