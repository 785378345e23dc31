/*
 * Carries a settled turn from the server to the configured endpoint. The environment gives the
 * hook, PostTurn turns the response into a JSON string and starts a detached thread, and
 * DeliverTurn checks the URL, signs that string and sends it. The hook is a plain value that each
 * thread copies, so deliveries share no state here.
 */
#include "vyx-harness/server/webhook.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"

namespace vyx::server {
namespace {

// A null pointer must not reach the std::string constructor, so an unset variable becomes "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Why url cannot make a request, or "" when it can. The URL itself is never quoted: its query
// may hold a secret.
std::string UrlFault(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    // Without the cast, UTF-8 bytes could be negative and count as control characters.
    auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7F) return "invalid character in URL";
    // Both digits must lie within the text: "%41" passes, while "%4" at the end and "%zz" are
    // faults.
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) {
      return "invalid URL escape";
    }
  }
  // Asks only for some text before "://"; which scheme it is does not matter here.
  size_t scheme = url.find("://");
  if (scheme == 0 || scheme == std::string_view::npos) return "missing protocol scheme";
  return "";
}

}  // namespace

TurnWebhook TurnWebhookFromEnv() { return TurnWebhook{Env("VYX_TURN_WEBHOOK_URL"), Env("VYX_TURN_WEBHOOK_SECRET")}; }

std::string TurnRecord(const ResponseResource& response) {
  base::Json usage = base::Json::object();
  const Usage u = response.usage.value_or(Usage{});
  usage["input_tokens"] = u.input_tokens;
  usage["output_tokens"] = u.output_tokens;
  usage["total_tokens"] = u.total_tokens;
  base::Json record = base::Json::object();  // sorted keys
  record["model"] = response.model;
  record["response_id"] = response.id;
  record["session_id"] = response.session_id;
  record["status"] = response.status;
  // The time at which the record is built, not one taken from the response.
  record["ts"] = base::Rfc3339UtcSeconds(std::chrono::system_clock::now());
  record["type"] = "turn.settled";
  record["usage"] = std::move(usage);
  return base::WriteJson(record);
}

void DeliverTurn(const TurnWebhook& hook, const std::string& response_id, const std::string& body) {
  if (std::string fault = UrlFault(hook.url); !fault.empty()) {
    base::Log("turn webhook 构建请求失败: parse URL: {}", fault);
    return;
  }
  base::http::Request req;
  req.method = "POST";
  req.url = hook.url;
  req.body = body;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!hook.secret.empty()) {
    // Signs the same string that is sent; serializing the record again in between could break the
    // match.
    req.headers.emplace_back(kSignatureHeader, "sha256=" + base::HexEncode(base::HmacSha256(hook.secret, body)));
  }
  base::http::ClientOptions opts;
  // The overall limit bounds the sum of all phases; the connect and TLS limits do not add to it.
  opts.overall_timeout = std::chrono::seconds(5);
  opts.connect_timeout = std::chrono::seconds(5);
  opts.tls_timeout = std::chrono::seconds(5);
  base::http::Client client(opts);
  auto res = client.Do(base::Context::Background(), req);
  if (!res) base::Log("turn webhook 投递失败({}): {}", response_id, res.error().Message());
}

void TurnWebhook::PostTurn(const ResponseResource* response) const {
  // Must come before the captures below, which read response. They are evaluated on the caller's
  // thread, so the pointer is not used after the return.
  if (!Enabled() || response == nullptr) return;
  // The task owns copies of everything it uses; the server never waits for it.
  std::thread([hook = *this, id = response->id, body = TurnRecord(*response)] { DeliverTurn(hook, id, body); })
      .detach();
}

}  // namespace vyx::server
