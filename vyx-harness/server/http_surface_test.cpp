/*
 * Feeds request heads straight to a router built from small route tables and runs the handler it
 * picks, so routing, the token check, the proof route and the access line are tested without a
 * running server. Head builds the request, the router returns a Route, and Answer runs that
 * route's handler on a copy of the head that carries the route's matches. The table's handlers
 * report through a string owned by the test, which shows both which handler ran and which
 * placeholder values it got. The access log test changes a process-wide environment variable and
 * unsets it before it ends.
 */
#include "vyx-harness/server/http_surface.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vyx::server {
namespace {

namespace http = base::http;

// The target stays as sent while `path` holds its decoded form. An empty auth adds no
// Authorization header, which stands for a client that sends no token. The query is not parsed
// here, so a test that needs one fills it in itself.
http::ServerRequest Head(std::string method, std::string target, std::string auth = "Bearer tok") {
  http::ServerRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = http::PercentDecode(r.RawPath());
  if (!auth.empty()) r.headers.emplace_back("Authorization", std::move(auth));
  return r;
}

// What a route answers, run as the server would.
http::ServerResponse Answer(const http::Route& route, const http::ServerRequest& head) {
  http::ServerResponse res;
  http::ServerRequest req = head;
  // Handlers read placeholders from the request, so the route's matches have to be copied over
  // before the handler runs.
  req.matches = route.matches;
  if (route.handler) route.handler(req, res);
  return res;
}

// The handlers keep the pointer, so `seen` must outlive the router built from this table. A call
// for skill a%2Fb leaves "skill-put a/b": the handler's name, then each placeholder after a blank.
std::vector<RouteDef> Table(std::string* seen) {
  auto named = [seen](std::string name) {
    return [seen, name](const http::ServerRequest& req, http::ServerResponse& res) {
      *seen = name;
      for (size_t i = 1; i < req.matches.size(); ++i) *seen += " " + req.matches[i];
      res.body = "ok";
    };
  };
  // Rows without a limit take kBodyLimit from RouteDef. The compact path is routed for POST, so a
  // GET of it falls to the `{id}` row with "compact" as the id.
  return {
      {"POST", "/v1/responses", named("create"), kTurnBodyLimit},
      {"POST", "/v1/responses/compact", named("compact"), kTurnBodyLimit},
      {"GET", "/v1/responses/{id}", named("retrieve")},
      {"PUT", "/v1/agent/skills/{name}", named("skill-put")},
      {"DELETE", "/v1/agent/skills/{name}", named("skill-delete")},
      {"GET", "/v1/health", HandleHealth},
  };
}

TEST(RouterTest, MatchesMethodAndWholePath) {
  std::string seen;
  auto router = Router(Table(&seen), "tok");
  struct Case {
    std::string method, target;
    int status;
    std::string seen;
    size_t limit;
  };
  // Limit 0 is expected wherever the router refuses, as no body is to be read then. An escaped
  // slash stays inside one segment, a real one starts another, and an empty last segment does not
  // fill `{id}`.
  for (const auto& c : std::vector<Case>{
           {"POST", "/v1/responses", 200, "create", kTurnBodyLimit},
           {"POST", "/v1/responses/compact", 200, "compact", kTurnBodyLimit},
           {"GET", "/v1/responses/compact", 200, "retrieve compact", kBodyLimit},
           {"GET", "/v1/responses/resp_1?x=1", 200, "retrieve resp_1", kBodyLimit},
           {"PUT", "/v1/agent/skills/a%2Fb", 200, "skill-put a/b", kBodyLimit},  // one segment
           {"PUT", "/v1/agent/skills/%E4%B8%AD", 200, "skill-put 中", kBodyLimit},
           {"PUT", "/v1/agent/skills/a/b", 404, "", 0},
           {"GET", "/v1/responses/", 404, "", 0},
           {"GET", "/v1/health/", 404, "", 0},
           {"GET", "/v1/agent/cluster", 404, "", 0},
           {"PUT", "/v1/health", 405, "", 0},
           {"GET", "/v1/agent/skills/x", 405, "", 0},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The string is shared by the cases; without this a refused request would still show the
    // handler of the case before.
    seen.clear();
    auto head = Head(c.method, c.target);
    auto route = router(head);
    auto res = Answer(route, head);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(route.body_limit, c.limit);
  }
  auto res = Answer(router(Head("GET", "/v1/agent/skills/x")), Head("GET", "/v1/agent/skills/x"));
  // Two rows share this pattern, and Allow names their methods in table order.
  EXPECT_EQ(http::HeaderValue(res.headers, "Allow"), "PUT, DELETE");
  EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
}

TEST(RouterTest, GuardsEveryRouteButAnswers404And405WithoutAToken) {
  std::string seen;
  auto router = Router(Table(&seen), "tok");
  // In turn: no header, scheme in the wrong case, a blank after the token, two blanks before it, a
  // token cut short and one too long.
  for (std::string auth : {"", "bearer tok", "Bearer tok ", "Bearer  tok", "Bearer to", "Bearer tok2"}) {
    SCOPED_TRACE(auth);
    auto head = Head("GET", "/v1/health", auth);
    auto route = router(head);
    EXPECT_EQ(route.body_limit, 0u);
    auto res = Answer(route, head);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.content_type, "application/json");
    EXPECT_EQ(res.body,
              R"({"error":{"type":"invalid_request","code":null,"message":"missing or invalid bearer token","param":null}})"
              "\n");
    EXPECT_EQ(Answer(router(Head("GET", "/v1/agent/cluster", auth)), head).status, 404);
    EXPECT_EQ(Answer(router(Head("PUT", "/v1/health", auth)), head).status, 405);
  }
  EXPECT_EQ(seen, "");
  auto head = Head("GET", "/v1/health");
  auto res = Answer(router(head), head);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(res.content_type, "application/json");
}

// The proof answers without the token, for the address the request reached, as docs/server.md
// computes it (the digests below are Python's hmac over the documented bytes), and a challenge of
// another shape gets 400.
TEST(RouterTest, TheProofRouteAnswersWithoutTheToken) {
  // The body limit is spelled out because needs_token comes after it in the aggregate.
  auto router = Router({{"GET", "/v1/health/proof", ProofHandler("tok"), kBodyLimit, /*needs_token=*/false}}, "tok");
  struct Case {
    std::string challenge;
    std::string local_addr;
    int status;
    std::string body;  // a part of it
  };
  const std::string bad = R"("param":"challenge")";
  const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The two good rows differ in address alone and expect different proofs. Lengths 31 and 257 lie
  // just outside 32 to 256; the last row has 32 characters, so it fails for its "g".
  for (const auto& c : std::vector<Case>{
           {good, "127.0.0.1", 200,
            R"({"proof":"e8d53eaaac805d22ec85746cfd70b3cab1786218b79354c8a882ba3f422d5d60"})"
            "\n"},
           {good, "::1", 200, R"({"proof":"4653817b40386bc71504a61ac89d914d0ea94c13ca9b8412b5e4d46acb39c7ba"})"},
           {"", "127.0.0.1", 400, bad},
           {std::string(31, 'a'), "127.0.0.1", 400, bad},
           {std::string(257, 'a'), "127.0.0.1", 400, bad},
           {std::string(31, 'a') + "g", "127.0.0.1", 400, bad},
       }) {
    for (std::string auth : {"", "Bearer wrong"}) {
      SCOPED_TRACE(c.challenge + " " + c.local_addr + " " + auth);
      auto head = Head("GET", "/v1/health/proof", auth);
      head.query = {{"challenge", c.challenge}};
      head.local_addr = c.local_addr;
      // The port is part of what the proof covers, so the expected digests hold for 7400.
      head.local_port = 7400;
      auto res = Answer(router(head), head);
      EXPECT_EQ(res.status, c.status);
      EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
    }
  }
}

TEST(AccessLogTest, LineAndSwitch) {
  // The decoded and the escaped path differ, so the expected line proves that the escaped one is
  // printed and %1B stays plain text.
  http::AccessLogEntry e{"GET", "/v1/agent/skills/a/b", "/v1/agent/skills/a%2Fb%1B", "127.0.0.1",
                         5123, 404, std::chrono::microseconds(850400)};
  EXPECT_EQ(AccessLine(e), "server: GET /v1/agent/skills/a%2Fb%1B 404 850ms 127.0.0.1:5123");
  e.remote_addr = "::1";
  // 62345.6 ms is printed as 1m2.346s, so the duration is rounded to milliseconds, not cut. An
  // IPv6 address gets brackets to set it apart from the port.
  e.elapsed = std::chrono::milliseconds(62345) + std::chrono::microseconds(600);
  EXPECT_EQ(AccessLine(e), "server: GET /v1/agent/skills/a%2Fb%1B 404 1m2.346s [::1]:5123");
  // 0.4 ms rounds to nothing and is printed as "0s".
  e.elapsed = std::chrono::microseconds(400);
  EXPECT_EQ(AccessLine(e), "server: GET /v1/agent/skills/a%2Fb%1B 404 0s [::1]:5123");

  struct Case {
    const char* value;
    bool on;
  };
  // The variable is read inside AccessLog(), so each case sets it before the call. Values such as
  // "0", "false" and the empty string leave the log on.
  for (const auto& c : std::vector<Case>{{"off", false}, {"OFF", false}, {"Off", false},
                                         {"0", true}, {"false", true}, {"", true}}) {
    ::setenv("VYX_SERVER_ACCESS_LOG", c.value, 1);
    EXPECT_EQ(static_cast<bool>(AccessLog()), c.on) << c.value;
  }
  ::unsetenv("VYX_SERVER_ACCESS_LOG");
  EXPECT_TRUE(AccessLog());
}

}  // namespace
}  // namespace vyx::server
