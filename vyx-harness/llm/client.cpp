/*
 * Sends chat requests to a model provider over HTTP and turns whole or streamed replies into one
 * Message. Chat and ChatStream are the outer loops: they check the configuration, retry with
 * growing pauses and decide which errors are final, while ChatOnce and ChatStreamOnce make a
 * single attempt each. A request body is built in two parts, the messages first and the options
 * after them, so a streamed request writes its messages once and replaces only the end. Cache key
 * and reasoning effort may change while requests run, and are therefore copied under a lock for
 * each attempt.
 */
#include "vyx-harness/llm/client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/llm/recovery.h"
#include "vyx-harness/llm/stream_reader.h"
#include "vyx-harness/llm/tokens.h"

namespace vyx::llm {
namespace {

using base::Json;
using base::OrderedJson;
using Clock = std::chrono::steady_clock;

constexpr size_t kReplyLimit = size_t(32) << 20;   // whole replies and error bodies
constexpr size_t kModelsLimit = size_t(4) << 20;   // model lists
constexpr size_t kErrorBodyCut = 2000;
// Both counts include the first try. The pause grows by one retry_step each time, so eleven tries
// wait 1 + 2 + ... + 10 = 55 steps in all, and the four tries of Chat wait 6.
constexpr int kStreamAttempts = 11;
constexpr int kChatAttempts = 4;
// A failed attempt with at least this much reasoning counts as a long one; kLongReasoningFailures
// of them in a row end the retries early.
constexpr int64_t kLongReasoningRunes = 2000;
constexpr int kLongReasoningFailures = 3;

// The "tools" member of a request: the definitions written once per distinct list and kept as
// text. Every round of every conversation sends the same tens of kilobytes of schemas, and building
// and writing them anew each time was about a sixth of a busy server's processor time.
OrderedJson ToolDefinitions(const std::vector<Tool>& tools) {
  struct Written {
    std::vector<Tool> tools;
    std::string text;
  };
  static base::Mutex mu;
  static std::shared_ptr<const Written> last VYX_GUARDED_BY(mu);
  // The lock covers only the copying of the pointer. Comparing and writing happen outside it, so
  // two threads may write the same list at once; the later one is remembered, and each goes on
  // with its own.
  std::shared_ptr<const Written> seen;
  {
    base::MutexLock lock(mu);
    seen = last;
  }
  // Only the latest list is remembered, so callers that alternate between two lists write them
  // anew each time.
  if (seen == nullptr || seen->tools != tools) {
    OrderedJson defs = OrderedJson::array();
    for (const Tool& t : tools) {
      OrderedJson def = OrderedJson::object();
      def["type"] = "function";
      def["function"] = ToJson(t);
      defs.push_back(std::move(def));
    }
    seen = std::make_shared<const Written>(Written{tools, base::WriteJson(defs)});
    base::MutexLock lock(mu);
    last = seen;
  }
  // seen keeps this text alive even if another thread has replaced last in the meantime.
  return base::RawJson(seen->text);
}

bool Retryable(const base::Error& err) {
  if (err.Kind() == base::ErrorKind::kInvalidArgument) return false;  // the request itself is wrong
  if (err.Is(base::ErrorKind::kUnavailable)) return false;            // no HTTP stack on this machine
  // Only the refusal itself decides: an error that merely wraps one (a stream error) is retried.
  if (err.Kind() != base::ErrorKind::kApi) return true;
  const ApiError* api = err.As<ApiError>();
  if (api == nullptr) return true;
  // 429 and 503 are tried again, 400 and 401 are not. Status 0, an error found inside a reply, is
  // not retried either.
  return api->status == 429 || api->status >= 500;
}

// curl's codes for a connection that could not be made at all.
constexpr int kCouldNotResolveProxy = 5;
constexpr int kCouldNotResolveHost = 6;
constexpr int kCouldNotConnect = 7;
// A refused connection or a host that does not resolve is tried this often in all: a wrong
// address is reported at once instead of after the whole retry schedule.
constexpr int kConnectAttempts = 2;

// The curl code of a connection that could not be made; 0 for any other failure (a socket that
// could not be had for want of descriptors is not the address's fault).
int NoConnectionCode(const base::Error& err) {
  const base::http::TransportError* t = err.As<base::http::TransportError>();
  if (t == nullptr || err.Is(base::ErrorKind::kExhausted)) return 0;
  int code = t->curl_code;
  return code == kCouldNotResolveProxy || code == kCouldNotResolveHost || code == kCouldNotConnect ? code : 0;
}

struct WholeReply {
  Message message;
  std::optional<UsageInfo> usage;
};

}  // namespace

// Gives a short cause in fixed words, with at most the HTTP status and nothing of the provider's
// own text.
std::string RetryCause(const base::Error& err) {
  if (const ApiError* api = err.As<ApiError>()) {
    return api->status > 0 ? fmt::format("provider answered HTTP {}", api->status) : "provider returned an error";
  }
  // Relies on the words that ChatStreamOnce and ReadOneAttempt put before a broken stream;
  // changing them there changes the cause given here.
  if (base::HasPrefix(err.Message(), "read stream")) return "upstream stream interrupted";
  return "request to the provider failed";
}

// Status 0 stands for an error that came inside a reply instead of as an HTTP status. A body of
// 5000 bytes is cut to its first 2000 plus "...", and both the message and the payload carry the
// shortened form. The message is built first because the body is then moved into the payload.
base::Error MakeApiError(int status, std::string body) {
  if (body.size() > kErrorBodyCut) body = std::string(body.substr(0, kErrorBodyCut)) + "...";
  std::string text = status == 0 ? "api error: " + body : fmt::format("api error {}: {}", status, body);
  return base::Error(std::move(text), base::ErrorKind::kApi).WithPayload(ApiError{status, std::move(body)});
}

// What one streaming attempt tells the retry loop besides its error. A fresh one is made for each
// attempt.
struct Client::Attempt {
  // Once true, a failure is returned to the caller instead of being retried.
  bool started = false;
  int64_t reasoning_runes = 0;
  bool final = false;  // no new attempt can mend it: the answer grew too long, or memory ran out
};

namespace {

base::Result<WholeReply> ParseWhole(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return base::Err(base::Wrap(base::Error("invalid JSON"), "decode response"));
  const Json& j = *parsed;
  if (!j.is_object()) {
    return base::Err(base::Wrap(base::Error(fmt::format("cannot read {} as a reply", j.type_name())),
                                "decode response"));
  }
  // Looked at before anything else in the object, so a reply with status 200 that carries an error
  // is reported with the provider's message and not as one without choices.
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    return base::Err(MakeApiError(0, ErrorObjectMessage(*e)));
  }
  WholeReply out;
  if (auto u = j.find("usage"); u != j.end() && !u->is_null()) {
    auto usage = UsageFromJson(*u);
    if (!usage) return base::Err(base::Wrap(usage.error(), "decode response"));
    out.usage = *usage;
  }
  auto choices = j.find("choices");
  if (choices != j.end() && !choices->is_null() && !choices->is_array()) {
    return base::Err(base::Wrap(base::Error("choices is not a list"), "decode response"));
  }
  if (choices == j.end() || choices->is_null() || choices->empty()) {
    return base::Err(base::Error("api returned no choices"));
  }
  const Json& first = (*choices)[0];
  if (!first.is_object()) return base::Err(base::Wrap(base::Error("choice is not an object"), "decode response"));
  // A choice without a message is accepted and gives an empty one.
  if (auto m = first.find("message"); m != first.end() && !m->is_null()) {
    auto msg = MessageFromJson(*m);
    if (!msg) return base::Err(base::Wrap(msg.error(), "decode response"));
    out.message = std::move(*msg);
  }
  // Must come after the message has been moved in, as that assignment would overwrite the finish
  // reason.
  if (auto fr = first.find("finish_reason"); fr != first.end() && !fr->is_null()) {
    if (!fr->is_string()) return base::Err(base::Wrap(base::Error("finish_reason is not a string"), "decode response"));
    out.message.finish_reason = fr->get<std::string>();
  }
  return out;
}

}  // namespace

Client::Client(Config config, ClientTuning tuning)
    : cfg_(std::move(config)), tuning_(tuning), http_([&] {
        base::http::ClientOptions o;
        o.tls_timeout = tuning.tls_timeout;
        o.response_header_timeout = tuning.response_header_timeout;
        o.idle_timeout = tuning.idle_timeout;
        o.overall_timeout = std::chrono::milliseconds(0);
        return o;
      }()) {}

namespace {

base::Mutex default_tuning_mu;
ClientTuning default_tuning VYX_GUARDED_BY(default_tuning_mu);

}  // namespace

// Affects clients made from now on: NewClient hands each client a copy, so existing ones keep
// their timeouts and retry step.
void SetDefaultTuning(const ClientTuning& tuning) {
  base::MutexLock lock(default_tuning_mu);
  default_tuning = tuning;
}

ClientTuning DefaultTuning() {
  base::MutexLock lock(default_tuning_mu);
  return default_tuning;
}

std::shared_ptr<Client> NewClient(std::string provider, std::string base_url, std::string api_key,
                                  std::string model) {
  return std::make_shared<Client>(
      Config{std::move(provider), std::move(base_url), std::move(api_key), std::move(model)}, DefaultTuning());
}

std::shared_ptr<Client> NewFromEffective(const config::Connection& connection) {
  auto client = NewClient(connection.provider, connection.base_url, connection.api_key, connection.model);
  // The client is still created, and the explanation waits in unconfigured_ until CheckUsable
  // returns it at the first request. It must be set here, before the client is shared with others.
  if (connection.defaults_only) {
    client->unconfigured_ = "尚未配置模型提供商：用 vyxh model 添加提供商，或设置环境变量 OPENAI_BASE_URL 和 OPENAI_API_KEY";
  }
  return client;
}

std::shared_ptr<Client> NewFromProvider(std::string_view name, const config::Provider& provider,
                                        std::string model) {
  return NewClient(std::string(name), provider.base_url, provider.api_key, std::move(model));
}

// Takes effect at the next ReadOpts. An attempt under way keeps its copy, but a retry of the same
// call already uses the new key.
void Client::SetCacheKey(std::string key) {
  base::MutexLock lock(opts_mu_);
  cache_key_ = std::move(key);
}

void Client::SetReasoningEffort(std::string effort) {
  base::MutexLock lock(opts_mu_);
  effort_ = std::move(effort);
}

// Gives "provider/model" when both are known, otherwise the model alone, which may be empty even
// though a provider is set.
std::string Client::ModelRef() const {
  if (!cfg_.provider.empty() && !cfg_.model.empty()) return cfg_.provider + "/" + cfg_.model;
  return cfg_.model;
}

// Copies both options under one lock, so that no lock is held while the body is written or the
// request runs.
Client::ReqOpts Client::ReadOpts() const {
  base::MutexLock lock(opts_mu_);
  return ReqOpts{cache_key_, effort_};
}

// Catches a missing or malformed address before any request is made, so the user reads a clear
// message and the retry loop is not entered.
base::Status Client::CheckUsable() const {
  if (!unconfigured_.empty()) return base::Err(base::Error(unconfigured_, base::ErrorKind::kInvalidArgument));
  std::string_view url = cfg_.base_url;
  if (url.empty()) {
    return base::Err(base::Error(fmt::format("提供商 {} 未配置 base_url", cfg_.provider), base::ErrorKind::kInvalidArgument));
  }
  std::string lower = base::ToLowerAscii(url.substr(0, 8));
  size_t scheme = base::HasPrefix(lower, "https://") ? 8 : base::HasPrefix(lower, "http://") ? 7 : 0;
  std::string_view host = scheme == 0 ? std::string_view() : url.substr(scheme);
  host = host.substr(0, host.find_first_of("/?#"));
  if (scheme == 0 || host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::Err(base::Error(
        fmt::format("模型接口地址无效: {}（应为 http:// 或 https:// 开头的地址）", base::Quote(base::http::RedactUrl(std::string(url)))),
        base::ErrorKind::kInvalidArgument));
  }
  return base::Ok();
}

std::string Client::Endpoint(std::string_view path) const {
  std::string_view base = cfg_.base_url;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// Removes the key from provider text that may echo it. Callers do this before MakeApiError
// shortens the body, since a key cut in two at the limit would no longer match. Keys under four
// characters are left alone, as replacing them would tear up ordinary words.
std::string Client::Redact(std::string text) const {
  if (cfg_.api_key.size() >= 4 && text.find(cfg_.api_key) != std::string::npos) {
    text = base::ReplaceAll(text, cfg_.api_key, "[redacted]");
  }
  return text;
}

int64_t AppendMessages(std::string& out, const std::vector<const Message*>& messages, size_t room) {
  // room is space for what the caller will add after the messages. Reserving it together with the
  // size hints aims at a single allocation for the whole body.
  size_t size = room;
  for (const Message* m : messages) size += WrittenSizeHint(*m);
  out.reserve(out.size() + size);
  int64_t estimate = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Only the separators are written here; the surrounding brackets come from StartBody.
    if (i > 0) out += ',';
    AppendWire(out, *messages[i]);
    estimate += EstimateMessageTokens(*messages[i]);
  }
  return estimate;
}

namespace {

// The writer refers to the caller's vector and does not copy it, so it must not outlive that
// vector. Both uses run it within the same call.
MessagesWriter WriterOf(const std::vector<Message>& messages) {
  return [&messages](std::string& out, size_t room) {
    std::vector<const Message*> all;
    all.reserve(messages.size());
    for (const Message& m : messages) all.push_back(&m);
    return AppendMessages(out, all, room);
  };
}

}  // namespace

// Returns an unfinished object, open after the messages array, which becomes valid JSON only once
// BodyEnd's text follows. The writer is asked for one byte more than room, for the closing bracket
// added here.
std::string Client::StartBody(const MessagesWriter& write, size_t room, int64_t* estimate) const {
  // The messages go straight into the body: a tree of them would hold every text once more.
  std::string body = R"({"model":)";
  base::AppendJsonQuote(body, cfg_.model);
  body += R"(,"messages":[)";
  *estimate = write(body, room + 1);
  body += ']';
  return body;
}

// Writes the members that follow the messages, leaving out each one that is empty or not wanted.
std::string Client::BodyEnd(const std::vector<Tool>& tools, bool stream, bool stream_options,
                            const ReqOpts& opts) const {
  OrderedJson rest = OrderedJson::object();
  if (!tools.empty()) rest["tools"] = ToolDefinitions(tools);
  if (stream) {
    rest["stream"] = true;
    if (stream_options) rest["stream_options"] = OrderedJson{{"include_usage", true}};
  }
  if (!opts.cache_key.empty()) rest["prompt_cache_key"] = opts.cache_key;
  if (!opts.effort.empty()) rest["reasoning_effort"] = opts.effort;
  std::string tail = base::WriteJson(rest);  // "{...}": its members follow the messages
  // An empty object needs only its closing brace. Otherwise the opening brace turns into the comma
  // after the messages: {"stream":true} becomes ,"stream":true}.
  if (tail.size() <= 2) return "}";
  tail[0] = ',';
  return tail;
}

// The body it returns stops after the messages; the caller has to append BodyEnd's text before
// sending. room should be at least the size of that text, or appending it may move the whole body.
base::Result<base::http::Request> Client::BuildRequest(const MessagesWriter& write, size_t room, bool stream,
                                                       int64_t* estimate) const {
  base::http::Request req;
  req.method = "POST";
  req.url = Endpoint("/chat/completions");
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + cfg_.api_key}};
  if (stream) req.headers.emplace_back("Accept", "text/event-stream");
  try {
    req.body = StartBody(write, room, estimate);
  } catch (const std::bad_alloc&) {
    // What the body held is released by now: the turn reports an error instead of an exception
    // that nothing on a task's way catches.
    return base::Errf("build request: out of memory while writing the messages");
  }
  return req;
}

// ---- whole replies ----

base::Result<base::http::Response> Client::ReadCapped(const base::Context& ctx, const base::http::Request& req,
                                                      size_t cap) const {
  // Tells a failure before the reply began ("call api") from one while its body was arriving
  // ("read response").
  bool got_headers = false;
  auto res = http_.DoCapped(ctx, req, cap, [&](int, const base::http::Headers&) { return got_headers = true; });
  if (!res) return base::Err(base::Wrap(res.error(), "{}", got_headers ? "read response" : "call api"));
  return res;
}

base::Result<std::pair<Message, std::optional<UsageInfo>>> Client::ChatOnce(const base::Context& ctx,
                                                                            const std::vector<Message>& messages,
                                                                            const std::vector<Tool>& tools) {
  ReqOpts opts = ReadOpts();
  // The end is built before the messages so that its exact size can be reserved behind them.
  std::string end = BodyEnd(tools, false, false, opts);
  int64_t prompt_estimate = 0;
  VYX_ASSIGN_OR_RETURN(base::http::Request req, BuildRequest(WriterOf(messages), end.size(), false, &prompt_estimate));
  req.body += end;
  auto start = Clock::now();
  VYX_ASSIGN_OR_RETURN(base::http::Response ex, ReadCapped(ctx, req, kReplyLimit));
  // Any status other than 200 is an error here, other success codes included.
  if (ex.status != 200) return base::Err(MakeApiError(ex.status, Redact(ex.body)));
  auto whole = ParseWhole(ex.body);
  if (!whole) return base::Err(whole.error());
  auto elapsed = Clock::now() - start;
  int64_t completion = EstimateTokens(whole->message.content) + EstimateTokens(whole->message.reasoning);
  // A whole reply has no separate moment for its first token, so the full duration is given for
  // both times.
  stats_.AddRound(elapsed, elapsed, whole->usage, prompt_estimate, completion);
  FallbackContentToolCalls(whole->message);
  return std::make_pair(std::move(whole->message), whole->usage);
}

// Only for errors where NoConnectionCode is not 0: any code besides the two tested here is
// described as an unresolved proxy name. The original error stays attached as the cause.
base::Error Client::Unreachable(const base::Error& err) const {
  int code = NoConnectionCode(err);
  std::string_view what = code == kCouldNotConnect       ? "连接被拒绝"
                          : code == kCouldNotResolveHost ? "主机名无法解析"
                                                         : "代理主机名无法解析";
  return base::Error::WithCause(
      fmt::format("无法连接模型服务 {}（{}）：请检查地址与网络；用 vyxh model 修改提供商地址，或设置环境变量 "
                  "OPENAI_BASE_URL",
                  base::http::RedactUrl(cfg_.base_url), what),
      err);
}

base::Result<Message> Client::Chat(const base::Context& ctx, const std::vector<Message>& messages,
                                   const std::vector<Tool>& tools) {
  VYX_RETURN_IF_ERROR(CheckUsable());
  for (int i = 0;; ++i) {
    auto r = ChatOnce(ctx, messages, tools);
    if (r) return std::move(r->first);
    const base::Error& err = r.error();
    // Comes before the general check so that a wrong address is reported after two tries instead
    // of four. When the context has ended, this is passed over and the plain error is returned
    // below.
    if (!ctx.IsDone() && NoConnectionCode(err) != 0 && i + 1 >= kConnectAttempts) return base::Err(Unreachable(err));
    if (ctx.IsDone() || i + 1 >= kChatAttempts || !Retryable(err)) return base::Err(err);
    if (auto slept = base::SleepFor(ctx, tuning_.retry_step * (i + 1)); !slept) return base::Err(slept.error());
  }
}

// ---- streams ----

base::Result<Message> Client::ChatStream(const base::Context& ctx, const std::vector<Message>& messages,
                                         const std::vector<Tool>& tools, const StreamCallbacks& callbacks) {
  return ChatStream(ctx, WriterOf(messages), tools, callbacks);
}

base::Result<Message> Client::ChatStream(const base::Context& ctx, const MessagesWriter& write,
                                         const std::vector<Tool>& tools, const StreamCallbacks& callbacks) {
  VYX_RETURN_IF_ERROR(CheckUsable());
  // The messages are written once; every attempt puts its own end after them. Room for the
  // longest end, and a little more for options changed meanwhile, keeps the body where it is.
  int64_t prompt_estimate = 0;
  size_t room = BodyEnd(tools, true, true, ReadOpts()).size() + 256;
  VYX_ASSIGN_OR_RETURN(base::http::Request req, BuildRequest(write, room, true, &prompt_estimate));
  // Where the messages end. Each attempt cuts the body back to this length before adding its own
  // options, so the messages are never written again.
  const size_t start = req.body.size();
  int long_failures = 0;
  for (int i = 0;; ++i) {
    Attempt attempt;
    auto r = ReadOneAttempt(ctx, req, start, prompt_estimate, tools, callbacks, attempt);
    if (r) return r;
    const base::Error& err = r.error();
    if (!ctx.IsDone() && NoConnectionCode(err) != 0 && i + 1 >= kConnectAttempts) return base::Err(Unreachable(err));
    // An attempt that has started or is final ends the loop, whatever kind of error it met.
    if (ctx.IsDone() || attempt.started || attempt.final || i + 1 >= kStreamAttempts) return base::Err(err);
    if (!Retryable(err)) return base::Err(err);
    // Counts only long attempts that follow one another. Three failures after 2500 characters of
    // reasoning each stop at the third, while one short failure in between starts the count again.
    if (attempt.reasoning_runes >= kLongReasoningRunes) {
      ++long_failures;
    } else {
      long_failures = 0;
    }
    if (long_failures >= kLongReasoningFailures) {
      return base::Err(base::Wrap(err,
                                  "连续 {} 次长思考后被上游掐断（末次已思考约 {} 字）：疑似思考失控或网关单流时长/输出上限，"
                                  "可在 settings.json 调低 reasoning_effort 或更换模型后重试",
                                  long_failures, attempt.reasoning_runes));
    }
    // The one quick second try of a connection that could not be made goes unannounced: should it
    // fail too, the error names the address once.
    if (callbacks.on_retry && NoConnectionCode(err) == 0) callbacks.on_retry(i + 1, err);
    if (auto slept = base::SleepFor(ctx, tuning_.retry_step * (i + 1)); !slept) return base::Err(slept.error());
  }
}

base::Result<Message> Client::ReadOneAttempt(const base::Context& ctx, base::http::Request& req, size_t start,
                                             int64_t prompt_estimate, const std::vector<Tool>& tools,
                                             const StreamCallbacks& callbacks, Attempt& attempt) {
  try {
    return ChatStreamOnce(ctx, req, start, prompt_estimate, tools, callbacks, attempt);
  } catch (const std::bad_alloc&) {
    // What the attempt held is released by now: the caller gets an error to report instead of an
    // exception that nothing on a task's way catches.
    attempt.final = true;
    return base::Errf("read stream: out of memory while reading the answer");
  }
}

base::Result<Message> Client::ChatStreamOnce(const base::Context& ctx, base::http::Request& req, size_t start,
                                             int64_t prompt_estimate, const std::vector<Tool>& tools,
                                             const StreamCallbacks& callbacks, Attempt& attempt) {
  const auto began = Clock::now();
  const ReqOpts opts = ReadOpts();

  // State of the event-stream reading.
  enum class Mode { kEvents, kWhole, kRefused };
  // Set from the reply's headers: kEvents feeds the stream reader, kWhole collects a 200 reply
  // that is not an event stream, and kRefused collects the body of any other status.
  Mode mode = Mode::kRefused;
  base::http::Response ex;  // the body only when it is read whole (capped)
  bool got_headers = false;
  Clock::time_point headers_at;
  std::optional<StreamReader> reader;

  // Sends req with the end of body that says whether stream options are asked for.
  auto send = [&](bool stream_options) -> base::Status {
    // Removes the end left by an earlier send or attempt; what remains is the messages part shared
    // by all of them.
    req.body.resize(start);
    req.body += BodyEnd(tools, true, stream_options, opts);
    // send can run twice within one attempt, so nothing of the first, refused reply may remain:
    // its body would otherwise be joined to the second one.
    mode = Mode::kRefused;
    ex = base::http::Response{};
    got_headers = false;
    auto res = http_.StreamFlow(
        ctx, req,
        [&](int status, const base::http::Headers& headers) {
          got_headers = true;
          headers_at = Clock::now();
          ex.status = status;
          ex.headers = headers;
          if (status != 200) {
            mode = Mode::kRefused;
          } else if (base::http::HeaderValue(headers, "Content-Type").find("text/event-stream") != std::string::npos) {
            mode = Mode::kEvents;
            reader.emplace(callbacks, Clock::now(), cfg_.api_key);
          } else {
            mode = Mode::kWhole;
          }
          return true;
        },
        [&](std::string_view data) {
          using Flow = base::http::Client::Flow;
          if (mode == Mode::kEvents) {
            // Only events show that the reply goes on; a peer that stalls may still send filler.
            int64_t events = reader->Events();
            if (!reader->Feed(data)) return Flow::kStop;
            return reader->Events() > events ? Flow::kProgress : Flow::kKeepAlive;
          }
          // Cannot wrap around, because each append is limited to the room left and reading stops
          // once the limit is reached.
          size_t room = kReplyLimit - ex.body.size();
          ex.body.append(data.substr(0, room));
          return ex.body.size() < kReplyLimit ? Flow::kProgress : Flow::kStop;
        });
    if (!res) {
      if (!got_headers) return base::Err(base::Wrap(res.error(), "call api"));
      if (mode == Mode::kEvents) {
        // When the context has ended, its own error is returned, and not the transport failure
        // that came of it.
        if (auto ce = ctx.Err()) return base::Err(*ce);
        return base::Err(base::Wrap(res.error(), "read stream"));
      }
      return base::Err(base::Wrap(res.error(), "read response"));
    }
    return base::Ok();
  };
  // Copies the reader's findings into attempt for the retry loop. It needs a reader, which exists
  // only after event-stream headers have arrived, so callers test for kEvents first.
  auto fail = [&](base::Error e) -> base::Result<Message> {
    attempt.started = reader->Started();
    attempt.reasoning_runes = reader->ReasoningRunes();
    attempt.final = reader->TooLong();
    return base::Err(std::move(e));
  };

  if (auto st = send(true); !st) {
    if (mode == Mode::kEvents) return fail(st.error());
    attempt.started = false;
    return base::Err(st.error());
  }
  if (mode == Mode::kRefused) {
    // Only a 4xx reply that names the option leads to a second request. A 400 saying "unknown
    // field stream_options" does; a 400 about the model, or a 500, is returned as it is.
    bool mentions = ex.status >= 400 && ex.status <= 499 &&
                    base::ToLowerAscii(ex.body).find("stream_options") != std::string::npos;
    if (!mentions) return base::Err(MakeApiError(ex.status, Redact(ex.body)));
    // The provider rejects the stream options: ask once more without them, whatever comes back.
    if (auto st = send(false); !st) {
      if (mode == Mode::kEvents) return fail(st.error());
      return base::Err(st.error());
    }
    if (mode == Mode::kRefused) return base::Err(MakeApiError(ex.status, Redact(ex.body)));
  }

  // The provider answered with one whole reply although a stream was asked for. Each callback gets
  // its complete text in one call, after parsing has succeeded, so a broken reply reaches no
  // callback.
  if (mode == Mode::kWhole) {
    auto whole = ParseWhole(ex.body);
    if (!whole) return base::Err(whole.error());
    Message& m = whole->message;
    FallbackContentToolCalls(m);
    int64_t completion = EstimateTokens(m.content) + EstimateTokens(m.reasoning);
    if (callbacks.on_content && !m.content.empty()) callbacks.on_content(m.content);
    if (callbacks.on_reasoning && !m.reasoning.empty()) callbacks.on_reasoning(m.reasoning);
    auto now = Clock::now();
    // The arrival of the headers stands in for the first token, which a whole reply does not show.
    stats_.AddRound(now - began, headers_at - began, whole->usage, prompt_estimate, completion);
    attempt.reasoning_runes = static_cast<int64_t>(base::utf8::RuneCount(m.reasoning));
    return std::move(m);
  }

  // Event stream.
  if (auto st = reader->Finish(); !st) return fail(st.error());
  attempt.started = reader->Started();
  attempt.reasoning_runes = reader->ReasoningRunes();
  auto first_token = reader->FirstToken();
  auto usage = reader->Usage();
  int64_t completion_estimate = reader->CompletionEstimate();
  Message msg = reader->TakeMessage();
  FallbackContentToolCalls(msg);
  auto duration = Clock::now() - began;
  // A reply in which no first token was seen is recorded with its full duration in that place.
  stats_.AddRound(duration, first_token.value_or(duration), usage, prompt_estimate, completion_estimate);
  return msg;
}

// ---- model list ----

int64_t ModelCtxLen(const Json& entry) {
  if (!entry.is_object()) return 0;
  // Tries the names in this order, and a value that cannot be used falls through to the next one:
  // with context_length 0 and max_model_len "8192" the result is 8192. 0 means that no length was
  // found.
  for (const char* key : {"context_length", "context_window", "max_model_len"}) {
    auto it = entry.find(key);
    if (it == entry.end()) continue;
    if (it->is_number()) {
      double v = it->get<double>();
      if (v > 0) return static_cast<int64_t>(std::trunc(v));
    } else if (it->is_string()) {
      std::string t = base::TrimSpace(it->get<std::string>());
      if (t.empty()) continue;
      int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole text must be a number, so "8192" counts and "8k" does not.
      if (ec == std::errc() && p == t.data() + t.size() && v > 0) return v;
    }
  }
  return 0;
}

base::Result<std::vector<ModelInfo>> Client::ModelsRich(const base::Context& ctx) {
  VYX_RETURN_IF_ERROR(CheckUsable());
  base::http::Request req;
  req.method = "GET";
  req.url = Endpoint("/models");
  // Left out without a key, so a server that needs none gets no empty credential; chat requests
  // send the header in either case.
  if (!cfg_.api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + cfg_.api_key);
  VYX_ASSIGN_OR_RETURN(base::http::Response ex, ReadCapped(ctx, req, kModelsLimit));
  if (ex.status != 200) return base::Err(MakeApiError(ex.status, Redact(ex.body)));

  auto parsed = base::ParseJson(ex.body);
  if (!parsed) return base::Err(base::Wrap(base::Error("invalid JSON"), "decode response"));
  const Json& j = *parsed;
  // Points into parsed, either at the "data" array of an object or at the reply itself when that
  // is an array. A null pointer after both tests means that neither form was found.
  const Json* list = nullptr;
  if (j.is_object()) {
    auto data = j.find("data");
    if (data != j.end() && data->is_array()) list = &*data;
  } else if (j.is_array()) {
    list = &j;
  }
  if (list == nullptr) {
    return base::Err(base::Wrap(base::Error("no model list in the reply"), "decode response"));
  }
  std::vector<ModelInfo> out;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    // An entry without a usable id is dropped, and the rest of the list still counts.
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    out.push_back(ModelInfo{id->get<std::string>(), ModelCtxLen(entry)});
  }
  // Makes the order independent of the provider. Entries with equal ids are all kept, in no fixed
  // order among themselves.
  std::sort(out.begin(), out.end(), [](const ModelInfo& a, const ModelInfo& b) { return a.id < b.id; });
  return out;
}

// Gives the ids alone, in the sorted order of ModelsRich, and passes on its errors unchanged.
base::Result<std::vector<std::string>> Client::Models(const base::Context& ctx) {
  VYX_ASSIGN_OR_RETURN(auto rich, ModelsRich(ctx));
  std::vector<std::string> ids;
  ids.reserve(rich.size());
  for (ModelInfo& m : rich) ids.push_back(std::move(m.id));
  return ids;
}

}  // namespace vyx::llm
