// One connection to a tool server: the operations that the handshake and the client run over
// either kind of transport. Implementations are safe for concurrent calls from many threads.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vyx::mcp {

// Longest line accepted from a server (stdio output and event-stream lines). Screenshots travel as
// one line, so the cap is generous; a longer line ends that connection with an error.
inline constexpr size_t kMaxLineBytes = size_t(64) << 20;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and waits for its answer: the raw "result" (nullopt when the answer had no
  // such member), or the JSON-RPC error (an RpcError payload) or a transport failure.
  virtual base::Result<std::optional<base::Json>> Call(const base::Context& ctx, const std::string& method,
                                                       const std::optional<base::OrderedJson>& params) = 0;
  virtual base::Status Close() = 0;
  // Sends one notification; no answer is expected.
  virtual base::Status Notify(const base::Context& ctx, const std::string& method,
                              const std::optional<base::OrderedJson>& params) = 0;
  // Why the connection can take no more calls (a stdio child that exited); nullopt while it can.
  virtual std::optional<base::Error> Dead() const { return std::nullopt; }
  // Drops the session that a call found expired (SessionExpired) so that the next initialize
  // starts a new one; false when the transport holds another session by now (a new one was
  // started meanwhile) or has none.
  virtual bool ForgetSession(const std::string& expired) {
    (void)expired;
    return false;
  }
};

// The payload of a call's error when the server no longer knows the session the call carried (an
// HTTP server that restarted answers 404): the server did not take the request, and the client
// must start a new session.
struct SessionExpired {
  std::string session_id;
};

}  // namespace vyx::mcp
