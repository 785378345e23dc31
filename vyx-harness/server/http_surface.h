// The HTTP surface of `vyxh server` around its routes: the router (method and whole path, `{id}` and
// `{name}` one segment each), its plain 404 and 405 answers, the bearer guard in front of every
// route, the body limit of each route, the access line and the health route. The route handlers
// themselves live with the parts of the server they serve.
//
// Everything here keeps no state after it is built: the router and the access hook may be called
// from any thread, several at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.h"

namespace vyx::server {

inline constexpr size_t kTurnBodyLimit = size_t(64) << 20;  // create and compact
inline constexpr size_t kBodyLimit = size_t(1) << 20;       // every other route

struct RouteDef {
  std::string method;
  // The whole path: literal segments and `{name}` placeholders, each one segment. A placeholder
  // reaches the handler percent-decoded, in ServerRequest::matches after [0] (the whole path).
  std::string pattern;
  base::http::Handler handler;
  size_t body_limit = kBodyLimit;
  bool needs_token = true;  // false: served without the bearer check
};

// The router over `routes` in their order. Unrouted paths get a plain 404, paths routed only for
// other methods a plain 405 with "Allow", both before any token check; a routed request whose
// "Authorization" is not exactly "Bearer TOKEN" as it arrived, blanks after it included
// (base::http::Server::BearerMatches on ServerRequest::Header), gets the 401
// error body (but on a route that needs no token). None of those reads the request's body.
std::function<base::http::Route(const base::http::ServerRequest&)> Router(
    std::vector<RouteDef> routes, std::string token);

// The access hook: one "server: METHOD PATH STATUS DURATION HOST:PORT" line per answered request
// through base::Log, the path still percent-escaped as it arrived; empty when the environment's
// VYX_SERVER_ACCESS_LOG is "off" in any letter case (read here, once).
std::function<void(const base::http::AccessLogEntry&)> AccessLog();
// The text of one access line (without the logger's date prefix).
std::string AccessLine(const base::http::AccessLogEntry& entry);

// The answer to a request whose body could not be read or kept (base::http::ServerOptions::
// body_error): the status with the API's error body ("server_error" for a 503).
void BodyError(const base::http::ServerRequest& head, int status, const std::string& error,
               base::http::ServerResponse& res);

// GET /v1/health: 200 {"status":"ok"}.
void HandleHealth(const base::http::ServerRequest& req, base::http::ServerResponse& res);

// GET /v1/health/proof?challenge=HEX, served without the token: 200 {"proof": HEX}, the server's
// answer to base::ProvePeer with its token for the address and port the request reached, so that a
// client checks the listener at the address it dialed before it sends the token; a challenge that
// is not 32 to 256 hex characters gets 400 (param "challenge").
base::http::Handler ProofHandler(std::string token);

}  // namespace vyx::server
