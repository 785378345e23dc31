/*
 * Chooses the route for each request from its head and holds the server's route table.
 * Server::Handler lists the rows; Router splits their patterns once and returns a function that
 * walks them for each request, with Match testing the path, then the method and then the token
 * compared. The walk only picks a handler, bundled with its body limit and the matched path parts;
 * it does not run it. AccessLog and BodyError stand apart from that path.
 */
#include "vyx-harness/server/http_surface.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/peer_proof.h"
#include "base/text.h"
#include "vyx-harness/server/api.h"
#include "vyx-harness/server/server.h"

namespace vyx::server {

namespace http = base::http;

namespace {

// A RouteDef with its pattern cut by the same base::Split as the request path, so that the two can
// be compared segment by segment.
struct CompiledRoute {
  std::string method;
  std::vector<std::string> segments;  // "{...}" stands for any one segment
  http::Handler handler;
  size_t body_limit;
  bool needs_token;
};

// The size test also keeps front and back off an empty segment, where they are undefined.
bool IsPlaceholder(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches the raw path's segments; placeholders collect their segment, decoded only now, so an
// escaped "/" stays inside its segment.
bool Match(const CompiledRoute& route, const std::vector<std::string>& raw,
           std::vector<std::string>* matches) {
  // A placeholder takes exactly one segment, so the counts must agree: /v1/conversations/{id} does
  // not fit /v1/conversations/c1/items.
  if (route.segments.size() != raw.size()) return false;
  std::vector<std::string> found;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Fixed segments are compared decoded too, so /v1/he%61lth reaches /v1/health. For a
    // placeholder, a%2Fb is one segment and yields a/b.
    std::string decoded = http::PercentDecode(raw[i]);
    if (IsPlaceholder(route.segments[i])) {
      if (decoded.empty()) return false;
      found.push_back(std::move(decoded));
    } else if (decoded != route.segments[i]) {
      return false;
    }
  }
  *matches = std::move(found);
  // matches is written only on success; a failed attempt leaves it as it was.
  return true;
}

// The texts are captured by value because the handler runs after this call has returned.
http::Route Plain(int status, std::string body, std::string allow = "") {
  return http::Route{[status, body = std::move(body), allow = std::move(allow)](
                         const http::ServerRequest&, http::ServerResponse& res) {
                       res.status = status;
                       res.body = body;
                       if (!allow.empty()) res.headers.emplace_back("Allow", allow);
                     },
                     0,
                     {}};
}

void Unauthorized(const http::ServerRequest&, http::ServerResponse& res) {
  WriteError(res, 401, "invalid_request", "missing or invalid bearer token");
}

}  // namespace

// The returned function owns the table and the token and changes neither, so each request sees the
// same rows.
std::function<http::Route(const http::ServerRequest&)> Router(std::vector<RouteDef> routes,
                                                              std::string token) {
  std::vector<CompiledRoute> table;
  for (auto& r : routes) {
    table.push_back(CompiledRoute{std::move(r.method), base::Split(r.pattern, "/"),
                                  std::move(r.handler), r.body_limit, r.needs_token});
  }
  return [table = std::move(table), token = std::move(token)](const http::ServerRequest& head) {
    std::vector<std::string> raw = base::Split(head.RawPath(), "/");
    std::string allow;
    for (const auto& route : table) {
      std::vector<std::string> matches;
      if (!Match(route, raw, &matches)) continue;
      // The path fits but the method does not: note the method for the Allow header and keep
      // looking, since a later row may have the same path. PATCH on /v1/agent/plugins passes its
      // GET and PUT rows and ends as 405 with "GET, PUT".
      if (route.method != head.method) {
        if (allow.find(route.method) == std::string::npos) {
          allow.append(allow.empty() ? "" : ", ").append(route.method);
        }
        continue;
      }
      // Checked only once path and method both fit, so 404 and 405 are answered without regard to
      // the token.
      if (route.needs_token && !http::Server::BearerMatches(head.Header("Authorization"), token)) {
        return http::Route{Unauthorized, 0, {}};
      }
      // The whole path goes first and the placeholders follow in pattern order: for
      // /v1/conversations/c1/items, index 1 holds c1. Handlers that read by index depend on this.
      matches.insert(matches.begin(), head.path);
      return http::Route{route.handler, route.body_limit, std::move(matches)};
    }
    if (!allow.empty()) return Plain(405, "Method Not Allowed\n", allow);
    return Plain(404, "404 page not found\n");
  };
}

std::string AccessLine(const http::AccessLogEntry& e) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // duration_cast cuts off the fraction, so half a millisecond is added first to round: 1.5 ms
  // becomes 2 ms, 1.4 ms becomes 1 ms.
  auto rounded = std::chrono::duration_cast<milliseconds>(e.elapsed + nanoseconds(500000));
  std::string remote = e.remote_addr.find(':') != std::string::npos
                           ? fmt::format("[{}]:{}", e.remote_addr, e.remote_port)
                           : fmt::format("{}:{}", e.remote_addr, e.remote_port);
  return fmt::format("server: {} {} {} {} {}", e.method, e.raw_path, e.status,
                     base::DurationText(rounded), remote);
}

// The variable is read here, once, not for each entry. "off" in any case gives an empty function,
// which must be tested before it is called.
std::function<void(const http::AccessLogEntry&)> AccessLog() {
  const char* setting = std::getenv("VYX_SERVER_ACCESS_LOG");
  if (setting != nullptr && base::ToLowerAscii(setting) == "off") return nullptr;
  return [](const http::AccessLogEntry& e) { base::LogLine(AccessLine(e)); };
}

// The status decides the code: 413 is reported as invalid_request, 500 as server_error.
void BodyError(const http::ServerRequest&, int status, const std::string& error, http::ServerResponse& res) {
  WriteError(res, status, status >= 500 ? "server_error" : "invalid_request", error);
}

void HandleHealth(const http::ServerRequest&, http::ServerResponse& res) {
  WriteJSON(res, 200, base::OrderedJson{{"status", "ok"}});
}

// The handler keeps its own copy of the token. When ProofFor yields nothing, the caller gets a 400
// that names the challenge parameter.
http::Handler ProofHandler(std::string token) {
  return [token = std::move(token)](const http::ServerRequest& req, http::ServerResponse& res) {
    auto proof = base::ProofFor(req, token);
    if (!proof) {
      return WriteError(res, 400, "invalid_request", "challenge must be 32 to 256 hex characters",
                        base::kProofChallengeParam);
    }
    WriteJSON(res, 200, base::OrderedJson{{base::kProofMember, *proof}});
  };
}

std::function<http::Route(const http::ServerRequest&)> Server::Handler() {
  // The routes of the conversations and the agent's settings join this table as they land.
  auto route = [this](void (Server::*handler)(const http::ServerRequest&, http::ServerResponse&)) {
    // Holds a plain pointer to the server, which must therefore outlive the function that Handler
    // returns and every route taken from it.
    return [this, handler](const http::ServerRequest& r, http::ServerResponse& w) { (this->*handler)(r, w); };
  };
  // The first row that fits both path and method wins, so a fixed path must stand before a
  // placeholder that would take it for the same method. GET /v1/responses/compact, for instance,
  // goes to HandleRetrieve with the id "compact", as the compact row is only for POST. token_ is
  // copied when Handler is called; a later change to it would not reach this table.
  return Router(
      {
          {"GET", "/v1/health", HandleHealth},
          {"GET", "/v1/health/proof", ProofHandler(token_), kBodyLimit, /*needs_token=*/false},
          {"POST", "/v1/responses", route(&Server::HandleCreate), kTurnBodyLimit},
          {"POST", "/v1/responses/compact", route(&Server::HandleCompact), kTurnBodyLimit},
          {"GET", "/v1/responses/{id}", route(&Server::HandleRetrieve)},
          {"POST", "/v1/responses/{id}/cancel", route(&Server::HandleCancel)},
          {"GET", "/v1/conversations", route(&Server::HandleListConversations)},
          {"GET", "/v1/conversations/{id}", route(&Server::HandleGetConversation)},
          {"PUT", "/v1/conversations/{id}/policy", route(&Server::HandleSetPolicy)},
          {"DELETE", "/v1/conversations/{id}", route(&Server::HandleArchiveConversation)},
          {"GET", "/v1/conversations/{id}/items", route(&Server::HandleConversationItems)},
          {"GET", "/v1/agent/models", route(&Server::HandleAgentModelsGet)},
          {"PUT", "/v1/agent/models", route(&Server::HandleAgentModelsPut)},
          {"POST", "/v1/agent/models/detect", route(&Server::HandleAgentModelsDetect)},
          {"GET", "/v1/agent/models/resolve", route(&Server::HandleAgentModelsResolve)},
          {"GET", "/v1/agent/plugins", route(&Server::HandleAgentPluginsGet)},
          {"PUT", "/v1/agent/plugins", route(&Server::HandleAgentPluginsPut)},
          {"GET", "/v1/agent/skills", route(&Server::HandleAgentSkillsGet)},
          {"GET", "/v1/agent/skills/{name}", route(&Server::HandleAgentSkillGet)},
          {"PUT", "/v1/agent/skills/{name}", route(&Server::HandleAgentSkillPut)},
          {"DELETE", "/v1/agent/skills/{name}", route(&Server::HandleAgentSkillDelete)},
          {"POST", "/v1/agent/skills/{name}/enabled", route(&Server::HandleAgentSkillEnabled)},
      },
      token_);
}

}  // namespace vyx::server
