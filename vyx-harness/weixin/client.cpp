/*
 * Talks JSON over HTTP to the Weixin bot service: polling for updates, sending texts, lifecycle
 * notices and the QR-code login. MakeRequest builds a request from a snapshot of the endpoint, and
 * Judge turns the reply into success or an APIError. Do is the common path for calls with small
 * replies, while GetUpdates streams its reply through a sieve and judges only the members beside
 * the messages. Time limits come from a process-wide Tuning with its own mutex; each client guards
 * its endpoint separately.
 */
#include "vyx-harness/weixin/client.h"

#include <charconv>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "vyx-harness/app/app.h"

namespace vyx::weixin {
namespace {

// Doubles as a marker: MayBeTransient compares an error's message with it, so Judge has to store
// exactly this text.
constexpr std::string_view kNotJSON = "响应不是合法 JSON";

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The defaults, with the idle time of VYX_WEIXIN_IDLE_MS (milliseconds) when set: a bot with many
// senders may give their agents back sooner (the daemon's tests use it too).
Tuning InitialTuning() {
  Tuning t;
  std::string idle = EnvOr("VYX_WEIXIN_IDLE_MS", "");
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(idle.data(), idle.data() + idle.size(), ms);
  // The whole value must parse as a positive number: "500" is taken, while "500ms", "0", "-5", an
  // overflowing value or an unset variable leaves the default.
  if (ec == std::errc() && end == idle.data() + idle.size() && ms > 0) t.idle = Tuning::ms(ms);
  return t;
}

base::Mutex tuning_mu;
// The environment is read once at program start; later changes come through SetTuning.
Tuning tuning VYX_GUARDED_BY(tuning_mu) = InitialTuning();

base::Error MakeAPIError(APIError e) {
  // Built before e is moved into the payload, which would leave nothing to format.
  std::string text = e.Text();
  return base::Error(std::move(text), base::ErrorKind::kApi).WithPayload(std::move(e));
}

}  // namespace

Tuning CurrentTuning() {
  base::MutexLock lock(tuning_mu);
  return tuning;
}

void SetTuning(const Tuning& t) {
  base::MutexLock lock(tuning_mu);
  tuning = t;
}

std::string DefaultBaseURL() { return EnvOr("VYX_WEIXIN_BASE", "https://ilinkai.weixin.qq.com"); }
std::string CDNBaseURL() { return EnvOr("VYX_WEIXIN_CDN_BASE", "https://novac2c.cdn.weixin.qq.com"); }
std::string CDNDomain() { return EnvOr("VYX_WEIXIN_CDN_DOMAIN", "weixin.qq.com"); }

std::string APIError::Text() const {
  // A code the service did not send is left out rather than shown as a placeholder.
  std::string codes;
  // A ret of -14 with no errcode reads "POST <path> HTTP 200 ret=-14: <msg>".
  if (ret) codes += fmt::format(" ret={}", *ret);
  if (errcode) codes += fmt::format(" errcode={}", *errcode);
  return fmt::format("{} {} HTTP {}{}: {}", method, path, http, codes, msg);
}

// Either field is enough; an unset optional compares unequal to -14.
bool APIError::IsStaleToken() const { return ret == -14 || errcode == -14; }

const APIError* AsAPIError(const base::Error& err) { return err.As<APIError>(); }

bool MayBeTransient(const base::Error& err) {
  const APIError* api = AsAPIError(err);
  // Without an APIError payload no reply was judged, so the failure counts as transient unless its
  // kind is kUnavailable.
  if (api == nullptr) return !err.Is(base::ErrorKind::kUnavailable);
  // Server errors, request timeout (408) and too many requests (429) may pass on a later try.
  if (api->http >= 500 || api->http == 408 || api->http == 429) return true;
  // A success status whose body does not parse was cut on its way.
  return api->http >= 200 && api->http <= 299 && api->msg == kNotJSON;
}

std::optional<int64_t> JsonInteger(const base::Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      uint64_t u = value.get<uint64_t>();
      // Values above the signed range become its maximum instead of turning negative in the cast.
      return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                : static_cast<int64_t>(u);
    }
    return value.get<int64_t>();
  }
  // A floating-point number, truncated; values beyond the range (one beyond a double too)
  // saturate instead of overflowing.
  std::optional<double> number = base::JsonNumberValue(value);
  if (!number) return std::nullopt;
  // Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3.
  double d = std::trunc(*number);
  if (std::isnan(d)) return 0;
  // The bound lies just under 2^63 (about 9.223e18), so the final cast stays in range; casting a
  // double outside it is undefined behaviour.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string JsonText(const base::Json& object, std::string_view key) {
  // A missing key, a value that is no string and a non-object all give "", so callers cannot tell
  // them from an empty string.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

base::OrderedJson BaseInfo() {
  static const std::string bot_agent = "vyx-harness/" + app::Version() + " (cpp)";
  base::OrderedJson info = base::OrderedJson::object();
  info["channel_version"] = "2.4.6";
  info["bot_agent"] = bot_agent;
  return info;
}

std::string GenerateClientID() {
  // Below 65535: an id never ends in "ffff".
  unsigned n = 0;
  do {
    std::string b = base::RandomBytes(2);
    // The casts to unsigned char keep bytes of 0x80 and above from being sign-extended and
    // spoiling the number; a draw of 65535 is repeated.
    n = (unsigned(static_cast<unsigned char>(b[0])) << 8) | static_cast<unsigned char>(b[1]);
  } while (n >= 65535);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("zaruzade-weixin:{}-{:04x}", ms.count(), n);
}

std::string RandomUin() {
  std::string b = base::RandomBytes(4);
  uint32_t n = 0;
  for (char c : b) n = (n << 8) | static_cast<unsigned char>(c);
  // Encodes the decimal digits, not the four bytes: bytes 0, 0, 1, 2 give 258, sent as the Base64
  // of "258", "MjU4".
  return base::Base64Encode(std::to_string(n));
}

Client::Client(Endpoint endpoint)
    : http_([] {
        base::http::ClientOptions o;
        // Read once at construction, so a later SetTuning does not change the overall limit of an
        // existing client.
        o.overall_timeout = CurrentTuning().http_limit;
        return o;
      }()),
      endpoint_(std::move(endpoint)) {}

Endpoint Client::Current() const {
  base::MutexLock lock(mu_);
  return endpoint_;
}

void Client::SetEndpoint(Endpoint endpoint) {
  base::MutexLock lock(mu_);
  endpoint_ = std::move(endpoint);
}

std::string Client::BaseURL() const {
  base::MutexLock lock(mu_);
  return endpoint_.base_url;
}

void Client::SetBaseURL(std::string base_url) {
  base::MutexLock lock(mu_);
  endpoint_.base_url = std::move(base_url);
}

// Leaves exactly one slash at the joint: "base/" and "/ilink" give "base/ilink".
std::string Client::JoinURL(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base_url) + "/" + std::string(path);
}

std::string Client::Url(std::string_view path) const { return JoinURL(BaseURL(), path); }

base::http::Request Client::MakeRequest(std::string_view method, std::string_view path,
                                        const base::OrderedJson* body, bool with_token) const {
  // One copy under the lock serves both the URL and the token, so a concurrent SetEndpoint cannot
  // mix the two endpoints in a request.
  Endpoint ep = Current();
  base::http::Request req;
  req.method = std::string(method);
  req.url = JoinURL(ep.base_url, path);
  if (body != nullptr) req.body = base::WriteJson(*body);
  // The X-Wechat-Uin value is drawn anew for each request.
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorizationtype", "ilink_bot_token"},
                 {"X-Wechat-Uin", RandomUin()},
                 {"Ilink-App-Id", "bot"},
                 {"Ilink-App-Clientversion", "132102"}};
  if (with_token && !ep.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + ep.token);
  return req;
}

base::Status Client::Judge(const base::http::Request& req, std::string_view path, int status,
                           const std::optional<base::Json>& reply, std::string raw) {
  APIError e;
  e.method = req.method;
  e.path = std::string(path);
  e.http = status;
  // The reply is kept as received, so the error still carries it when it does not parse.
  e.raw = std::move(raw);
  if (!reply || !reply->is_object()) {
    e.msg = std::string(kNotJSON);
    return base::Err(MakeAPIError(std::move(e)));
  }
  auto member = [&](const char* key) -> std::optional<int64_t> {
    auto it = reply->find(key);
    // A member that is absent or holds no number stays unset, which the verdict below treats
    // differently from 0.
    return it == reply->end() ? std::nullopt : JsonInteger(*it);
  };
  e.ret = member("ret");
  e.errcode = member("errcode");
  e.msg = JsonText(*reply, "errmsg");
  // Outside 2xx the call fails whatever the body says. Within it, ret 0 with errcode 5 succeeds,
  // and errcode 5 without a ret fails.
  if (status >= 200 && status <= 299) {
    // A numeric "ret" decides alone; without one a numeric "errcode" does; without both the call
    // succeeded.
    std::optional<int64_t> verdict = e.ret ? e.ret : e.errcode;
    if (!verdict || *verdict == 0) return base::Ok();
  }
  return base::Err(MakeAPIError(std::move(e)));
}

base::Result<base::Json> Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                    const base::OrderedJson* body, bool with_token,
                                    std::chrono::milliseconds deadline, std::string* text) const {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, deadline);
  base::http::Request req = MakeRequest(method, path, body, with_token);
  auto resp = http_.DoCapped(call_ctx, req, kMaxReplyBytes);
  cancel();
  if (!resp) return base::Err(resp.error());
  std::optional<base::Json> parsed;
  if (auto p = base::ParseJson(resp->body)) parsed = std::move(*p);
  // Judge gets a copy of the body, so it can still be moved into text below. It succeeds only for
  // a parsed object, which is what makes dereferencing parsed at the end valid.
  VYX_RETURN_IF_ERROR(Judge(req, path, resp->status, parsed, resp->body));
  if (text != nullptr) *text = std::move(resp->body);
  return std::move(*parsed);
}

base::Json Client::PageHead(const base::LooseObject& page) {
  base::Json head = base::Json::object();
  for (const auto& m : page.members) {
    // The messages stay out of the head, so judging a page does not parse them; other members that
    // fail to parse are skipped.
    if (m.key == "msgs") continue;
    if (auto v = base::ParseJson(m.raw)) head[m.key] = std::move(*v);
  }
  return head;
}

base::Result<Client::Updates> Client::GetUpdates(const base::Context& ctx, const std::string& cursor,
                                                 std::chrono::milliseconds deadline) const {
  base::OrderedJson body = base::OrderedJson::object();
  body["get_updates_buf"] = cursor;
  body["base_info"] = BaseInfo();
  const std::string_view path = "ilink/bot/getupdates";
  auto [call_ctx, cancel] = base::WithTimeout(ctx, deadline);
  base::http::Request req = MakeRequest("POST", path, &body, true);
  base::JsonSieve sieve(kMaxTextBytes, kMaxReplyBytes);
  // The sieve takes the chunks as they arrive, and its text, not the raw reply, is what gets
  // judged and returned.
  auto resp = http_.Stream(call_ctx, req, nullptr, [&](std::string_view chunk) { return sieve.Feed(chunk); });
  cancel();
  if (!resp) return base::Err(resp.error());
  Updates out{sieve.Text(), sieve.Cuts(), sieve.Full()};
  // Not an object at all: what the service sent is told as it came.
  const base::LooseObject page = base::LooseMembers(out.body);
  std::optional<base::Json> head;
  // A page that broke off after at least one member is still judged by the ret or errcode it has;
  // with no member and no whole object, head stays unset and Judge reports a reply that is not
  // JSON.
  if (page.whole || !page.members.empty()) head = PageHead(page);
  VYX_RETURN_IF_ERROR(Judge(req, path, resp->status, head, out.body));
  return out;
}

base::Status Client::SendMessage(const base::Context& ctx, const std::string& to, const std::string& context_token,
                                 const std::string& text, const std::string& client_id) const {
  base::OrderedJson item = base::OrderedJson::object();
  item["type"] = 1;
  item["text_item"] = base::OrderedJson{{"text", text}};
  base::OrderedJson msg = base::OrderedJson::object();
  msg["from_user_id"] = "";
  msg["to_user_id"] = to;
  // A given id is sent unchanged, so a caller that repeats a send can reuse the same one; an empty
  // id gets a fresh one.
  msg["client_id"] = client_id.empty() ? GenerateClientID() : client_id;
  msg["message_type"] = 2;
  msg["message_state"] = 2;
  msg["context_token"] = context_token;
  msg["item_list"] = base::OrderedJson::array({item});
  base::OrderedJson body = base::OrderedJson::object();
  body["msg"] = std::move(msg);
  body["base_info"] = BaseInfo();
  auto r = Do(ctx, "POST", "ilink/bot/sendmessage", &body, true, CurrentTuning().send);
  if (!r) return base::Err(r.error());
  return base::Ok();
}

base::Status Client::NotifyLifecycle(const base::Context& ctx, std::string_view path) const {
  base::OrderedJson body = base::OrderedJson::object();
  body["base_info"] = BaseInfo();
  auto r = Do(ctx, "POST", path, &body, true, CurrentTuning().notice);
  if (!r) return base::Err(r.error());
  return base::Ok();
}

base::Result<Client::QRCode> Client::FetchLoginQRCode(const base::Context& ctx,
                                                      const std::vector<std::string>& local_tokens) const {
  std::vector<std::string> tokens;
  for (const auto& raw : local_tokens) {
    std::string t = base::TrimSpace(raw);
    // Blank and repeated tokens are skipped and the order is kept, up to ten: " a ", "a" and ""
    // send only "a".
    if (t.empty() || std::find(tokens.begin(), tokens.end(), t) != tokens.end()) continue;
    tokens.push_back(std::move(t));
    if (tokens.size() == 10) break;
  }
  base::OrderedJson body = base::OrderedJson::object();
  body["local_token_list"] = tokens;
  // Goes out without the Authorization header; the known tokens travel in the body instead.
  auto reply = Do(ctx, "POST", "ilink/bot/get_bot_qrcode?bot_type=3", &body, false, CurrentTuning().notice);
  if (!reply) return base::Err(reply.error());
  QRCode qr{JsonText(*reply, "qrcode"), JsonText(*reply, "qrcode_img_content")};
  // Only the code is required, since polling needs it; the image content may come back empty.
  if (qr.code.empty()) return base::Err(base::Error("二维码响应缺少 qrcode 字段"));
  return qr;
}

base::Result<base::Json> Client::PollLoginStatus(const base::Context& ctx, const std::string& code,
                                                 const std::string& verify_code) const {
  // Both values are escaped, so characters such as "&" or "=" in them cannot alter the query.
  std::string path = "ilink/bot/get_qrcode_status?qrcode=" + base::QueryEscape(code);
  if (!verify_code.empty()) path += "&verify_code=" + base::QueryEscape(verify_code);
  auto reply = Do(ctx, "GET", path, nullptr, false, CurrentTuning().status_poll);
  // Only this call's own deadline counts as waiting. If the caller's context is done, the error is
  // returned, so a cancelled login stops instead of polling on. The deadline is recognised by its
  // message text, so the wording matters here.
  if (!reply && !ctx.IsDone() &&
      reply.error().Message().find("context deadline exceeded") != std::string::npos) {
    // The service held the request past its limit: nothing happened yet.
    return base::Json{{"status", "wait"}};
  }
  return reply;
}

}  // namespace vyx::weixin
