// A tool server reached over HTTP: every message is one POST to the endpoint; a request is
// answered by a JSON body or by an event stream. The session id that the server hands out at
// initialisation ("Mcp-Session-Id") is sent back on every later message, as the protocol version
// spoken here requires. Safe for concurrent calls; the caller's context bounds every exchange.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/mutex.h"
#include "vyx-harness/mcp/transport.h"

namespace vyx::mcp {

inline constexpr size_t kHttpErrorSnippetBytes = 512;

class HttpTransport : public Transport {
 public:
  // `token` (may be empty) is sent as "Authorization: Bearer TOKEN".
  HttpTransport(std::string endpoint, std::string token);

  base::Result<std::optional<base::Json>> Call(const base::Context& ctx, const std::string& method,
                                               const std::optional<base::OrderedJson>& params) override;
  base::Status Close() override { return base::Ok(); }
  base::Status Notify(const base::Context& ctx, const std::string& method,
                      const std::optional<base::OrderedJson>& params) override;

  std::string SessionId() const;
  bool ForgetSession(const std::string& expired) override;

 private:
  base::http::Request NewPost(std::string body, const std::string& session_id) const;
  // Posts one message that expects no answer (a notification, the reply to a server's request).
  base::Status PostMessage(const base::Context& ctx, std::string body, const std::string& what);
  void KeepSessionId(const base::http::Headers& headers);

  std::string endpoint_;
  std::string token_;
  base::http::Client hc_;
  std::atomic<int64_t> next_id_{0};
  mutable base::Mutex session_mu_;
  std::string session_id_ VYX_GUARDED_BY(session_mu_);
};

}  // namespace vyx::mcp
