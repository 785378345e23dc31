// Reading a create request's input: the forms of "input", content parts and data URLs.
#include "vyx-harness/server/input.h"

#include <gtest/gtest.h>

namespace vyx::server {
namespace {

// Takes raw JSON text, not a decoded value, so a string input has to bring its own quotes.
base::Result<ParsedInput> Parse(std::string raw) {
  CreateRequest r;
  r.input = std::move(raw);
  return ParseInput(r);
}

// Each row checks the user text and the sizes of the three lists; HistoryAndResumeRecords looks at
// what the records hold. The row with a `data:,` image inside a call output expects no images, as
// ParseInput keeps just the text of an output.
TEST(InputTest, Forms) {
  struct Case {
    std::string input;
    std::string text;     // user text
    size_t images;
    size_t resume;
    size_t history;
    std::string error;    // prefix; "" when accepted
  } cases[] = {
      {"", "", 0, 0, 0, "input is required"},
      {"  null ", "", 0, 0, 0, "input is required"},
      {R"("")", "", 0, 0, 0, ""},
      {R"( "hello" )", "hello", 0, 0, 0, ""},
      {R"({"type":"message"})", "", 0, 0, 0, "input: cannot unmarshal object into list of input items"},
      {R"(42)", "", 0, 0, 0, "input: cannot unmarshal number into list of input items"},
      {R"([{"type":"message","role":1}])", "", 0, 0, 0, "input: cannot unmarshal number into field \"role\""},
      {R"([{"type":"message","role":"user","content":"a"},{"type":"message","role":"user","content":[{"type":"input_text","text":"b"},{"type":"text","text":"c"}]}])",
       "a\nbc", 0, 0, 0, ""},
      {R"([{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,aGk="}]}])", "", 1, 0, 0, ""},
      {R"([{"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://x/y.png"}]}])", "", 0, 0, 0,
       R"(input_image only supports data URLs (got "https://x/y.png"))"},
      {R"([{"type":"message","role":"system","content":"ignored"},{"type":"other"},{"type":"message","role":"user","content":"u"}])", "u", 0, 0, 0, ""},
      // The short form of a message, without a type; a role alone is no message.
      {R"([{"role":"user","content":"short"},{"role":"assistant","content":"said"},{"role":"user"}])", "short", 0, 0, 1, ""},
      {R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"before"}]},)"
       R"({"type":"reasoning","summary":[{"type":"summary_text","text":"r1"},{"type":"summary_text","text":"r2"}]},)"
       R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"}])", "", 0, 0, 3, ""},
      {R"([{"type":"function_call_output","call_id":"c1","output":[{"type":"output_text","text":"o"},{"type":"input_image","image_url":"data:,"}]},)"
       R"({"type":"vyx:input_result","call_id":"q1","answers":{"a":"x"},"approved":true,"feedback":"f","dismiss":true}])", "", 0, 2, 0, ""},
      // A client's own history: a call with its output is no answer to a paused call.
      {R"([{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"c1","output":"o"}])", "", 0, 0, 0,
       "input: the function_call_output item of call_id \"c1\" answers a function_call sent in the same input"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.input);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it are not run; it also keeps
      // error() from being asked of a parse that succeeded.
      ASSERT_FALSE(got) << c.input;
      // rfind from position 0 can match at the start alone, so this is a prefix test. The rows can
      // then leave out the tail of a long message.
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << c.input << " -> " << got.error().Message();
      continue;
    }
    // Must come before the checks below, which read through `got`.
    ASSERT_TRUE(got) << c.input << " -> " << got.error().Message();
    EXPECT_EQ(got->text, c.text) << c.input;
    EXPECT_EQ(got->images.size(), c.images) << c.input;
    EXPECT_EQ(got->resume.size(), c.resume) << c.input;
    EXPECT_EQ(got->history.size(), c.history) << c.input;
  }
}

// The input has a call c1 and an output for c0. As the ids differ, the output is taken as the
// answer to a paused call; with c1 in both, ParseInput would refuse the input.
TEST(InputTest, HistoryAndResumeRecords) {
  auto got = Parse(R"([{"type":"message","role":"assistant","content":"said"},)"
                   R"({"type":"reasoning","summary":[{"type":"summary_text","text":"r1"},{"type":"summary_text","text":"r2"}]},)"
                   R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":1}"},)"
                   R"({"type":"function_call_output","call_id":"c0","output":"plain"},)"
                   R"({"type":"vyx:input_result","call_id":"q1","answers":{"a":["x","y"]},"approved":true,"feedback":"fb","dismiss":true,"output":"o"},)"
                   R"({"type":"vyx:input_result","call_id":"q2"}])");
  ASSERT_TRUE(got) << got.error().Message();
  // The message, the reasoning and the call each become one assistant message, in input order,
  // with no merging of neighbours.
  ASSERT_EQ(got->history.size(), 3u);
  EXPECT_EQ(got->history[0].role, "assistant");
  EXPECT_EQ(got->history[0].content, "said");
  // The two summary parts are joined without a separator.
  EXPECT_EQ(got->history[1].reasoning, "r1r2");
  ASSERT_EQ(got->history[2].tool_calls.size(), 1u);
  // The arguments arrive as a JSON string and lose one level of escaping, but stay text and are
  // not parsed into an object. The type "function" is set by ParseInput, not taken from the item.
  EXPECT_EQ(got->history[2].tool_calls[0], (llm::ToolCall{"c1", "function", {"f", R"({"a":1})"}}));
  ASSERT_EQ(got->resume.size(), 3u);
  EXPECT_EQ(got->resume[0].call_id, "c0");
  EXPECT_EQ(got->resume[0].output, "plain");
  // Unset rather than an empty map, so an item without answers can be told from one that sent
  // some.
  EXPECT_FALSE(got->resume[0].answers.has_value());
  EXPECT_EQ(got->resume[1].output, "o");
  // An answer keeps its JSON form: the list stays an array and is not joined into text.
  EXPECT_EQ(got->resume[1].answers->at("a"), base::Json::array({"x", "y"}));
  EXPECT_TRUE(got->resume[1].approved);
  EXPECT_EQ(got->resume[1].feedback, "fb");
  EXPECT_TRUE(got->resume[1].dismiss);
  // An item with nothing but its call_id still makes a resume record.
  EXPECT_FALSE(got->resume[2].answers.has_value());
}

// Messages are compared whole here, unlike the prefixes in Forms, so a change of wording in
// ImageDataURL shows up in this test.
TEST(InputTest, DataUrls) {
  // The URL has 20 + 80 = 100 characters. The message keeps the first 64, which are the 20 of the
  // address and 44 of the filler, and adds the ellipsis.
  std::string long_url = "https://example.com/" + std::string(80, 'a');
  struct Case {
    std::string url;
    std::string mime;
    std::string error;
  } cases[] = {
      {"data:image/png;base64,aGk=", "image/png", ""},
      {"data:;base64,aGk=", "", ""},
      {"data:image/jpeg,aGk=", "image/jpeg", ""},
      {"data:,", "", ""},
      {"data:image/png;base64", "", "malformed data URL"},
      {"data:image/png;base64,aGk", "", "decode image: illegal base64 data at input byte 3"},
      {"data:image/png;base64,a!k=", "", "decode image: illegal base64 data at input byte 1"},
      {"ftp://x", "", R"(input_image only supports data URLs (got "ftp://x"))"},
      {long_url, "", "input_image only supports data URLs (got \"" + long_url.substr(0, 64) + "…\")"},
      {"http://x/\x1b[31m", "", R"(input_image only supports data URLs (got "http://x/\x1b[31m"))"},
  };
  // The two base64 errors come from different checks: "aGk" has 3 characters and fails the padding
  // count, which reports the data's length, while "a!k=" has 4, passes it and is refused by the
  // decoder at byte 1. The jpeg row has no ";base64" and is still read as base64.
  for (const auto& c : cases) {
    auto got = ImageDataURL(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
    EXPECT_EQ(got->mime, c.mime) << c.url;
    // The data must come back exactly as it stood after the comma, still encoded.
    EXPECT_EQ(got->b64, c.url.substr(c.url.find(',') + 1));
  }
}

TEST(InputTest, ContentParts) {
  EXPECT_EQ(ParseContentParts("")->text, "");
  EXPECT_EQ(ParseContentParts(R"("x")")->text, "x");
  // The refusal part has a text of its own, which must not leak into the result; skipping it is no
  // error at this level.
  EXPECT_EQ(ParseContentParts(R"([{"type":"refusal","text":"no"},{"type":"output_text","text":"yes"}])")->text, "yes");
  // An object takes the path for lists and fails there.
  EXPECT_FALSE(ParseContentParts("{}"));
  // The leading quote selects the string path, where the decoder refuses the missing end.
  EXPECT_FALSE(ParseContentParts(R"("unterminated)"));
}

}  // namespace
}  // namespace vyx::server
