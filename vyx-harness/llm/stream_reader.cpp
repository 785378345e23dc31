/*
 * Turns the bytes of an event-stream reply into one Message while passing visible text and call
 * progress to the callbacks. Feed splits bytes into lines, OnLine picks out the data payloads and
 * decodes them, and OnChunk checks the size cap before it adds anything to the reply. Once done_
 * or error_ is set, later lines are ignored. The caller feeds until Feed returns false or the body
 * ends, then calls Finish, and takes the message only if that succeeds.
 */
#include "vyx-harness/llm/stream_reader.h"

#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/llm/chunk_scan.h"
#include "vyx-harness/llm/tokens.h"

namespace vyx::llm {
namespace {

using base::Json;

// This is 8 * 1,048,576 = 8,388,608 bytes, the limit handed to the line reader; a failure there
// ends the reply with an error.
constexpr size_t kMaxStreamLine = size_t(8) << 20;
// How much of a line that cannot be read an error quotes.
constexpr size_t kQuotedLine = 200;

// The result is a view into the caller's bytes, so it lives no longer than they do. Text of
// nothing but whitespace gives an empty view.
std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\f' || s.front() == '\v')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\f' || s.back() == '\v')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether a payload begins as an object whose first member is "error".
bool LooksLikeErrorObject(std::string_view payload) {
  payload = TrimAscii(payload);
  if (payload.empty() || payload.front() != '{') return false;
  // The second trim lets whitespace stand between the brace and the name. This is a test of the
  // text only, since it serves payloads that the JSON parser has refused.
  return TrimAscii(payload.substr(1)).starts_with("\"error\"");
}

}  // namespace

// A "message" that is not a string counts as absent, so {"message": 5} comes back whole as JSON.
std::string ErrorObjectMessage(const Json& err) {
  if (err.is_string()) return err.get<std::string>();
  if (err.is_object()) {
    auto m = err.find("message");
    if (m != err.end() && m->is_string()) return m->get<std::string>();
  }
  return base::WriteJson(err);
}

// The callbacks are held by reference and must outlive the reader, while the secret is copied.
StreamReader::StreamReader(const StreamCallbacks& callbacks, Clock::time_point read_start, std::string_view secret,
                           size_t max_answer)
    : callbacks_(callbacks), read_start_(read_start), secret_(secret), max_answer_(max_answer), lines_(kMaxStreamLine) {
  message_.role = "assistant";
}

bool StreamReader::Feed(std::string_view bytes) {
  if (done_ || error_) return false;
  // One call may complete several lines, so OnLine itself checks whether reading has already
  // ended.
  auto fed = lines_.Feed(bytes, [this](std::string_view line) { OnLine(line); });
  if (!fed) {
    error_ = base::Wrap(fed.error(), "read stream");
    return false;
  }
  return !done_ && !error_;
}

base::Status StreamReader::Finish() {
  // Hands over a last line that had no line feed. It may set done_ or error_, so both are looked
  // at only after this.
  if (!done_ && !error_) lines_.Finish([this](std::string_view line) { OnLine(line); });
  if (error_) return base::Err(*error_);
  if (!done_ && message_.finish_reason.empty()) {
    // A body that stops without "[DONE]" and without a finish reason was cut off.
    return base::Errf("read stream: stream ended before the reply was complete");
  }
  FinishText(message_.reasoning, reasoning_joiner_, reasoning_filter_, callbacks_.on_reasoning);
  FinishText(message_.content, content_joiner_, content_filter_, callbacks_.on_content);
  for (auto& [index, underway] : calls_) {
    ToolCall& call = underway.call;
    // The sizes before and after show whether finishing the joiners changed the call; without a
    // change the hook is not called again.
    size_t before = call.function.name.size() + call.function.arguments.size();
    underway.name.Finish(call.function.name);
    underway.arguments.Finish(call.function.arguments);
    if (callbacks_.on_tool_args && call.function.name.size() + call.function.arguments.size() != before) {
      callbacks_.on_tool_args(static_cast<int>(index), call.id, call.function.name, call.function.arguments);
    }
  }
  return base::Ok();
}

void StreamReader::AppendText(std::string& text, base::utf8::PieceJoiner& joiner, std::string_view delta,
                              DisplayFilter& filter, const std::function<void(const std::string&)>& callback) {
  size_t before = text.size();
  joiner.Append(text, delta);
  // The joiner may hold back an incomplete character, in which case the text has not grown and
  // there is nothing to show.
  if (!callback || text.size() == before) return;
  // The filter is given the whole text so far, not the delta, and returns only what became newly
  // visible.
  if (std::string piece = filter.Delta(text); !piece.empty()) callback(piece);
}

void StreamReader::FinishText(std::string& text, base::utf8::PieceJoiner& joiner, DisplayFilter& filter,
                              const std::function<void(const std::string&)>& callback) {
  joiner.Finish(text);
  if (!callback) return;
  if (std::string rest = filter.Flush(text); !rest.empty()) callback(rest);
}

int64_t StreamReader::ReasoningRunes() const {
  return static_cast<int64_t>(base::utf8::RuneCount(message_.reasoning));
}

// The map is ordered by index, so calls come out in that order even if call 1 arrived before call
// 0. The message and calls are moved out, so this is meant to be called once.
Message StreamReader::TakeMessage() {
  message_.tool_calls.clear();
  for (auto& [index, underway] : calls_) message_.tool_calls.push_back(std::move(underway.call));
  calls_.clear();
  return std::move(message_);
}

// Names and arguments grow by appending, so "re" and then "ad" give "read", whereas a later id
// replaces the earlier one. An empty id leaves the known one in place.
void StreamReader::AddToolFragment(int64_t index, std::string_view id, std::string_view name,
                                   std::string_view arguments) {
  auto [it, fresh] = calls_.try_emplace(index);
  CallUnderway& underway = it->second;
  ToolCall& call = underway.call;
  if (fresh) call.type = "function";
  if (!id.empty()) call.id = std::string(id);
  underway.name.Append(call.function.name, name);
  underway.arguments.Append(call.function.arguments, arguments);
  if (callbacks_.on_tool_args && (!id.empty() || !name.empty() || !arguments.empty())) {
    callbacks_.on_tool_args(static_cast<int>(index), call.id, call.function.name, call.function.arguments);
  }
}

void StreamReader::OnLine(std::string_view raw) {
  if (done_ || error_) return;
  std::string_view line = TrimAscii(raw);
  if (line.substr(0, 5) != "data:") return;
  std::string_view payload = TrimAscii(line.substr(5));
  if (payload.empty()) return;  // a keep-alive
  // Counted before decoding, so "[DONE]" and a payload that cannot be read are included.
  ++events_;
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  std::optional<StreamChunk> chunk = ScanChunk(payload);
  // A payload that the scanner does not take goes through the full JSON parser, which is also
  // where provider errors are recognised.
  if (!chunk) chunk = DecodeGeneral(payload);
  if (!chunk) return;
  OnChunk(*chunk);
}

std::optional<StreamChunk> StreamReader::DecodeGeneral(std::string_view payload) {
  auto parsed = base::ParseJson(payload);
  if (!parsed) {
    // A line that cannot be read spoils the reply (it may have carried text or a call): an
    // error that quotes its start, never a quiet success. A provider's error object too deep or
    // too broken to read still reads as the provider's error.
    std::string quoted(base::utf8::TruncateBytes(payload, kQuotedLine));
    if (quoted.size() < payload.size()) quoted += "...";
    Fail(LooksLikeErrorObject(payload) ? "api error: " + quoted : "unreadable chunk: " + quoted);
    return std::nullopt;
  }
  const Json& j = *parsed;
  if (j.is_object()) {
    // A null "error" beside ordinary fields is no failure, and the chunk is read as usual.
    if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
      // The provider gave up in the middle of the reply: a failed round, never an answer.
      Fail("api error: " + ErrorObjectMessage(*e));
      return std::nullopt;
    }
  }
  return ChunkFromJson(j);
}

void StreamReader::Fail(std::string text) {
  // A very short secret is not replaced, because it would also match pieces of ordinary words in
  // the message.
  if (secret_.size() >= 4) text = base::ReplaceAll(text, secret_, "[redacted]");
  error_ = base::Error("read stream: " + text);
}

// The whole chunk is accepted or refused at once. With a cap of 1000 and 995 bytes collected, 5
// more bytes fit and 6 end the reading.
bool StreamReader::Collect(const StreamChunk& chunk, size_t reasoning_bytes) {
  size_t more = reasoning_bytes + chunk.content.size();
  for (const ToolFragment& f : chunk.tool_calls) {
    more += f.id.size() + f.name.size() + f.arguments.size();
    // A call held for a new index costs its record even with nothing in it.
    if (!calls_.contains(f.index)) more += sizeof(CallUnderway);
  }
  if (collected_ + more <= max_answer_) {
    collected_ += more;
    return true;
  }
  too_long_ = true;
  Fail(fmt::format("answer longer than {} bytes (text, reasoning and tool calls together); reading stopped",
                   max_answer_));
  return false;
}

void StreamReader::OnChunk(StreamChunk& c) {
  StreamChunk* chunk = &c;
  // Usage is taken before the has_choice test because it can arrive in a chunk whose "choices" is
  // empty.
  if (chunk->usage) usage_ = chunk->usage;
  if (!chunk->has_choice) return;
  if (!chunk->finish_reason.empty()) message_.finish_reason = chunk->finish_reason;
  auto mark_first = [this] {
    if (!first_token_) first_token_ = Clock::now() - read_start_;
  };
  std::string reasoning = chunk->reasoning_content + chunk->reasoning;
  // Must come before the appends and callbacks below, so that a refused chunk adds no text and no
  // call.
  if (!Collect(*chunk, reasoning.size())) return;
  if (!reasoning.empty() || !chunk->content.empty()) {
    mark_first();
    completion_estimate_ += EstimateTokens(reasoning + chunk->content);
  }
  for (const ToolFragment& f : chunk->tool_calls) {
    // A fragment with only an id is not output yet, but AddToolFragment still records it below.
    if (f.name.empty() && f.arguments.empty()) continue;
    mark_first();
    started_ = true;
    completion_estimate_ += EstimateTokens(f.name) + EstimateTokens(f.arguments);
  }
  // Reasoning sets the first-token time but not started_, which only content or a call's name or
  // arguments sets.
  if (!reasoning.empty()) {
    AppendText(message_.reasoning, reasoning_joiner_, reasoning, reasoning_filter_, callbacks_.on_reasoning);
  }
  if (!chunk->content.empty()) {
    started_ = true;
    AppendText(message_.content, content_joiner_, chunk->content, content_filter_, callbacks_.on_content);
  }
  for (const ToolFragment& f : chunk->tool_calls) AddToolFragment(f.index, f.id, f.name, f.arguments);
}

}  // namespace vyx::llm
