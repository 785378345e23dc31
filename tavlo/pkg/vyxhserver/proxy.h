// Reverse proxy from the desktop's loopback door to a harness server (the managed one or a remote
// one). The route maker it returns plugs into base::http::ServerOptions::router (or a router that
// dispatches to it): it decides the body limit from the request's head and answers on the
// request's thread. Safe for many requests at once; clients are kept per target and token for the
// life of the process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/http_server.h"

namespace tavlo::vyxhserver {

// Where one proxied request goes.
struct Upstream {
  std::string target;  // "http://host:port" (scheme, host and port used; a path of it is not)
  std::string token;   // bearer token to send instead of the page's own "Authorization"; "": none
  // The user's own token of the harness server (kAdminHeader), which widening a policy needs;
  // "": none. A page's own header of that name never passes.
  std::string admin_token;
  // Why nothing may answer at target (the managed server's failed start, and where to mend it);
  // "": no known reason. A request that cannot reach the target is answered with it.
  std::string down_reason;
  // Nothing goes to target: the request is answered 502 with down_reason at once (the managed
  // server is not running, so whatever listens on its address is not it).
  bool down = false;
  // target (a numeric address) is on this machine, where any local program can listen, and
  // nothing tells whether what answers there now is the server: a request that carries a token
  // (token, else the page's own "Authorization: Bearer TOKEN") goes only once the listener proved
  // that it holds that token at that address (GET /v1/health/proof); otherwise (the proof failed
  // or could not be asked, or the page's Authorization is of another form, which no proof vouches
  // for) it is answered 502 and the credentials go nowhere.
  bool prove = false;
  // The Host header sent there ("name:port" of a target given by name and dialed by the number
  // looked up); "": the target's own.
  std::string host{};
};

inline constexpr char kAdminHeader[] = "X-Vyx-Admin-Token";

struct ProxyOptions {
  // Removed from the front of the path ("/tavlo-api"); "/" when nothing remains.
  std::string prefix;
  // Picks the upstream of a request; an error answers 502 "bad upstream" and is logged.
  std::function<base::Result<Upstream>(const base::http::ServerRequest&)> resolve;
  // Limit of request bodies of unknown length (chunked); 0: 64 MiB.
  size_t max_body_bytes = 0;
};

inline constexpr size_t kDefaultProxyBodyBytes = size_t(64) << 20;

// Gives the route of a request head: the forwarding handler and how its body is taken (a body of
// known length streamed on as it arrives, without a cap; a chunked one read first, up to one byte
// past the limit, which answers 413 "read request body: …"). The answer's status, headers and body
// are copied from the upstream (its Content-Length kept), each piece flushed as it arrives; a
// client that leaves cancels the upstream request, and an upstream that breaks off mid-body breaks
// the answer off. A failure before the upstream answers (or a refusal before anything is sent:
// down, an unproven listener) gives 502 and a "[proxy]" log line; its body is empty, or the error
// object {"error": {"type": "server_unavailable", "message": reason}} when there is a reason, so
// that the page can say why.
using ProxyRoute = std::function<base::http::Route(const base::http::ServerRequest& head)>;
ProxyRoute NewProxy(ProxyOptions options);

}  // namespace tavlo::vyxhserver
