/*
 * Feeds hand-written event streams to StreamReader and compares the assembled message, the errors
 * and what the callbacks received. Most cases go through ReadAll, which cuts the body into small
 * pieces, so line splitting is exercised along with decoding. Between them the tests cover whole
 * replies, broken or oversized ones, characters split across deltas and text held back by the
 * display filter.
 */
#include "vyx-harness/llm/stream_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/utf8.h"

namespace vyx::llm {
namespace {

// Text pieces are joined as they arrive, while tool_args keeps one "index|id|name|arguments" entry
// per call of the hook, so repeated or missing calls are noticed.
struct Seen {
  std::string content, reasoning;
  std::vector<std::string> tool_args;
};

// The lambdas hold a reference to seen, which must therefore outlive the callbacks and the reader
// that uses them.
StreamCallbacks Record(Seen& seen) {
  StreamCallbacks cb;
  cb.on_content = [&seen](const std::string& s) { seen.content += s; };
  cb.on_reasoning = [&seen](const std::string& s) { seen.reasoning += s; };
  cb.on_tool_args = [&seen](int index, const std::string& id, const std::string& name, const std::string& args) {
    seen.tool_args.push_back(std::to_string(index) + "|" + id + "|" + name + "|" + args);
  };
  return cb;
}

// Feeds the body in awkward pieces so that lines are split across reads.
base::Result<Message> ReadAll(StreamReader& r, std::string_view body, size_t step = 7) {
  for (size_t i = 0; i < body.size(); i += step) {
    // A false return is not yet the result: Finish below tells a reply that ended with "[DONE]"
    // from one that failed.
    if (!r.Feed(body.substr(i, step))) break;
  }
  VYX_RETURN_IF_ERROR(r.Finish());
  return r.TakeMessage();
}

TEST(StreamReader, AssemblesContentReasoningAndToolCalls) {
  Seen seen;
  StreamCallbacks cb = Record(seen);
  StreamReader r(cb, std::chrono::steady_clock::now());
  // The stream mixes line endings, a comment, an event line and an empty data line. It also uses
  // both reasoning fields, sends call 1 before call 0, and leaves out the index in the first
  // fragment of call 0.
  std::string body =
      ": keep-alive\r\n\r\n"
      "event: message\n"
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"reasoning_content\":\"think \"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"reasoning\":\"more\",\"content\":\"Hel\"}}]}\n\n"
      "data:\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"glob\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"a\",\"function\":{\"name\":\"re\",\"arguments\":\"{\\\"p\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"ad\",\"arguments\":\"\\\":1}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b2\"}]}}]}\n\n"
      "data: {\"choices\":[{\"finish_reason\":\"tool_calls\",\"delta\":{}}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
      "data:[DONE]\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n";
  auto m = ReadAll(r, body);
  ASSERT_TRUE(m) << m.error().Message();
  // Eight chunks with a choice, one with usage only and "[DONE]" make ten; the line after "[DONE]"
  // is not counted.
  EXPECT_EQ(r.Events(), 10);  // neither the comment, the blank lines nor the empty data line
  EXPECT_EQ(m->role, "assistant");
  EXPECT_EQ(m->content, "Hello");
  EXPECT_EQ(m->reasoning, "think more");
  EXPECT_EQ(m->finish_reason, "tool_calls");
  EXPECT_EQ(seen.content, "Hello");
  EXPECT_EQ(seen.reasoning, "think more");
  ASSERT_EQ(m->tool_calls.size(), 2u);
  // Call 0 comes first although call 1 was streamed first. Its fragment without an index and the
  // one with index 0 were joined into one call.
  EXPECT_EQ(m->tool_calls[0].id, "a");
  EXPECT_EQ(m->tool_calls[0].Name(), "read");
  EXPECT_EQ(m->tool_calls[0].Arguments(), "{\"p\":1}");
  EXPECT_EQ(m->tool_calls[1].id, "b2");
  EXPECT_EQ(m->tool_calls[1].type, "function");
  // Each entry shows the state accumulated so far, not the fragment. The last comes from a
  // fragment with nothing but an id, which replaces "b" and keeps the name "glob".
  EXPECT_EQ(seen.tool_args,
            (std::vector<std::string>{"1|b|glob|", "0|a|re|{\"p", "0|a|read|{\"p\":1}", "1|b2|glob|"}));
  ASSERT_TRUE(r.Usage());
  EXPECT_EQ(r.Usage()->prompt_tokens, 10);
  EXPECT_TRUE(r.Started());
  EXPECT_TRUE(r.FirstToken());
}

TEST(StreamReader, BrokenStreamsFail) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
    bool started;
  } cases[] = {
      {"error object", "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"x\"}}]}\n\ndata: {\"error\":{\"message\":\"overloaded\"}}\n\ndata: [DONE]\n\n",
       "read stream: api error: overloaded", false},
      {"no done and no finish", "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n",
       "read stream: stream ended before the reply was complete", true},
  };
  for (const Case& c : cases) {
    StreamCallbacks cb;
    StreamReader r(cb, std::chrono::steady_clock::now());
    auto m = ReadAll(r, c.body);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.error) << c.name;
    // The first case streamed only reasoning before its error, so it has not started; the second
    // had content and has.
    EXPECT_EQ(r.Started(), c.started) << c.name;
  }
  // A finish reason without "[DONE]" is a complete reply; so is a last line without a line feed.
  StreamCallbacks cb;
  StreamReader r(cb, std::chrono::steady_clock::now());
  // The line is completed only by Finish, so this also covers the line reader's last, unterminated
  // line.
  auto m = ReadAll(r, "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->content, "ok");
}

TEST(StreamReader, ErrorObjectKeepsKeyOut) {
  StreamCallbacks cb;
  StreamReader r(cb, std::chrono::steady_clock::now(), "sk-secret-123");
  // The key is longer than the four characters Fail asks for, so it is replaced before the error
  // is stored.
  auto m = ReadAll(r, "data: {\"error\":{\"message\":\"bad key sk-secret-123\"}}\n\n");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message().find("sk-secret-123"), std::string::npos);
}

TEST(StreamReader, DeeplyNestedErrorIsReadOrSkippedNeverACrash) {
  auto deep_error = [](int levels) {
    return "data: {\"error\": " + std::string(levels, '[') + std::string(levels, ']') + "}\n\n";
  };
  // Within the depth limit (the object is one level) the error is written back as JSON.
  {
    StreamCallbacks cb;
    StreamReader r(cb, std::chrono::steady_clock::now());
    // The object around the brackets takes one level, so this is the deepest error that still
    // parses. An array is neither a text nor an object, so ErrorObjectMessage writes it back as
    // JSON.
    int levels = base::kMaxJsonDepth - 1;
    auto m = ReadAll(r, deep_error(levels), 4096);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "read stream: api error: " + std::string(levels, '[') + std::string(levels, ']'));
  }
  // Deeper, the line cannot be read: still the provider's error, quoted in part.
  for (int levels : {base::kMaxJsonDepth, 100000, 1000000}) {
    StreamCallbacks cb;
    StreamReader r(cb, std::chrono::steady_clock::now());
    auto m = ReadAll(r,
                     deep_error(levels) + "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n",
                     4096);
    ASSERT_FALSE(m) << levels;
    // The quote holds 200 bytes: the opening {"error": with its space takes 10, which leaves 190
    // brackets before the dots.
    EXPECT_EQ(m.error().Message(), "read stream: api error: {\"error\": " + std::string(190, '[') + "...") << levels;
  }
}

TEST(StreamReader, LinesThatCannotBeReadFailTheReply) {
  const std::string ok = "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n";
  // The line is 12 + 300 = 312 bytes, long enough that its quote is cut at 200 and gets dots.
  const std::string long_line = "{\"choices\":[" + std::string(300, 'x');
  struct Case {
    std::string body, error;
  } cases[] = {
      {"data: {not json\n\ndata: [DONE]\n\n", "read stream: unreadable chunk: {not json"},
      {ok + "data: " + long_line + "\n\ndata: [DONE]\n\n",
       "read stream: unreadable chunk: " + long_line.substr(0, 200) + "..."},
      {ok + "data: {\"error\": {\"message\": \"cut\n\ndata: [DONE]\n\n", "read stream: api error: {\"error\": {\"message\": \"cut"},
  };
  for (const Case& c : cases) {
    Seen seen;
    StreamCallbacks cb = Record(seen);
    StreamReader r(cb, std::chrono::steady_clock::now());
    auto m = ReadAll(r, c.body);
    ASSERT_FALSE(m) << c.body.substr(0, 80);
    // The last case is broken JSON too, but it begins with an "error" member and so is reported as
    // an api error. At under 200 bytes it is quoted whole, without dots.
    EXPECT_EQ(m.error().Message(), c.error);
  }
}

// An answer that goes on without end stops at the cap, whichever channel grows: text, reasoning,
// a call's arguments, or calls that hold nothing but their own record.
TEST(StreamReader, AnswerLongerThanTheCapFails) {
  // Small enough to reach quickly: with 10 bytes per delta, 100 deltas of text fit and the 101st
  // is refused.
  constexpr size_t kCap = 1000;
  auto event = [](const std::string& delta) { return "data: {\"choices\":[{\"delta\":" + delta + "}]}\n\n"; };
  const std::string ten(10, 'x');
  struct Case {
    const char* name;
    // Only the "empty calls" case uses n. A new index each time creates a new call, so the cost of
    // the record is all that can reach the cap.
    std::function<std::string(int)> delta;  // the n-th delta
  } cases[] = {
      {"content", [&](int) { return "{\"content\":\"" + ten + "\"}"; }},
      {"reasoning", [&](int) { return "{\"reasoning_content\":\"" + ten + "\"}"; }},
      {"arguments", [&](int) { return "{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"" + ten + "\"}}]}"; }},
      {"empty calls", [&](int n) { return "{\"tool_calls\":[{\"index\":" + std::to_string(n) + "}]}"; }},
  };
  for (const Case& c : cases) {
    StreamCallbacks cb;
    StreamReader r(cb, std::chrono::steady_clock::now(), "", kCap);
    bool stopped = false;
    // The bound of 10000 ends the loop even if the cap never takes effect, and the check after it
    // then fails.
    for (int n = 0; n < 10000 && !stopped; ++n) stopped = !r.Feed(event(c.delta(n)));
    EXPECT_TRUE(stopped) << c.name;
    EXPECT_TRUE(r.TooLong()) << c.name;
    auto st = r.Finish();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(),
              "read stream: answer longer than 1000 bytes (text, reasoning and tool calls together); reading stopped")
        << c.name;
  }
  // Up to the cap exactly, an answer is whole.
  StreamCallbacks cb;
  StreamReader r(cb, std::chrono::steady_clock::now(), "", kCap);
  std::string body;
  // 100 deltas of 10 bytes make exactly 1000, which the cap still admits.
  for (int n = 0; n < 100; ++n) body += event("{\"content\":\"" + ten + "\"}");
  // The argument closes the delta and puts finish_reason beside it. This last chunk adds no bytes,
  // so the total stays at the cap.
  auto m = ReadAll(r, body + event("{},\"finish_reason\":\"stop\""));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->content.size(), kCap);
  EXPECT_FALSE(r.TooLong());
}

// Characters cut across deltas, in the answer, the reasoning and a call's arguments: the UTF-8
// bytes of one character in deltas of one byte each, and the halves of a surrogate pair escaped in
// two deltas. The callbacks get whole characters only; a character that never completes is
// U+FFFD at the end.
TEST(StreamReader, JoinsCharactersCutAcrossDeltas) {
  // Holds characters of one, two, three and four UTF-8 bytes, so cuts fall at every position
  // inside a character.
  const std::string text = "汉字 é 😀 ok";
  std::string body;
  auto event = [&body](const std::string& delta) {
    body += "data: {\"choices\":[{\"delta\":" + delta + "}]}\n\n";
  };
  for (char byte : text) {
    const std::string b(1, byte);
    // A single byte of a longer character is not valid UTF-8 by itself, so these payloads also
    // check that such raw bytes pass through decoding to the joiners.
    event("{\"content\":\"" + b + "\",\"reasoning_content\":\"" + b + "\"}");
    event("{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"" + b + "\",\"arguments\":\"" + b + "\"}}]}");
  }
  event(R"({"content":" \ud83d"})");
  event(R"({"content":"\ude00 \ud83d"})");  // and a high half that nothing completes
  event("{\"reasoning\":\" \xe4\xb8\"}");  // two bytes of three
  body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

  Seen seen;
  std::vector<std::string> pieces;
  StreamCallbacks cb = Record(seen);
  // Replaces the recorder's callback to keep each piece separately. The joined text would look
  // right even if a character had been split between two pieces.
  cb.on_content = [&](const std::string& s) {
    pieces.push_back(s);
    seen.content += s;
  };
  StreamReader r(cb, std::chrono::steady_clock::now());
  // A step of 1 also cuts the lines themselves at every byte.
  auto m = ReadAll(r, body, 1);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->content, text + " 😀 \uFFFD");
  // The two bytes left over at the end become one U+FFFD each, not one for the pair.
  EXPECT_EQ(m->reasoning, text + " \uFFFD\uFFFD");
  ASSERT_EQ(m->tool_calls.size(), 1u);
  EXPECT_EQ(m->tool_calls[0].Name(), text);
  EXPECT_EQ(m->tool_calls[0].Arguments(), text);
  EXPECT_EQ(seen.content, m->content);
  EXPECT_EQ(seen.reasoning, m->reasoning);
  // No fragment carried an id, so that field stays empty between the bars.
  EXPECT_EQ(seen.tool_args.back(), "0||" + text + "|" + text);
  for (const std::string& p : pieces) EXPECT_TRUE(base::utf8::Valid(p)) << testing::PrintToString(p);
  for (const std::string& p : seen.tool_args) EXPECT_TRUE(base::utf8::Valid(p)) << testing::PrintToString(p);
}

// Text held back as possible markup reaches the callback at the end when it never became a call.
TEST(StreamReader, HeldBackTextIsShownAtTheEnd) {
  const std::string text = "Before. <tool_call>this is not json</tool_call> After.";
  std::string body;
  // Slices of five bytes spread the opening tag over three deltas, so the filter must recognise it
  // from the accumulated text.
  for (size_t i = 0; i < text.size(); i += 5) {
    body += "data: " + base::WriteJson(base::Json{{"choices", {{{"delta", {{"content", text.substr(i, 5)}}}}}}}) + "\n\n";
  }
  body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  Seen seen;
  StreamCallbacks cb = Record(seen);
  StreamReader r(cb, std::chrono::steady_clock::now());
  auto m = ReadAll(r, body);
  ASSERT_TRUE(m) << m.error().Message();
  // The tags enclose no JSON, so no call comes of them, and after Finish the callback must have
  // received every character, tags included.
  EXPECT_EQ(seen.content, text);
}

}  // namespace
}  // namespace vyx::llm
