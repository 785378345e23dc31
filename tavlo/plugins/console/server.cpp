/*
 * Answers JSON-RPC messages over loopback HTTP. Each request head goes through the hook that
 * Router returns, which settles path, method and, except for the proof, the token or key before a
 * handler reads the body; a message then passes through HandleMessage and, for tools/call,
 * CallTool to a handler in the tool table. New fills that table before it hands out the server and
 * requests only read it, so it needs no lock, while the interface state has its own. Listen has to
 * run before SaveConfig for the file to name the port actually bound.
 */
#include "tavlo/plugins/console/server.h"

#include <charconv>
#include <exception>
#include <filesystem>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/peer_proof.h"
#include "base/text.h"
#include "tavlo/internal/atomicfile/atomicfile.h"

namespace tavlo::console {

namespace {

// Oldest first: ChooseVersion falls back to the last entry by its index, so a version appended
// here needs that index moved too.
constexpr const char* kVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

void PlainError(base::http::ServerResponse& res, int status, std::string_view message) {
  res.status = status;
  res.body = std::string(message) + "\n";
}

// A route that answers without reading the body. The lambda copies its values because it runs
// after this function has returned.
base::http::Route Answer(int status, std::string message, bool challenge = false) {
  base::http::Route r;
  r.handler = [status, message, challenge](const base::http::ServerRequest&, base::http::ServerResponse& res) {
    if (challenge) res.headers.emplace_back("WWW-Authenticate", "Bearer");
    PlainError(res, status, message);
  };
  return r;
}

// The body read as it streams in, cut at limit: the rest is never read, so a longer message fails
// to parse.
base::Result<std::string> ReadBody(const base::http::ServerRequest& req, size_t limit) {
  std::string body;
  if (!req.body_reader) return body;
  while (body.size() < limit) {
    auto piece = req.body_reader->Next();
    if (!piece) return base::Err(piece.error());
    // An empty piece marks the end of the stream.
    if (piece->empty()) break;
    // Takes only what still fits: with 3 bytes left below the limit, a piece of 5 adds 3 and the
    // loop ends.
    body.append(*piece, 0, std::min(piece->size(), limit - body.size()));
  }
  return body;
}

base::OrderedJson ErrorBody(int code, std::string message) {
  base::OrderedJson e;
  e["code"] = code;
  e["message"] = std::move(message);
  return e;
}

// Callers pass either a result or an error, the other as nullopt, so that the line carries exactly
// one of them.
std::string OutLine(int64_t id, std::optional<base::OrderedJson> result, std::optional<base::OrderedJson> error) {
  base::OrderedJson out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  if (result) out["result"] = std::move(*result);
  if (error) out["error"] = std::move(*error);
  return base::WriteJson(out, {.trailing_newline = true});
}

base::OrderedJson ContentJson(const Content& c) {
  base::OrderedJson o;
  o["type"] = c.type;
  // An empty text item keeps its "text" member, while an image item, whose text is empty, gets
  // none.
  if (!c.text.empty() || c.type == "text") o["text"] = c.text;
  if (!c.mime_type.empty()) o["mimeType"] = c.mime_type;
  if (!c.data.empty()) o["data"] = c.data;
  return o;
}

base::OrderedJson ResultJson(const ToolResult& r) {
  base::OrderedJson items = base::OrderedJson::array();
  for (const Content& c : r.content) items.push_back(ContentJson(c));
  base::OrderedJson o;
  o["content"] = std::move(items);
  o["isError"] = r.is_error;
  return o;
}

// Echoes the client's version when it is listed. Missing, unreadable or unlisted ones are no
// error: "1999" is answered with "2025-06-18".
std::string ChooseVersion(const std::optional<std::string_view>& params) {
  if (params) {
    auto p = base::ParseJson(*params);
    if (p && p->is_object()) {
      auto it = p->find("protocolVersion");
      if (it != p->end() && it->is_string()) {
        for (const char* v : kVersions) {
          if (*it == v) return v;
        }
      }
    }
  }
  return kVersions[2];
}

}  // namespace

bool MarkedConfined(const base::Json& meta) {
  if (!meta.is_object()) return false;
  auto it = meta.find(kConfinedMeta);
  // Only the JSON value true counts; the string "yes" leaves the call unmarked.
  return it != meta.end() && *it == true;
}

ToolResult TextResult(std::string text, bool is_error) {
  Content c;
  c.type = "text";
  c.text = std::move(text);
  return {{std::move(c)}, is_error};
}

ToolResult ImageResult(std::string_view png) {
  Content c;
  c.type = "image";
  c.mime_type = "image/png";
  c.data = base::Base64Encode(png);
  return {{std::move(c)}, false};
}

// Every failed step falls through to the defaults, and each member is judged by itself, so one of
// the wrong type does not cost the others.
Config LoadConfig(const std::string& folder) {
  Config c;
  auto bytes = base::ReadFile((std::filesystem::path(folder) / kConfigFile).string());
  if (bytes) {
    auto doc = base::ParseJson(*bytes);
    if (doc && doc->is_object()) {
      auto port = doc->find("port");
      if (port != doc->end() && port->is_number_integer()) {
        int64_t v = port->get<int64_t>();
        // Checked before narrowing to int; a number outside the range leaves the default port.
        if (v >= INT32_MIN && v <= INT32_MAX) c.port = int(v);
      }
      for (auto [key, member] : {std::pair{"token", &c.token}, std::pair{"confined_token", &c.confined_token}}) {
        auto token = doc->find(key);
        if (token != doc->end() && token->is_string()) *member = token->get<std::string>();
      }
    }
  }
  return c;
}

// Nothing is written here: the new tokens reach console-mcp.json only through SaveConfig. Each is
// 24 random bytes, so 48 hex digits.
Config ConfigForThisRun(const std::string& folder) {
  // Fresh tokens: one that left in an earlier run (or was never its own) opens nothing now.
  return Config{LoadConfig(folder).port, base::RandomHex(24), base::RandomHex(24)};
}

base::Status SaveConfig(const std::string& folder, const Config& config) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Errf("mkdir {}: {}", folder, ec.message());
  // Set explicitly because create_directories leaves the mode of an existing folder alone and the
  // umask narrows that of a new one. A failure here does not stop the save.
  std::filesystem::permissions(folder, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec);
  base::OrderedJson o;
  o["port"] = config.port;
  o["token"] = config.token;
  o["confined_token"] = config.confined_token;
  return atomicfile::Write((std::filesystem::path(folder) / kConfigFile).string(),
                           base::WriteJson(o, {.indent = 2, .trailing_newline = true}));
}

// Port 0 asks the system for a free port. When both attempts fail, the error returned is that of
// the second.
base::Result<Config> Listen(base::http::Server& http, Config config) {
  auto port = http.Start("127.0.0.1", config.port);
  if (!port) port = http.Start("127.0.0.1", 0);
  if (!port) return base::Err(port.error());
  // The bound port replaces the wanted one, so that Endpoint and SaveConfig see where the server
  // really listens.
  config.port = *port;
  return config;
}

// The path here and the one in ProofUrl must match those that Router compares.
std::string Endpoint(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

std::string ProofUrl(const std::string& endpoint) { return endpoint + "/proof"; }

// Plain new, since make_shared cannot reach the private constructor. The shared_ptr has to exist
// before Router is called, which takes a weak reference from it.
std::shared_ptr<Server> Server::New(Deps deps, std::string token, std::string confined_token) {
  std::shared_ptr<Server> s(new Server(std::move(deps), std::move(token), std::move(confined_token)));
  s->RegisterBrowserTools();
  s->RegisterTerminalTools();
  s->RegisterUITools();
  return s;
}

Server::Server(Deps deps, std::string token, std::string confined_token)
    : deps_(std::move(deps)),
      token_(std::move(token)),
      confined_token_(std::move(confined_token)),
      report_secret_(base::RandomHex(24)) {}

void Server::Register(Tool tool) {
  // The index is taken before push_back, when the size is the new tool's position and its name has
  // not been moved away. Indexes stay valid when the vector grows; pointers would not.
  by_name_.emplace(tool.name, tools_.size());
  tools_.push_back(std::move(tool));
}

void Server::SetUIState(std::string state) {
  base::MutexLock lock(ui_mu_);
  ui_state_ = std::move(state);
}

std::string Server::UIState() const {
  base::MutexLock lock(ui_mu_);
  return ui_state_;
}

base::http::Router Server::Router() {
  // The hook holds the server weakly and answers 404 once it is gone. The message and report
  // handlers hold it strongly, so it lives until their request is done.
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak](const base::http::ServerRequest& head) -> base::http::Route {
    auto self = weak.lock();
    bool mcp = head.path == "/mcp";
    bool proof = head.path == "/mcp/proof";
    if (!self || (!mcp && !proof && head.path != "/tavlo-eval-report")) return Answer(404, "404 page not found");
    // The method is judged before the token, so a GET on "/mcp" gets 405 with or without one.
    if (head.method != (proof ? "GET" : "POST")) return Answer(405, "method not allowed");
    if (proof) return self->ProofRoute();
    const std::string authorization = head.Header("Authorization");
    bool bearer = base::http::Server::BearerMatches(authorization, self->token_);
    if (mcp) {
      // Who calls decides: the confined token is a confined caller's, whatever the call says.
      bool confined = !bearer && base::http::Server::BearerMatches(authorization, self->confined_token_);
      if (!bearer && !confined) return Answer(401, "unauthorized", /*challenge=*/true);
      return {.handler = [self, confined](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
                auto body = ReadBody(req, kMaxMessageBytes);
                if (!body) return PlainError(res, 400, "read error");
                std::optional<std::string> out = self->HandleMessage(*body, confined);
                // nullopt becomes a 400, whereas the empty string of a notification goes out as a
                // 200 with an empty body.
                if (!out) return PlainError(res, 400, "bad json");
                res.SetJson(std::move(*out));
              },
              .body_limit = 0,
              .matches = {},
              .stream_body = true};
    }
    // A report key compared like a token: same lengths, then every byte.
    std::string t = head.Query("t");
    // An absent or empty "t" is refused before the comparison. The prefix gives the key the form
    // that BearerMatches expects.
    bool keyed = !t.empty() && base::http::Server::BearerMatches("Bearer " + t, self->report_secret_);
    if (!bearer && !keyed) return Answer(401, "unauthorized");
    return {.handler = [self](const base::http::ServerRequest& req,
                              base::http::ServerResponse& res) { self->ServeReport(req, res); },
            .body_limit = 0,
            .matches = {},
            .stream_body = true};
  };
}

base::http::Route Server::ProofRoute() const {
  base::http::Route r;
  // Copies the token, so this handler does not depend on the server's lifetime.
  r.handler = [token = token_](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
    auto proof = base::ProofFor(req, token);
    if (!proof) return PlainError(res, 400, "bad challenge");
    res.SetJson(base::WriteJson(base::OrderedJson{{base::kProofMember, *proof}}));
  };
  return r;
}

// The body is the evaluation's cookie in decimal, a newline, then the result text. Without a
// newline the whole body is the cookie: "7" reports 7 with an empty text.
void Server::ServeReport(const base::http::ServerRequest& req, base::http::ServerResponse& res) {
  auto read = ReadBody(req, kMaxReportBytes);
  if (!read) return PlainError(res, 400, "read error");
  std::string_view body = *read;
  size_t nl = body.find('\n');
  std::string_view head = body.substr(0, nl);
  std::string text = nl == std::string_view::npos ? std::string() : std::string(body.substr(nl + 1));
  uint64_t cookie = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), cookie);
  // The whole first line must be a number that fits 64 bits; "42x" or an overflowing number is
  // dropped, and the answer is still 204.
  if (ec == std::errc() && end == head.data() + head.size() && !head.empty() && deps_.complete_eval) {
    deps_.complete_eval(cookie, text);
  }
  res.status = 204;
}

std::optional<std::string> Server::HandleMessage(std::string_view body, bool confined_caller) {
  auto members = base::RawJsonMembers(body, "rpcIn");
  if (!members) return std::nullopt;
  std::optional<std::string_view> id_raw, method_raw, params;
  // When a member occurs twice, the last one counts.
  for (const base::RawMember& m : *members) {
    if (m.key == "id") id_raw = m.raw;
    if (m.key == "method") method_raw = m.raw;
    if (m.key == "params") params = m.raw;
  }
  std::string method;
  if (method_raw) {
    auto v = base::ParseJson(*method_raw);
    if (!v || !(v->is_string() || v->is_null())) return std::nullopt;
    if (v->is_string()) method = v->get<std::string>();
  }
  if (params && base::TrimSpace(*params) == "null") params.reset();
  // A message without an id is a notification, and nothing is run for it, a tools/call included.
  if (!id_raw) return std::string();
  auto idv = base::ParseJson(*id_raw);
  if (!idv) return std::nullopt;
  if (idv->is_null()) return std::string();
  // Only integers that fit int64_t pass: "1", 1.5 and anything above INT64_MAX make the message
  // unreadable.
  if (!idv->is_number_integer() || (idv->is_number_unsigned() && idv->get<uint64_t>() > uint64_t(INT64_MAX))) {
    return std::nullopt;
  }
  int64_t id = idv->get<int64_t>();

  if (method == "initialize") {
    base::OrderedJson r;
    r["capabilities"] = base::OrderedJson{{"tools", base::OrderedJson::object()}};
    r["protocolVersion"] = ChooseVersion(params);
    r["serverInfo"] = base::OrderedJson{{"name", "tavlo-console"}, {"version", deps_.version}};
    return OutLine(id, std::move(r), std::nullopt);
  }
  if (method == "ping") return OutLine(id, base::OrderedJson::object(), std::nullopt);
  if (method == "tools/list") {
    base::OrderedJson list = base::OrderedJson::array();
    for (const Tool& t : tools_) {
      base::OrderedJson e;
      e["annotations"] = base::OrderedJson{{"readOnlyHint", t.read_only}};
      e["description"] = t.description;
      e["inputSchema"] = t.schema ? base::OrderedJson(*t.schema)
                                  : base::OrderedJson{{"properties", base::OrderedJson::object()}, {"type", "object"}};
      e["name"] = t.name;
      list.push_back(std::move(e));
    }
    return OutLine(id, base::OrderedJson{{"tools", std::move(list)}}, std::nullopt);
  }
  if (method == "tools/call") {
    std::optional<base::OrderedJson> error;
    // Absent params become an empty text, which does not parse, so the call ends as error -32602.
    base::OrderedJson result = CallTool(params.value_or(std::string_view()), confined_caller, error);
    if (error) return OutLine(id, std::nullopt, std::move(error));
    return OutLine(id, std::move(result), std::nullopt);
  }
  return OutLine(id, std::nullopt, ErrorBody(-32601, "未知方法: " + method));
}

// Two kinds of failure: unreadable params set `error`, a JSON-RPC error, while an unknown tool, a
// refusal or a fault in a tool comes back as a normal result with isError true.
base::OrderedJson Server::CallTool(std::string_view params, bool confined_caller,
                                   std::optional<base::OrderedJson>& error) {
  std::string name;
  std::string_view arguments;
  bool confined = confined_caller;
  auto members = base::RawJsonMembers(params, "tools/call params");
  if (members) {
    for (const base::RawMember& m : *members) {
      if (m.key == "arguments") arguments = base::TrimSpace(m.raw) == "null" ? std::string_view() : m.raw;
      // The mark can only add confinement, never lift that of the token. A "_meta" that does not
      // parse counts as unmarked.
      if (m.key == "_meta") confined = confined || MarkedConfined(base::ParseJson(m.raw).value_or(base::Json()));
      if (m.key != "name") continue;
      auto v = base::ParseJson(m.raw);
      if (v && v->is_string()) {
        name = v->get<std::string>();
      } else if (v && !v->is_null()) {
        // This replaces the list being iterated, so the loop must be left at once.
        members = base::Errf("cannot unmarshal {} into name of type string", base::JsonKind(*v));
        break;
      }
    }
  }
  if (!members) {
    error = ErrorBody(-32602, "params 解析失败: " + members.error().Message());
    return {};
  }
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    std::vector<std::string> names;
    for (const Tool& t : tools_) names.push_back(t.name);
    return ResultJson(TextResult("未知工具: " + name + "(可用: " + base::Join(names, ", ") + ")", true));
  }
  const Tool& tool = tools_[it->second];
  if (confined && tool.confined_refusal) {
    // Asked before the handler, so a refused call has no effect.
    if (std::optional<std::string> refusal = tool.confined_refusal(arguments)) {
      return ResultJson(TextResult(std::move(*refusal), true));
    }
  }
  ToolResult r;
  // An exception ends as an error result of this one call and does not reach the HTTP server's
  // thread.
  try {
    r = tool.handler(*this, arguments);
  } catch (const std::exception& e) {
    r = TextResult(std::string("工具内部错误: ") + e.what(), true);
  } catch (...) {
    r = TextResult("工具内部错误: unknown fault", true);
  }
  return ResultJson(r);
}

}  // namespace tavlo::console
