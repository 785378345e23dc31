// The model client: the harness's one way to a model provider that speaks the chat-completions
// protocol. It sends a conversation with the offered tools and returns the assistant's reply,
// streamed as server-sent events with live callbacks (ChatStream) or whole (Chat); it retries what
// can be retried, falls back when a provider ignores streaming or rejects "stream_options", records
// statistics, recovers tool calls written as text, and lists the provider's models.
//
// A Client is shared by every agent of a harness: all methods are safe to call from several
// threads at once. The connection is fixed at creation; a model switch makes a new client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/config/settings.h"
#include "vyx-harness/llm/message.h"
#include "vyx-harness/llm/stats.h"
#include "vyx-harness/llm/stream_reader.h"

namespace vyx::llm {

// The connection: the provider's name in the settings (may be empty), base URL, API key, model.
struct Config {
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string model;
};

// A provider's refusal, carried as the payload of a base::Error of kind kApi. status is 0 when the
// error came as an error object inside a reply; body is the response body (at most 2000 bytes and
// "...") or the error object's message. Texts: "api error %d: %s", or "api error: %s" for status 0.
struct ApiError {
  int status = 0;
  std::string body;
};
base::Error MakeApiError(int status, std::string body);

// What went wrong with a request that is tried again, in words for the notice of the retry:
// "provider answered HTTP 500", "upstream stream interrupted" (an event stream that broke off), ...
// A connection that could not be made is tried once more without a notice.
std::string RetryCause(const base::Error& err);

// Time-outs and pauses; the defaults are the production values. Tests shorten the pauses.
struct ClientTuning {
  std::chrono::milliseconds tls_timeout{30000};
  std::chrono::milliseconds response_header_timeout{30 * 60 * 1000};
  // A reply that stalls this long after its headers fails as a broken stream (retried unless
  // output had started): an event stream without an event (blank lines, comments and empty data
  // lines do not count), a whole reply without a byte. 0: wait as long as the context lasts.
  std::chrono::milliseconds idle_timeout{5 * 60 * 1000};
  std::chrono::milliseconds retry_step{500};  // the wait before retry n is n * retry_step
};

// The tuning of the clients that NewClient and the constructors below make: the production values
// unless the program's entry set others before making any (a test build of the program shortens
// the idle time-out). Safe from any thread.
void SetDefaultTuning(const ClientTuning& tuning);
ClientTuning DefaultTuning();

// Writes a request's messages onto the end of its body: their wire forms (AppendWire) separated by
// commas, with room reserved for them and `room` bytes more, and returns their token estimate. A
// caller that keeps its conversation under a lock of its own writes it under that lock instead of
// handing ChatStream a copy (a conversation may hold tens of megabytes).
using MessagesWriter = std::function<int64_t(std::string& out, size_t room)>;
// What a MessagesWriter does, for the messages pointed to.
int64_t AppendMessages(std::string& out, const std::vector<const Message*>& messages, size_t room);

class Client {
 public:
  explicit Client(Config config, ClientTuning tuning = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Replace the prompt cache key / reasoning effort sent with later requests ("" sends none).
  void SetCacheKey(std::string key);
  void SetReasoningEffort(std::string effort);

  const std::string& Model() const { return cfg_.model; }
  // "provider/model" when both are set, else the model alone.
  std::string ModelRef() const;
  const Config& GetConfig() const { return cfg_; }
  StatsSnapshot Stats() const { return stats_.Snapshot(); }

  // One streamed exchange. Retries (at most 11 attempts, waits of 0.5 s, 1 s, ... 5 s that end at
  // once on cancellation) transport failures, read failures, 429 and 5xx answers, streams that
  // carry an error object and streams that end without "[DONE]" and without a finish reason, as
  // long as no output (content, or a tool-call fragment with a name or arguments) has reached the
  // caller. Three failures in a row after long reasoning end with a message that says so. An
  // answer longer than kMaxAnswerBytes, and an attempt that runs out of memory, fail at once
  // ("read stream: ..."), never retried.
  base::Result<Message> ChatStream(const base::Context& ctx, const std::vector<Message>& messages,
                                   const std::vector<Tool>& tools, const StreamCallbacks& callbacks = {});
  // The same with the messages written by `write`, once for every attempt of the exchange.
  base::Result<Message> ChatStream(const base::Context& ctx, const MessagesWriter& write,
                                   const std::vector<Tool>& tools, const StreamCallbacks& callbacks = {});
  // The same exchange without streaming (at most 4 attempts).
  base::Result<Message> Chat(const base::Context& ctx, const std::vector<Message>& messages,
                             const std::vector<Tool>& tools);

  // The provider's models sorted by id, with their context lengths (0 when unknown). An empty list
  // is an empty result, not an error.
  base::Result<std::vector<ModelInfo>> ModelsRich(const base::Context& ctx);
  base::Result<std::vector<std::string>> Models(const base::Context& ctx);

 private:
  struct ReqOpts {
    std::string cache_key;
    std::string effort;
  };
  struct Attempt;

  ReqOpts ReadOpts() const;
  // Refuses, before any request, a connection that no retry can mend: nothing configured, or a
  // base URL that is not an http:// or https:// URL with a host. Errors of kind kInvalidArgument,
  // never retried.
  base::Status CheckUsable() const;
  std::string Endpoint(std::string_view path) const;
  // A request body in two parts: its start, {"model":…,"messages":[…], written once with `room` more
  // bytes reserved, and its end (tools, stream flags, options), put after `start` bytes (again on a
  // body that had another end).
  std::string StartBody(const MessagesWriter& write, size_t room, int64_t* estimate) const;
  std::string BodyEnd(const std::vector<Tool>& tools, bool stream, bool stream_options, const ReqOpts& opts) const;
  // The request of a body whose start StartBody writes; an error, never an exception, when the
  // memory for it runs out.
  base::Result<base::http::Request> BuildRequest(const MessagesWriter& write, size_t room, bool stream,
                                                 int64_t* estimate) const;
  // The status, headers and first `cap` bytes of the body; errors say "call api" when no answer
  // came, "read response" when the body broke off.
  base::Result<base::http::Response> ReadCapped(const base::Context& ctx, const base::http::Request& req,
                                                size_t cap) const;
  base::Result<std::pair<Message, std::optional<UsageInfo>>> ChatOnce(const base::Context& ctx,
                                                                      const std::vector<Message>& messages,
                                                                      const std::vector<Tool>& tools);
  // ChatStreamOnce, with an allocation that fails on the way turned into the attempt's error.
  base::Result<Message> ReadOneAttempt(const base::Context& ctx, base::http::Request& req, size_t start,
                                       int64_t prompt_estimate, const std::vector<Tool>& tools,
                                       const StreamCallbacks& callbacks, Attempt& attempt);
  // One attempt with req, whose body's first `start` bytes are its messages (StartBody).
  base::Result<Message> ChatStreamOnce(const base::Context& ctx, base::http::Request& req, size_t start,
                                       int64_t prompt_estimate, const std::vector<Tool>& tools,
                                       const StreamCallbacks& callbacks, Attempt& attempt);
  // The one-line failure of a connection that could not be made after kConnectAttempts tries: the
  // address and how to change it, with err as the cause.
  base::Error Unreachable(const base::Error& err) const;
  // Removes the API key from texts that may end up in errors or logs.
  std::string Redact(std::string text) const;

  friend std::shared_ptr<Client> NewFromEffective(const config::Connection& connection);

  const Config cfg_;
  // Not empty: nothing was configured, and every request fails at once with this text. Set only
  // before the client is handed out.
  std::string unconfigured_;
  const ClientTuning tuning_;
  base::http::Client http_;
  llm::Stats stats_;
  mutable base::Mutex opts_mu_;
  std::string cache_key_ VYX_GUARDED_BY(opts_mu_);
  std::string effort_ VYX_GUARDED_BY(opts_mu_);
};

// A client for the given connection.
std::shared_ptr<Client> NewClient(std::string provider, std::string base_url, std::string api_key,
                                  std::string model);
// A client for the connection that config::Load resolved. With the built-in defaults alone (no
// settings file, no OPENAI_* variable) its requests fail at once and say how to configure one.
std::shared_ptr<Client> NewFromEffective(const config::Connection& connection);
// A client for a provider entry of the settings and one of its models; the entry's base URL and
// API key are taken exactly as stored (no default base URL).
std::shared_ptr<Client> NewFromProvider(std::string_view name, const config::Provider& provider,
                                        std::string model);

// The context length of a model-list entry: the first of "context_length", "context_window",
// "max_model_len" that holds a positive number (fraction dropped) or a text reading as a positive
// integer; 0 when none does.
int64_t ModelCtxLen(const base::Json& entry);

}  // namespace vyx::llm
