#include "vyx-harness/llm/stream_reader.h"

#include <map>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/llm/chunk_scan.h"
#include "vyx-harness/llm/tokens.h"

namespace vyx::llm {
namespace {

using base::Json;

constexpr size_t kMaxStreamLine = size_t(8) << 20;
// How much of a line that cannot be read an error quotes.
constexpr size_t kQuotedLine = 200;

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
  return TrimAscii(payload.substr(1)).starts_with("\"error\"");
}

}  // namespace

std::string ErrorObjectMessage(const Json& err) {
  if (err.is_string()) return err.get<std::string>();
  if (err.is_object()) {
    auto m = err.find("message");
    if (m != err.end() && m->is_string()) return m->get<std::string>();
  }
  return base::WriteJson(err);
}

StreamReader::StreamReader(const StreamCallbacks& callbacks, Clock::time_point read_start, std::string_view secret)
    : callbacks_(callbacks), read_start_(read_start), secret_(secret), lines_(kMaxStreamLine) {
  message_.role = "assistant";
}

bool StreamReader::Feed(std::string_view bytes) {
  if (done_ || error_) return false;
  auto fed = lines_.Feed(bytes, [this](std::string_view line) { OnLine(line); });
  if (!fed) {
    error_ = base::Wrap(fed.error(), "read stream");
    return false;
  }
  return !done_ && !error_;
}

base::Status StreamReader::Finish() {
  if (!done_ && !error_) lines_.Finish([this](std::string_view line) { OnLine(line); });
  if (error_) return base::Err(*error_);
  if (!done_ && message_.finish_reason.empty()) {
    // A body that stops without "[DONE]" and without a finish reason was cut off.
    return base::Errf("read stream: stream ended before the reply was complete");
  }
  if (callbacks_.on_reasoning) {
    if (std::string rest = reasoning_filter_.Flush(message_.reasoning); !rest.empty()) callbacks_.on_reasoning(rest);
  }
  if (callbacks_.on_content) {
    if (std::string rest = content_filter_.Flush(message_.content); !rest.empty()) callbacks_.on_content(rest);
  }
  return base::Ok();
}

int64_t StreamReader::ReasoningRunes() const {
  return static_cast<int64_t>(base::utf8::RuneCount(message_.reasoning));
}

Message StreamReader::TakeMessage() {
  message_.tool_calls.clear();
  for (auto& [index, call] : calls_) message_.tool_calls.push_back(std::move(call));
  calls_.clear();
  return std::move(message_);
}

void StreamReader::AddToolFragment(int64_t index, std::string_view id, std::string_view name,
                                   std::string_view arguments) {
  auto [it, fresh] = calls_.try_emplace(index);
  ToolCall& call = it->second;
  if (fresh) call.type = "function";
  if (!id.empty()) call.id = std::string(id);
  call.function.name += name;
  call.function.arguments += arguments;
  if (callbacks_.on_tool_args && (!id.empty() || !name.empty() || !arguments.empty())) {
    callbacks_.on_tool_args(static_cast<int>(index), call.id, call.function.name, call.function.arguments);
  }
}

void StreamReader::OnLine(std::string_view raw) {
  if (done_ || error_) return;
  std::string_view line = TrimAscii(raw);
  if (line.substr(0, 5) != "data:") return;
  std::string_view payload = TrimAscii(line.substr(5));
  if (payload == "[DONE]") {
    done_ = true;
    return;
  }
  std::optional<StreamChunk> chunk = ScanChunk(payload);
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
    if (payload.empty()) return std::nullopt;  // an empty keep-alive line
    std::string quoted(base::utf8::TruncateBytes(payload, kQuotedLine));
    if (quoted.size() < payload.size()) quoted += "...";
    Fail(LooksLikeErrorObject(payload) ? "api error: " + quoted : "unreadable chunk: " + quoted);
    return std::nullopt;
  }
  const Json& j = *parsed;
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
      // The provider gave up in the middle of the reply: a failed round, never an answer.
      Fail("api error: " + ErrorObjectMessage(*e));
      return std::nullopt;
    }
  }
  return ChunkFromJson(j);
}

void StreamReader::Fail(std::string text) {
  if (secret_.size() >= 4) text = base::ReplaceAll(text, secret_, "[redacted]");
  error_ = base::Error("read stream: " + text);
}

void StreamReader::OnChunk(StreamChunk& c) {
  StreamChunk* chunk = &c;
  if (chunk->usage) usage_ = chunk->usage;
  if (!chunk->has_choice) return;
  if (!chunk->finish_reason.empty()) message_.finish_reason = chunk->finish_reason;
  auto mark_first = [this] {
    if (!first_token_) first_token_ = Clock::now() - read_start_;
  };
  std::string reasoning = chunk->reasoning_content + chunk->reasoning;
  if (!reasoning.empty() || !chunk->content.empty()) {
    mark_first();
    completion_estimate_ += EstimateTokens(reasoning + chunk->content);
  }
  for (const ToolFragment& f : chunk->tool_calls) {
    if (f.name.empty() && f.arguments.empty()) continue;
    mark_first();
    started_ = true;
    completion_estimate_ += EstimateTokens(f.name) + EstimateTokens(f.arguments);
  }
  if (!reasoning.empty()) {
    message_.reasoning += reasoning;
    if (callbacks_.on_reasoning) {
      std::string piece = reasoning_filter_.Delta(message_.reasoning);
      if (!piece.empty()) callbacks_.on_reasoning(piece);
    }
  }
  if (!chunk->content.empty()) {
    message_.content += chunk->content;
    started_ = true;
    if (callbacks_.on_content) {
      std::string piece = content_filter_.Delta(message_.content);
      if (!piece.empty()) callbacks_.on_content(piece);
    }
  }
  for (const ToolFragment& f : chunk->tool_calls) AddToolFragment(f.index, f.id, f.name, f.arguments);
}

}  // namespace vyx::llm
