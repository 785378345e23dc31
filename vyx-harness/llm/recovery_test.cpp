#include "vyx-harness/llm/recovery.h"

#include <gtest/gtest.h>

namespace vyx::llm {
namespace {

Message Reply(std::string content, std::string finish = "stop") {
  Message m;
  m.role = "assistant";
  m.content = std::move(content);
  m.finish_reason = std::move(finish);
  return m;
}

int64_t IdNumber(const std::string& id) {
  const std::string prefix = "call_fallback_";
  EXPECT_EQ(id.substr(0, prefix.size()), prefix);
  return std::stoll(id.substr(prefix.size()));
}

TEST(Recovery, ToolCallTagWithJsonBody) {
  Message m = Reply("I'll read it.\n<tool_call>\n{\"name\": \"read\", \"arguments\": {\"file_path\": \"/tmp/a.txt\"}}\n</tool_call>");
  ASSERT_TRUE(FallbackContentToolCalls(m));
  EXPECT_EQ(m.content, "I'll read it.");
  ASSERT_EQ(m.tool_calls.size(), 1u);
  EXPECT_EQ(m.tool_calls[0].type, "function");
  EXPECT_EQ(m.tool_calls[0].Name(), "read");
  EXPECT_EQ(m.tool_calls[0].Arguments(), R"({"file_path": "/tmp/a.txt"})");
  int64_t first = IdNumber(m.tool_calls[0].id);

  // Identifiers keep counting across messages.
  Message again = Reply("<tool_call>{\"name\":\"read\",\"file_path\":\"a.txt\"}");
  ASSERT_TRUE(FallbackContentToolCalls(again));
  EXPECT_EQ(again.content, "");
  EXPECT_EQ(again.tool_calls[0].Arguments(), R"({"file_path":"a.txt"})");
  EXPECT_EQ(IdNumber(again.tool_calls[0].id), first + 1);
}

TEST(Recovery, ToolCallForms) {
  struct Case {
    const char* text;
    const char* name;
    const char* args;
    const char* rest;
  } cases[] = {
      {R"(a <tool_call name="glob" arguments='{"pattern":"*.go"}' /> b)", "glob", R"({"pattern":"*.go"})", "a  b"},
      {"<tool_call name=glob>", "glob", "{}", ""},
      {R"(<tool_call tool_name=read>)", "read", "{}", ""},
      {"<tool_call>{\"name\":\"grep\",\"arguments\":\"x\"}</tool_call>", "grep", "\"x\"", ""},
      {"<tool_call>{\"name\":\"grep\",\"arguments\":null}</tool_call>", "grep", "null", ""},
      {"<tool_call>{\"name\":\"w\",\"b\": 1.0 , \"a\":\"<&>\"}</tool_call>", "w", R"({"a":"\u003c\u0026\u003e","b":1.0})", ""},
  };
  for (const Case& c : cases) {
    Extracted e = ExtractToolCalls(c.text);
    ASSERT_EQ(e.calls.size(), 1u) << c.text;
    EXPECT_EQ(e.calls[0].function.name, c.name) << c.text;
    EXPECT_EQ(e.calls[0].function.arguments, c.args) << c.text;
    EXPECT_EQ(e.text, c.rest) << c.text;
  }
  // A plain tag or one without a readable body stays text.
  Extracted none = ExtractToolCalls("<tool_call> {not json} </tool_call>");
  EXPECT_TRUE(none.calls.empty());
  EXPECT_EQ(none.text, "<tool_call> {not json} </tool_call>");
}

const char* kBlock =
    "Plan:\n<｜｜DSML｜｜tool_calls>\n"
    "<｜｜DSML｜｜invoke name=\"write\">\n"
    "<｜｜DSML｜｜parameter name=\"path\" string=\"true\">a.txt</｜｜DSML｜｜parameter>\n"
    "<｜｜DSML｜｜parameter name=\"n\">5</｜｜DSML｜｜parameter>\n"
    "<｜｜DSML｜｜parameter name=\"s\">abc</｜｜DSML｜｜parameter>\n"
    "</｜｜DSML｜｜invoke>\n"
    "<｜｜DSML｜｜invoke name=\"read\">\n"
    "<｜｜DSML｜｜parameter name=\"path\" string=\"TRUE\"> 5 </｜｜DSML｜｜parameter>\n"
    "</｜｜DSML｜｜invoke>\n"
    "</｜｜DSML｜｜tool_calls>";

TEST(Recovery, DsmlBlockWithInvokes) {
  Message m = Reply(kBlock);
  ASSERT_TRUE(FallbackContentToolCalls(m));
  EXPECT_EQ(m.content, "Plan:");
  ASSERT_EQ(m.tool_calls.size(), 2u);
  EXPECT_EQ(m.tool_calls[0].Name(), "write");
  EXPECT_EQ(m.tool_calls[0].Arguments(), R"({"n":5,"path":"a.txt","s":"abc"})");
  EXPECT_EQ(m.tool_calls[1].Name(), "read");
  EXPECT_EQ(m.tool_calls[1].Arguments(), R"({"path":" 5 "})");
}

TEST(Recovery, DsmlBarVariants) {
  // ASCII bars and blanks between the bars are normalised.
  Extracted e = ExtractDSMLCalls(
      "<||DSML||tool_calls><| | DSML | |invoke name=\"read\"><||DSML||parameter name=\"p\">1</||DSML||parameter>"
      "</||DSML||invoke></||DSML||tool_calls>");
  ASSERT_EQ(e.calls.size(), 1u);
  EXPECT_EQ(e.calls[0].function.arguments, R"({"p":1})");
  // Blanks between "<" and the bars, or between the bars and the word, are not markup.
  for (const char* text : {"< ||DSML||invoke name=\"r\"></||DSML||invoke>",
                           "<||DSML|| invoke name=\"r\"></||DSML||invoke>"}) {
    EXPECT_TRUE(ExtractDSMLCalls(text).calls.empty()) << text;
  }
}

TEST(Recovery, DsmlSingleCalls) {
  Extracted e = ExtractDSMLCalls(
      "x<｜｜DSML｜｜tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}</｜｜DSML｜｜tool_call>"
      "y<｜｜DSML｜｜tool_call><｜｜DSML｜｜parameter name=\"name\">glob</｜｜DSML｜｜parameter>"
      "<｜｜DSML｜｜parameter name=\"arguments\">{\"pattern\":\"*\"}</｜｜DSML｜｜parameter></｜｜DSML｜｜tool_call>z");
  ASSERT_EQ(e.calls.size(), 2u);
  EXPECT_EQ(e.calls[0].function.name, "read");
  EXPECT_EQ(e.calls[0].function.arguments, R"({"path":"a"})");
  EXPECT_EQ(e.calls[1].function.name, "glob");
  EXPECT_EQ(e.calls[1].function.arguments, R"({"pattern":"*"})");
  EXPECT_EQ(e.text, "xyz");
}

// Arguments nested beyond the JSON depth limit cannot be read: the markup stays text (or the
// value a plain string), and nothing recurses over the nesting.
TEST(Recovery, DeeplyNestedArgumentsStayText) {
  const int kDeep = 1000000;
  const std::string deep = std::string(kDeep, '[') + std::string(kDeep, ']');
  const std::string single =
      "x<｜｜DSML｜｜tool_call>{\"name\":\"read\",\"arguments\":{\"a\":" + deep + "}}</｜｜DSML｜｜tool_call>";
  Extracted e = ExtractDSMLCalls(single);
  EXPECT_TRUE(e.calls.empty());
  EXPECT_EQ(e.text, single);

  Extracted param = ExtractDSMLCalls("<｜｜DSML｜｜invoke name=\"read\"><｜｜DSML｜｜parameter name=\"p\">" + deep +
                                     "</｜｜DSML｜｜parameter></｜｜DSML｜｜invoke>");
  ASSERT_EQ(param.calls.size(), 1u);
  EXPECT_EQ(param.calls[0].function.arguments, "{\"p\":\"" + deep + "\"}");

  const std::string tag = "<tool_call>{\"name\":\"read\",\"arguments\":" + deep + "}</tool_call>";
  Message m = Reply(tag);
  EXPECT_FALSE(FallbackContentToolCalls(m));
  EXPECT_EQ(m.content, tag);

  DisplayFilter filter;
  EXPECT_EQ(filter.Delta("ok " + single), "ok x");
}

TEST(Recovery, NamelessParameter) {
  const char* loose =
      "a <｜｜DSML｜｜invoke name=\"read\"><｜｜DSML｜｜parameter>x</｜｜DSML｜｜parameter></｜｜DSML｜｜invoke>";
  Extracted e = ExtractDSMLCalls(loose);
  EXPECT_TRUE(e.calls.empty());
  EXPECT_EQ(e.text, loose);
  std::string in_block = "a <｜｜DSML｜｜tool_calls>";
  in_block.append(loose + 2);
  in_block.append("</｜｜DSML｜｜tool_calls> b");
  Extracted block = ExtractDSMLCalls(in_block);
  EXPECT_TRUE(block.calls.empty());
  EXPECT_EQ(block.text, "a  b");
}

// A block opener that gives no call is a mention: it and the rest of the answer stay, whether
// the block runs to the end of the text or an opener of another form follows. A closed block goes.
TEST(Recovery, OpenDsmlBlockWithoutCallsStaysText) {
  const std::string mention = "To call tools write <｜｜DSML｜｜tool_calls> then invokes. That is all.";
  Message m = Reply(mention);
  EXPECT_FALSE(FallbackContentToolCalls(m));
  EXPECT_EQ(m.content, mention);
  m = Reply("first <｜｜DSML｜｜tool_calls></｜｜DSML｜｜tool_calls> then " + mention);
  EXPECT_FALSE(FallbackContentToolCalls(m));
  EXPECT_EQ(m.content, "first  then " + mention);
  m = Reply("see <tool_call> and <||DSML||tool_calls> and more");
  EXPECT_FALSE(FallbackContentToolCalls(m));
  EXPECT_EQ(m.content, "see <tool_call> and <｜｜DSML｜｜tool_calls> and more");  // bars normalised
  // An open block that gives a call still goes, and its call runs.
  m = Reply("run <｜｜DSML｜｜tool_calls><｜｜DSML｜｜invoke name=\"read\"></｜｜DSML｜｜invoke> now");
  ASSERT_TRUE(FallbackContentToolCalls(m));
  EXPECT_EQ(m.content, "run");
  EXPECT_EQ(m.tool_calls[0].Name(), "read");
}

// A block begins at the last opener before its first call: an opener that the answer mentions
// earlier stays, with the words after it; one inside a call's value belongs to the call.
TEST(Recovery, DsmlBlockBeginsAtTheOpenerOfItsCalls) {
  const std::string mention =
      "To call tools write <｜｜DSML｜｜tool_calls> then invokes. KEEP-THIS-SENTENCE.";
  const std::string read =
      "<｜｜DSML｜｜invoke name=\"read\"><｜｜DSML｜｜parameter "
      "name=\"p\">1</｜｜DSML｜｜parameter>"
      "</｜｜DSML｜｜invoke>";
  const std::string open = "<｜｜DSML｜｜tool_calls>";
  const std::string close = "</｜｜DSML｜｜tool_calls>";
  const std::string write_say_open =
      "<｜｜DSML｜｜invoke name=\"write\"><｜｜DSML｜｜parameter name=\"text\" string=\"true\">say " + open +
      " here</｜｜DSML｜｜parameter></｜｜DSML｜｜invoke>";
  struct Case {
    std::string text;
    std::string content;
    std::vector<std::string> calls;
    std::string first_arguments = "";  // checked when not empty
  };
  const std::vector<Case> cases = {
      {mention + "\n" + open + read + close, mention, {"read"}},
      {mention + "\n" + open + read, mention, {"read"}},
      {mention + " " + open + "\n" + read + close + " after", mention + "  after", {"read"}},
      // An opener inside a value of the block's own call is no beginning.
      {"a " + open + write_say_open + close + " b", "a  b", {"write"}},
      // The same opener in an earlier call of two: the block still begins before the first.
      {"a " + open + write_say_open + read + close + " b",
       "a  b",
       {"write", "read"},
       R"({"text":"say \u003c｜｜DSML｜｜tool_calls\u003e here"})"},
      // A closed block without calls goes from its last opener.
      {mention + " " + open + "nothing" + close + " b", mention + "  b", {}},
  };
  for (const Case& c : cases) {
    Message m = Reply(c.text);
    EXPECT_EQ(FallbackContentToolCalls(m), !c.calls.empty()) << c.text;
    EXPECT_EQ(m.content, c.content) << c.text;
    std::vector<std::string> names;
    for (const ToolCall& call : m.tool_calls) names.push_back(call.Name());
    EXPECT_EQ(names, c.calls) << c.text;
    if (!c.first_arguments.empty() && !m.tool_calls.empty()) {
      EXPECT_EQ(m.tool_calls[0].function.arguments, c.first_arguments) << c.text;
    }
  }
}

TEST(Recovery, DuplicatesAcrossReasoningContentAndNativeCalls) {
  Message m = Reply("<tool_call>{\"name\":\"read\",\"arguments\":{\"p\":1}}</tool_call>");
  m.reasoning = "thinking <tool_call>{\"name\":\"read\",\"arguments\":{\"p\":1}}</tool_call>";
  ASSERT_TRUE(FallbackContentToolCalls(m));
  EXPECT_EQ(m.tool_calls.size(), 1u);
  EXPECT_EQ(m.reasoning, "thinking");

  Message native = Reply("<tool_call>{\"name\":\"read\",\"arguments\":{\"p\":1}}</tool_call> done");
  native.tool_calls.push_back({"n1", "function", {"read", " {\"p\":1} "}});
  EXPECT_FALSE(FallbackContentToolCalls(native));
  EXPECT_EQ(native.tool_calls.size(), 1u);
  EXPECT_EQ(native.content, "done");
}

TEST(Recovery, UnclosedMarkupCountsUnlessCutAtLengthLimit) {
  const std::string cut =
      "<｜｜DSML｜｜tool_calls><｜｜DSML｜｜invoke name=\"write\">"
      "<｜｜DSML｜｜parameter name=\"path\" string=\"true\">a.txt</｜｜DSML｜｜parameter>"
      "<｜｜DSML｜｜parameter name=\"content\" string=\"true\">first half";
  Message normal = Reply(cut, "stop");
  ASSERT_TRUE(FallbackContentToolCalls(normal));
  EXPECT_EQ(normal.tool_calls[0].Arguments(), R"({"content":"first half","path":"a.txt"})");

  const char* cuts[] = {"<｜｜DSML｜｜invoke name=\"write\"><｜｜DSML｜｜parameter name=\"c\">x",
                        "<｜｜DSML｜｜tool_call>{\"name\":\"write\",\"arguments\":{\"c\":\"x\"}}",
                        "<tool_call>{\"name\":\"write\",\"arguments\":{\"c\":\"x\"}}"};
  std::vector<std::string> texts = {cut};
  texts.insert(texts.end(), std::begin(cuts), std::end(cuts));
  for (const std::string& text : texts) {
    Message at_limit = Reply(text, "length");
    EXPECT_FALSE(FallbackContentToolCalls(at_limit)) << text;
    EXPECT_TRUE(at_limit.tool_calls.empty());
  }
  // A finished call before the cut still runs.
  Message partly = Reply(
      "<tool_call>{\"name\":\"read\",\"arguments\":{}}</tool_call><tool_call>{\"name\":\"write\",\"arguments\":{}}",
      "length");
  ASSERT_TRUE(FallbackContentToolCalls(partly));
  ASSERT_EQ(partly.tool_calls.size(), 1u);
  EXPECT_EQ(partly.tool_calls[0].Name(), "read");
}

TEST(Recovery, BalancedJSONObject) {
  EXPECT_EQ(BalancedJSONObject(R"(say {"a":"}"} now)"), R"({"a":"}"})");
  EXPECT_EQ(BalancedJSONObject(R"(x {"a":"\"}" , "b":{}} y)"), R"({"a":"\"}" , "b":{}})");
  EXPECT_EQ(BalancedJSONObject(R"({"a":1)"), "");
  EXPECT_EQ(BalancedJSONObject("none"), "");
}

std::string Stream(DisplayFilter& f, std::string& full, const std::string& piece) {
  full += piece;
  return f.Delta(full);
}

TEST(DisplayFilter, HidesToolCallTagWhileStreaming) {
  DisplayFilter f;
  std::string full, shown;
  shown += Stream(f, full, "Hello ");
  shown += Stream(f, full, "<tool_c");
  EXPECT_EQ(shown, "Hello ");
  shown += Stream(f, full, "all>{\"name\":\"read\",\"arguments\":{}}");
  shown += Stream(f, full, "</tool_call>");
  shown += Stream(f, full, " bye");
  EXPECT_EQ(shown, "Hello  bye");
}

TEST(DisplayFilter, HidesDsmlAndHoldsNearbyAngle) {
  DisplayFilter f;
  std::string full, shown;
  shown += Stream(f, full, "ok <");
  EXPECT_EQ(shown, "ok ");
  shown += Stream(f, full, "||DSML||tool_calls><||DSML||invoke name=\"read\">");
  EXPECT_EQ(shown, "ok ");
  shown += Stream(f, full, "</||DSML||invoke></||DSML||tool_calls> done");
  EXPECT_EQ(shown, "ok  done");

  // A "<" fewer than 16 bytes before the last "DSML" holds the text from there.
  DisplayFilter g;
  std::string text = "see <x-DSML more";
  EXPECT_EQ(g.Delta(text), "see ");
  EXPECT_EQ(HoldUnclosedTag("a <0123456789abcdefDSML"), "a <0123456789abcdefDSML");
  EXPECT_EQ(HoldUnclosedTag("a </tool"), "a ");
  EXPECT_EQ(HoldUnclosedTag("a <"), "a ");
  EXPECT_EQ(HoldUnclosedTag("a <｜"), "a ");
}

TEST(DisplayFilter, PlainTextPassesThroughInPieces) {
  DisplayFilter f;
  std::string full;
  EXPECT_EQ(Stream(f, full, "abc"), "abc");
  EXPECT_EQ(Stream(f, full, ""), "");
  EXPECT_EQ(Stream(f, full, "DS"), "DS");
  EXPECT_EQ(Stream(f, full, "ML x"), "ML x");
}

// The visible text as computed anew from the whole text at every call.
class FromScratch {
 public:
  std::string Delta(const std::string& full) {
    std::string view = VisibleText(full);
    std::string piece = view.size() > shown_ ? view.substr(shown_) : "";
    shown_ = view.size();
    return piece;
  }

 private:
  size_t shown_ = 0;
};

// The filter resumes from the last point that later text cannot change, and gives exactly the
// pieces that cleaning the whole text at every call gives, however the text is split.
TEST(DisplayFilter, SameAsCleaningTheWholeTextEachTime) {
  const std::string prose(40, 'w');
  const std::vector<std::string> texts = {
      "Hello <tool_call>{\"name\":\"read\",\"arguments\":{}}</tool_call> bye",
      "ok <||DSML||tool_calls><||DSML||invoke name=\"read\"></||DSML||invoke></||DSML||tool_calls> done",
      "if a < b then " + prose + " and c <d " + prose + "DSML " + prose,
      "hello ||  " + prose + " DSML|| world",        // bars far apart are normalised late
      "hello |  |  \n DSML || world " + prose,       // bars across a delta
      "<div>" + prose + "<p>text</p>" + prose + "<｜｜DSML｜｜tool_call>{\"name\":\"r\"}</｜｜DSML｜｜tool_call>",
      "a <" + std::string(17, 'x') + "DSML" + prose,  // "DSML" 18 bytes after a "<"
      "a <" + std::string(12, 'x') + "DSML" + prose,  // "DSML" within 16 bytes
      "tail <tool_c",
      "一些文字 < 更多 " + prose + "<t" + prose,
  };
  for (const std::string& text : texts) {
    for (size_t step : {1, 3, 7, 64}) {
      DisplayFilter filter;
      FromScratch reference;
      for (size_t end = step; end < text.size() + step; end += step) {
        std::string full = text.substr(0, std::min(end, text.size()));
        ASSERT_EQ(filter.Delta(full), reference.Delta(full)) << "step " << step << ": " << full;
      }
    }
  }
}

// What a filter shows of `text` fed in pieces of `step` bytes, and what it shows once flushed.
struct Shown {
  std::string streamed;
  std::string flushed;
};
Shown Feed(const std::string& text, size_t step) {
  DisplayFilter filter;
  Shown out;
  for (size_t end = step; end < text.size() + step; end += step) {
    out.streamed += filter.Delta(std::string_view(text).substr(0, std::min(end, text.size())));
  }
  out.flushed = out.streamed + filter.Flush(text);
  return out;
}

// Closed markup settles: a self-closing tag that comes later does not reach back over it.
TEST(DisplayFilter, ClosedMarkupIsFinal) {
  const std::string prose(40, 'w');
  const std::string text = "x <tool_call>{\"name\":\"a\"}</tool_call> " + prose + " name=b />" + prose;
  for (size_t step : {1, 3, 7, 64}) {
    Shown shown = Feed(text, step);
    EXPECT_EQ(shown.streamed, "x  " + prose + " name=b />" + prose) << step;
    EXPECT_EQ(shown.flushed, shown.streamed) << step;
  }
}

// Held-back text that never becomes a call is shown at the end, once: a mention, unreadable
// markup, an open DSML marker, a partial marker at the very end.
TEST(DisplayFilter, FlushShowsWhatNeverBecameACall) {
  const std::string prose(3000, 'p');
  const std::string call = "Hello <tool_call>{\"name\":\"read\",\"arguments\":{}}</tool_call> bye";
  struct Case {
    std::string text, streamed, flushed;
  };
  const std::vector<Case> cases = {
      {"Before. <tool_call>this is not json</tool_call> After.", "Before. ",
       "Before. <tool_call>this is not json</tool_call> After."},
      {"use <tool_call to call tools. " + prose, "use ", "use <tool_call to call tools. " + prose},
      {"a <｜｜DSML｜｜tool_call>no call here", "a ", "a <｜｜DSML｜｜tool_call>no call here"},
      {"ends in <tool_c", "ends in ", "ends in <tool_c"},
      {call, "Hello  bye", "Hello  bye"},
      {"To call tools write <tool_call> then a JSON object. That is all.", "To call tools write ",
       "To call tools write <tool_call> then a JSON object. That is all."},
      {"To call tools write <｜｜DSML｜｜tool_calls> then invokes. That is all.",
       "To call tools write ",
       "To call tools write <｜｜DSML｜｜tool_calls> then invokes. That is all."},
      {"a <｜｜DSML｜｜tool_calls> and <tool_call> " + prose, "a ",
       "a <｜｜DSML｜｜tool_calls> and <tool_call> " + prose},
      {"a <｜｜DSML｜｜tool_calls><｜｜DSML｜｜invoke name=\"read\"><｜｜DSML｜｜parameter>x", "a ",
       "a <｜｜DSML｜｜tool_calls><｜｜DSML｜｜invoke name=\"read\"><｜｜DSML｜｜parameter>x"},
      {"a <｜｜DSML｜｜tool_calls>x</｜｜DSML｜｜tool_calls> b", "a  b", "a  b"},
      {"write <｜｜DSML｜｜tool_calls> then invokes. "
       "KEEP.<｜｜DSML｜｜tool_calls><｜｜DSML｜｜invoke name=\"read\">"
       "</｜｜DSML｜｜invoke></｜｜DSML｜｜tool_calls> b",
       "write ", "write <｜｜DSML｜｜tool_calls> then invokes. KEEP. b"},
  };
  for (const Case& c : cases) {
    for (size_t step : {1, 5, 4096}) {
      Shown shown = Feed(c.text, step);
      EXPECT_EQ(shown.streamed, c.streamed) << step << ": " << c.text;
      EXPECT_EQ(shown.flushed, c.flushed) << step << ": " << c.text;
    }
  }
}

// Markup early in a long answer, open to its end, or repeated 10,000 times: the display is right
// (the cost of these is in bench/llm).
TEST(DisplayFilter, LongAnswersWithMarkupAnywhere) {
  std::string prose;
  while (prose.size() < 100000) prose += "the model streams tokens quickly, 一些文字 and more words; ";
  prose.resize(100000);
  const std::string call = "<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a.txt\"}}</tool_call>";
  const std::string invoke =
      "<｜｜DSML｜｜invoke name=\"read\"><｜｜DSML｜｜parameter name=\"path\" string=\"true\">a.txt"
      "</｜｜DSML｜｜parameter></｜｜DSML｜｜invoke>";
  for (const std::string& markup : {call, invoke}) {
    for (size_t at : {size_t(0), size_t(1000), prose.size() / 2}) {
      std::string text = prose;
      text.insert(at, markup);
      Shown shown = Feed(text, 4);
      if (markup == call) {
        EXPECT_EQ(shown.streamed, prose) << at;
        EXPECT_EQ(shown.flushed, prose) << at;
      } else {
        // While its closers arrive an invoke's opening tag shows for a moment, as in VisibleText
        // of the text so far; the prose after it shows whole.
        EXPECT_TRUE(shown.streamed.ends_with(prose.substr(at))) << at;
        EXPECT_EQ(shown.flushed, shown.streamed) << at;
      }
    }
  }
  // A mention that never becomes a call holds the rest back until the end.
  for (const char* mention : {"<tool_call>", "<｜｜DSML｜｜tool_calls>"}) {
    std::string open = prose;
    open.insert(1000, mention);
    Shown held = Feed(open, 4);
    EXPECT_EQ(held.streamed, prose.substr(0, 1000)) << mention;
    EXPECT_EQ(held.flushed, open) << mention;
  }
  // 10,000 calls, each with a sentence after it.
  std::string many, want;
  for (int i = 0; i < 10000; ++i) {
    std::string sentence = " step " + std::to_string(i) + " done.\n";
    many += "<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"f" + std::to_string(i) + "\"}}</tool_call>" +
            sentence;
    want += sentence;
  }
  Shown calls = Feed(many, 36);
  EXPECT_EQ(calls.streamed, want);
  EXPECT_EQ(calls.flushed, want);
}

}  // namespace
}  // namespace vyx::llm
