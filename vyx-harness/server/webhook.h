// The turn webhook: when a background turn has settled, a small signed JSON record of it is posted
// to an endpoint that the environment names (VYX_TURN_WEBHOOK_URL, VYX_TURN_WEBHOOK_SECRET).
// Without a URL nothing is sent. Posts run on tasks of their own that nobody waits for; failures
// are only logged, never retried. The secret never appears in a log line.
#pragma once

#include <string>

#include "vyx-harness/server/wire.h"

namespace vyx::server {

// The signature header: "sha256=" and the lower-case hex HMAC-SHA256 of the exact body bytes.
inline constexpr char kSignatureHeader[] = "X-Vyx-Signature";

struct TurnWebhook {
  std::string url;     // "" means off
  std::string secret;  // "" means unsigned

  bool Enabled() const { return !url.empty(); }
  // Starts a task that posts the record of the turn's final response and returns at once.
  // Nothing happens when the hook is off or response is null.
  void PostTurn(const ResponseResource* response) const;
};

// url and secret from the environment, each taken unchanged (empty when unset).
TurnWebhook TurnWebhookFromEnv();

// The posted record: model, response_id, session_id, status, ts (UTC, whole seconds, "Z"), type
// "turn.settled", usage {input_tokens, output_tokens, total_tokens} (zeros without usage), keys
// in alphabetical order, compact.
std::string TurnRecord(const ResponseResource& response);

// One delivery, on the caller's task: POST body to hook.url with "Content-Type: application/json"
// and, with a secret, the signature header; the whole exchange limited to 5 s; the answer's status
// is not looked at. Failures are logged: "turn webhook 构建请求失败: %v" for a URL that cannot make
// a request, "turn webhook 投递失败(%s): %v" with the response id for the rest.
void DeliverTurn(const TurnWebhook& hook, const std::string& response_id, const std::string& body);

}  // namespace vyx::server
