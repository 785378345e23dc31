// Client is one initialised connection to a tool server, over a child's standard input and output
// (DialStdio) or over HTTP (DialHTTP). It lists the server's tools and calls them. Any number of
// threads may use one Client at once; the context of each operation bounds that exchange only.
// A Client exists only after a successful handshake and belongs to whoever dialled it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "vyx-harness/mcp/protocol.h"
#include "vyx-harness/mcp/transport.h"

namespace vyx::mcp {

class Client {
 public:
  // Runs the handshake over `tr`; on failure the transport is closed and the error is
  // "initialize 握手失败: cause".
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, std::shared_ptr<Transport> tr);
  ~Client();

  // Every tool of the server, across pages, in the order received.
  base::Result<std::vector<Tool>> ListTools(const base::Context& ctx);
  // Calls one tool. `arguments` is the raw JSON text of the argument object (empty: none); text
  // that is not JSON fails before anything is sent. `meta`, when given, is sent as the call's "_meta".
  base::Result<CallResult> CallTool(const base::Context& ctx, const std::string& name, std::string_view arguments,
                                    const std::optional<base::OrderedJson>& meta = std::nullopt);
  // Closes the transport (a stdio child gets the end of its input and is killed 3 s later if it
  // has not ended). Later calls fail.
  base::Status Close();
  const mcp::ServerInfo& ServerInfo() const { return info_.server_info; }
  // Why the connection can take no more calls (a stdio server that exited); nullopt while it can.
  std::optional<base::Error> Dead() const { return tr_->Dead(); }
  const InitializeResult& Info() const { return info_; }

 private:
  explicit Client(std::shared_ptr<Transport> tr) : tr_(std::move(tr)) {}
  // One call. A server that no longer knows the session (an HTTP server that restarted) did not
  // take it: a new session is started (logged) and the call sent once more.
  base::Result<base::Json> CallInto(const base::Context& ctx, const std::string& method,
                                    const std::optional<base::OrderedJson>& params);
  base::Result<std::optional<base::Json>> Send(const base::Context& ctx, const std::string& method,
                                               const std::optional<base::OrderedJson>& params);
  // "initialize" and its notification; the server's answer.
  base::Result<InitializeResult> Handshake(const base::Context& ctx);
  base::Status Renew(const base::Context& ctx, const std::string& expired) VYX_REQUIRES(renew_mu_);

  std::shared_ptr<Transport> tr_;
  InitializeResult info_;
  base::Mutex renew_mu_;
  // A renewal failed: the next call starts the session first.
  bool renew_pending_ VYX_GUARDED_BY(renew_mu_) = false;
};

// Starts `command` (program, then arguments) as a child with base::StripSecretEnv(extra) and runs the
// handshake within ctx; the child keeps running after ctx ends. An empty command fails with
// "stdio 插件命令为空". When the handshake fails the child is killed and reaped (up to 500 ms).
base::Result<std::unique_ptr<Client>> DialStdio(const base::Context& ctx, const std::vector<std::string>& command,
                                                const std::vector<std::string>& extra);
// Runs the handshake against an HTTP endpoint; `token` may be empty. An empty endpoint fails with
// "远程插件 URL 为空".
base::Result<std::unique_ptr<Client>> DialHTTP(const base::Context& ctx, const std::string& endpoint,
                                               const std::string& token);

}  // namespace vyx::mcp
