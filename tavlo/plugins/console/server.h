// The tool server: the tool-server protocol (JSON-RPC 2.0, one message per HTTP POST) on "/mcp"
// of a loopback port behind a bearer token, with the browser, terminal and interface tools, the
// route through which a browser view reports page evaluations, and the configuration file
// console-mcp.json of the desktop configuration folder.
//
// Thread safety: a Server is made by New and shared; its route hook and handlers run on the HTTP
// server's threads, several at once. The tool table never changes after New. Browser tools run one
// at a time under the browser lock; terminal and interface tools run beside them. The interface
// state is guarded by its own lock. The token never reaches a log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/mutex.h"
#include "tavlo/plugins/console/console.h"

namespace tavlo::console {

inline constexpr int kDefaultPort = 7450;
inline constexpr char kConfigFile[] = "console-mcp.json";
inline constexpr size_t kMaxMessageBytes = size_t(8) << 20;
inline constexpr size_t kMaxReportBytes = size_t(32) << 20;

// console-mcp.json: {"port", "token", "confined_token"}. The desktop makes both tokens afresh for
// each of its runs: "token" is the harness's own; a call with "confined_token" comes from a
// conversation whose commands are confined and is refused what Tool::confined_refusal names.
struct Config {
  int port = kDefaultPort;
  std::string token;
  std::string confined_token;
};

// Reads folder/console-mcp.json over the defaults (a file that cannot be read or parsed leaves
// them, empty tokens included; a member of the wrong type is skipped). Never fails.
Config LoadConfig(const std::string& folder);
// The port of folder's console-mcp.json with fresh tokens: what one run of the desktop serves.
Config ConfigForThisRun(const std::string& folder);
// Creates the folder (0755) when missing and replaces the file atomically (mode 0600): "port",
// "token" and "confined_token" in that order, two-space indentation, a final newline.
base::Status SaveConfig(const std::string& folder, const Config& config);
// Starts `http` on 127.0.0.1:port, else on a port the system picks; the configuration in force
// holds the port actually bound. Fails only when neither can be had.
base::Result<Config> Listen(base::http::Server& http, Config config);
// "http://127.0.0.1:PORT/mcp".
std::string Endpoint(int port);
// Where the server at an endpoint proves that it holds the token (base::ProvePeer): the endpoint
// followed by "/proof".
std::string ProofUrl(const std::string& endpoint);

// One item of a tool result. A text item always carries "text" (empty included).
struct Content {
  std::string type;  // "text" or "image"
  std::string text;
  std::string mime_type;
  std::string data;  // base64
};
struct ToolResult {
  std::vector<Content> content;
  bool is_error = false;
};
ToolResult TextResult(std::string text, bool is_error = false);
ToolResult ImageResult(std::string_view png);

class Server;
using ToolHandler = std::function<ToolResult(Server& server, std::string_view arguments)>;

struct Tool {
  std::string name;
  std::string description;
  std::optional<base::Json> schema;  // absent: {"type": "object", "properties": {}}
  bool read_only = false;
  ToolHandler handler;
  // For a confined call (one with the confined token, or marked kConfinedMeta): why it must not
  // run, or nullopt. A call is refused that would
  // start or drive commands in the desktop's terminals, or show the user's files, outside any
  // sandbox of the caller. Absent: every call runs. Called on the request's thread.
  std::function<std::optional<std::string>(std::string_view arguments)> confined_refusal = nullptr;
};

// The member of a tools/call's "_meta" through which the harness tells the wrapper that the call
// comes from a conversation whose commands are confined: the wrapper then sends it with the
// confined token. The server refuses a call so marked too, but its absence proves nothing: the
// token decides.
inline constexpr char kConfinedMeta[] = "vyx/confined";
// Whether a "_meta" value carries kConfinedMeta as true.
bool MarkedConfined(const base::Json& meta);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Makes the report key and registers the 18 browser, 5 terminal and 2 interface tools. A
  // request with confined_token (when not empty) is a confined caller's.
  static std::shared_ptr<Server> New(Deps deps, std::string token, std::string confined_token = "");

  // The route hook to serve: POST "/mcp" (either token), GET "/mcp/proof" (no token: the proof
  // of the token, see ProofUrl) and POST "/tavlo-eval-report" (the token or the report key), every
  // check made from the request's head before any body is read; other paths 404.
  base::http::Router Router();

  void SetUIState(std::string state);
  std::string UIState() const;
  const std::string& ReportSecret() const { return report_secret_; }
  const Deps& deps() const { return deps_; }
  const std::vector<Tool>& tools() const { return tools_; }

  // One protocol message (the body of a POST on "/mcp"): the answer line, empty for a
  // notification; nullopt when the body is not one readable message (HTTP 400 "bad json"). A
  // tools/call of a confined caller, or marked kConfinedMeta, is refused with an error result
  // where the tool's confined_refusal says so.
  std::optional<std::string> HandleMessage(std::string_view body, bool confined_caller = false);

  // The browser-tool lock, held by every browser tool for its whole run.
  base::Mutex& browser_lock() { return bmu_; }

 private:
  Server(Deps deps, std::string token, std::string confined_token);
  void Register(Tool tool);
  void RegisterBrowserTools();
  void RegisterTerminalTools();
  void RegisterUITools();
  base::OrderedJson CallTool(std::string_view params, bool confined_caller, std::optional<base::OrderedJson>& error);
  void ServeReport(const base::http::ServerRequest& req, base::http::ServerResponse& res);
  // GET /mcp/proof?challenge=HEX: 200 {"proof": HEX} (base::ProofFor with the token: for the
  // address and port the request reached), 400 for a challenge of another shape.
  base::http::Route ProofRoute() const;

  const Deps deps_;
  const std::string token_;
  const std::string confined_token_;
  const std::string report_secret_;
  std::vector<Tool> tools_;
  std::map<std::string, size_t, std::less<>> by_name_;
  base::Mutex bmu_;
  mutable base::Mutex ui_mu_;
  std::string ui_state_ VYX_GUARDED_BY(ui_mu_);
};

// Connects the tool server to the harness: the plugin wrapper "tavlo-console" in plugins_folder
// (command [program, "console-shim", endpoint]), then the same entry in the settings file's plugin
// list, when it has one. Neither carries a token: the shim reads the tokens of the desktop's run
// from console-mcp.json.
base::Status Install(const std::string& program, const std::string& plugins_folder,
                     const std::string& settings_path, const std::string& endpoint);

}  // namespace tavlo::console
