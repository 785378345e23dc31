// Reading of one streamed chat reply: the event-stream body of a chat-completions response turned
// into the assistant's Message, with the caller's callbacks fed as the data arrives. One reader per
// attempt; used by one task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/sse.h"
#include "base/utf8.h"
#include "vyx-harness/llm/chunk_scan.h"
#include "vyx-harness/llm/message.h"
#include "vyx-harness/llm/recovery.h"

namespace vyx::llm {

// Callbacks of one streamed request; any may be empty. They run on the task that reads the
// stream, one at a time, in the order the stream delivers the data.
struct StreamCallbacks {
  std::function<void(const std::string& piece)> on_content;    // newly visible answer text
  std::function<void(const std::string& piece)> on_reasoning;  // newly visible reasoning text
  ToolArgsHook on_tool_args;                                    // accumulated call progress
  // Before each new attempt: the number of the retry about to be made (1 for the first) and the
  // error that ended the previous attempt. Not called for the quick second try of a connection
  // that could not be made.
  std::function<void(int retry, const base::Error& err)> on_retry;
};

// The most one streamed answer may collect: its text, reasoning and tool calls together. Far
// beyond what a model writes in one answer; a provider that streams without end fails there.
inline constexpr size_t kMaxAnswerBytes = size_t(32) << 20;

// The message of a provider's error object ({"message": ...} or a bare text), else its JSON.
std::string ErrorObjectMessage(const base::Json& err);

class StreamReader {
 public:
  using Clock = std::chrono::steady_clock;

  // `read_start` is when the body began (first-token delays count from there); `secret` is kept
  // out of error texts; `max_answer` bounds what the answer collects (TooLong).
  StreamReader(const StreamCallbacks& callbacks, Clock::time_point read_start, std::string_view secret = {},
               size_t max_answer = kMaxAnswerBytes);

  // Feeds body bytes. Returns false once reading should stop: "[DONE]" arrived, the provider sent
  // an error object or a data line that is not JSON, a line exceeded 8 MiB, or the answer grew
  // too long.
  bool Feed(std::string_view bytes);
  // At the end of the body: the reply is complete, or the error that spoiled it (an error object,
  // a data line that is not JSON, quoted in part, an over-long line, an answer that grew too long,
  // or a body that stopped without "[DONE]" and without a finish reason). On success, text that the display held back
  // as possible markup and that turned out to be none reaches the callbacks now, and so does a
  // character cut off at the end of the text, as U+FFFD.
  base::Status Finish();
  // The data lines with a payload read so far. Blank lines, comments and empty data lines, which
  // keep a connection open, are no part of the reply and not counted.
  int64_t Events() const { return events_; }

  // Whether output began: content, or a tool-call fragment with a name or arguments.
  bool Started() const { return started_; }
  // Whether the reading stopped because the answer's text, reasoning and tool calls together
  // would have passed max_answer bytes (the error says "read stream: answer longer than ...").
  bool TooLong() const { return too_long_; }
  int64_t ReasoningRunes() const;
  std::optional<std::chrono::nanoseconds> FirstToken() const { return first_token_; }
  const std::optional<UsageInfo>& Usage() const { return usage_; }
  int64_t CompletionEstimate() const { return completion_estimate_; }
  // The reply with its tool calls assembled (markup recovery is left to the caller).
  Message TakeMessage();

 private:
  void OnLine(std::string_view line);
  std::optional<StreamChunk> DecodeGeneral(std::string_view payload);
  void OnChunk(StreamChunk& chunk);
  // Counts what a chunk adds to the answer; false (and the reading failed) once it passes the cap.
  bool Collect(const StreamChunk& chunk, size_t reasoning_bytes);
  // Ends the reading with the error "read stream: TEXT" (the key kept out).
  void Fail(std::string text);
  void AddToolFragment(int64_t index, std::string_view id, std::string_view name, std::string_view arguments);
  // Appends a delta's text to a channel of the reply (its characters joined across deltas) and
  // passes what becomes visible to the callback, when there is one.
  void AppendText(std::string& text, base::utf8::PieceJoiner& joiner, std::string_view delta, DisplayFilter& filter,
                  const std::function<void(const std::string&)>& callback);
  // The end of a channel: a character left incomplete, as U+FFFD, and what the display held back.
  void FinishText(std::string& text, base::utf8::PieceJoiner& joiner, DisplayFilter& filter,
                  const std::function<void(const std::string&)>& callback);

  // A tool call being assembled, with its texts' characters joined across fragments.
  struct CallUnderway {
    ToolCall call;
    base::utf8::PieceJoiner name, arguments;
  };

  const StreamCallbacks& callbacks_;
  Clock::time_point read_start_;
  std::string secret_;
  size_t max_answer_;
  size_t collected_ = 0;  // bytes of the answer so far
  base::http::LineReader lines_;
  Message message_;
  base::utf8::PieceJoiner content_joiner_;
  base::utf8::PieceJoiner reasoning_joiner_;
  DisplayFilter content_filter_;
  DisplayFilter reasoning_filter_;
  std::map<int64_t, CallUnderway> calls_;
  std::optional<UsageInfo> usage_;
  std::optional<std::chrono::nanoseconds> first_token_;
  int64_t completion_estimate_ = 0;
  int64_t events_ = 0;
  bool started_ = false;
  bool done_ = false;
  bool too_long_ = false;
  std::optional<base::Error> error_;
};

}  // namespace vyx::llm
