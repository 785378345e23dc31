// Recovery of tool calls that models write as markup into their answer or reasoning: the DSML
// forms ("<｜｜DSML｜｜tool_calls>", "<｜｜DSML｜｜invoke ...>", "<｜｜DSML｜｜tool_call>") and the
// "<tool_call>" forms (JSON bodies or attributes). Found calls become ordinary tool calls, the
// markup leaves the text, and DisplayFilter hides markup from text that is still streaming.
//
// Everything here is a pure function of its input except the process-wide call counter behind the
// "call_fallback_N" ids (atomic) and the single number a DisplayFilter keeps. Nothing fails:
// markup that cannot be read stays text. Any thread may call these functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyx-harness/llm/message.h"

namespace vyx::llm {

// Turns the markup in the message's content and then its reasoning into tool calls appended after
// its native ones, and rewrites both texts without the markup (trimmed). Calls that repeat one
// another or a native call (same name and trimmed arguments) are dropped; the survivors get the id
// "call_fallback_N" (N from one counter for the whole process, starting at 1) and the type
// "function". When the reply stopped at the length limit (finish reason "length"), markup that
// the cut left unclosed gives no call, so a half-written call never runs. Returns whether calls
// were appended.
bool FallbackContentToolCalls(Message& message);

// A call found in markup; it has no id or type yet. `unclosed` is set when the markup ran to the
// end of the text without its closer.
struct TextCall {
  FunctionCall function;
  bool unclosed = false;
};

struct Extracted {
  std::vector<TextCall> calls;
  // The text without the markup that gave calls, and without closed DSML blocks (which go even
  // when they give none).
  std::string text;
  // Markup that was removed ran to the end of the text without its closer, or with a closer that
  // more text may still extend ("</tool" of "</tool_call>").
  bool open_end = false;
};

// The DSML forms: single calls, then invokes outside blocks, then the invokes of each block. A
// block that runs to the end of the text without giving a call stays text. Bars written with
// ASCII "|" or with white space around "DSML" are normalised in the returned text.
Extracted ExtractDSMLCalls(std::string_view text);
// The "<tool_call>" forms: opening tags followed by a JSON object, tag blocks, self-closing and
// attribute tags, in that order.
Extracted ExtractToolCalls(std::string_view text);

// The body of a DSML single call: a JSON object naming the tool, or DSML parameters.
std::optional<FunctionCall> DSMLSingleCall(std::string_view body);
// The DSML parameters of a text as a compact JSON object; nullopt when a parameter has no name.
std::optional<std::string> DSMLParams(std::string_view text);
// The name="value" attributes of a tag; a later attribute of the same name wins.
std::map<std::string, std::string> DSMLAttrs(std::string_view text);
// A JSON object with "name" and "arguments" (or the arguments as further members).
std::optional<FunctionCall> BodyJSONCall(std::string_view text);
// The attribute text of a "<tool_call ...>" tag: name=... and optionally arguments=...
std::optional<FunctionCall> AttrToolCall(std::string_view attributes);

// The first complete JSON object of the text (from its first "{" through the brace that closes
// it, strings in double quotes respected), or "" when there is none.
std::string BalancedJSONObject(std::string_view text);

// The text up to where tool-call markup may be starting: complete and partial opening markers
// and a partial marker at the very end are held back, and so is an open DSML block (its opener
// and all after it).
std::string HoldUnclosedTag(std::string_view text);

// The text as the display shows it once the whole text is known: the markup that gives calls (and
// closed DSML blocks) removed by ExtractDSMLCalls and ExtractToolCalls, then HoldUnclosedTag.
std::string VisibleText(std::string_view text);

// Hides tool-call markup from one streamed channel (content or reasoning) of one request. Delta
// takes the whole text accumulated so far (each call's text extends the previous one) and returns
// the newly visible piece, possibly empty: what VisibleText of that text holds beyond the length
// shown before (when it is shorter, nothing, and the shown length shrinks to it). Text already
// shown is never taken back. Flush, at the end of the stream, returns what the complete text shows
// beyond that: markup that gave no call is text again.
//
// The work is proportional to the new bytes. The text is cleaned from the last point that later
// text no longer changes: past plain text, and past complete (closed) markup, whose cleaning is
// final here (so a later self-closing tag or closer never reaches back over a closed call, as it
// would in VisibleText of the whole text). While markup stays open, a long open part is cleaned
// again only once it has grown by half, so what it holds back may show a little later. Not for
// concurrent use; one filter per channel and request.
class DisplayFilter {
 public:
  std::string Delta(std::string_view full);
  std::string Flush(std::string_view full);

 private:
  // Settles the first `end` bytes of the tail (cleaned to `cleaned`, all of it shown) when nothing
  // after them can change their cleaned form.
  bool Settle(std::string_view tail, size_t end, std::string_view cleaned, bool open_end);
  void Restart();

  size_t shown_ = 0;
  // full[0, settled_) is settled: its cleaned form (settled_size_ bytes, all shown) is final.
  size_t settled_ = 0;
  size_t settled_size_ = 0;
  std::string settled_end_;  // the last bytes of that cleaned form
  // The length of the open tail (full[settled_...]) when it was last cleaned without settling,
  // and whether that cleaning held text back from markup on.
  size_t cleaned_tail_ = 0;
  bool held_ = false;
  size_t checked_tail_ = 0;  // the held tail's length up to which added text released nothing
};

}  // namespace vyx::llm
