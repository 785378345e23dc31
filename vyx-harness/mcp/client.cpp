/*
 * Runs the client side of an MCP connection over a Transport: handshake, tool listing, tool calls
 * and closing. Requests go through CallInto to Send, which renews the session and repeats the
 * request once when the server no longer knows the session. Handshake calls the transport
 * directly, since Renew runs it under renew_mu_. Dial hands out a client only after a successful
 * handshake, so info_ is filled before a caller can use it.
 */
#include "vyx-harness/mcp/client.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "vyx-harness/mcp/http_transport.h"
#include "vyx-harness/mcp/stdio_transport.h"

namespace vyx::mcp {

base::Result<std::optional<base::Json>> Client::Send(const base::Context& ctx, const std::string& method,
                                                     const std::optional<base::OrderedJson>& params) {
  {
    base::MutexLock lock(renew_mu_);
    // The flag is still set if an earlier renewal failed after the old session was forgotten, so a
    // handshake must succeed before this request goes out. Renew tests the flag first and then
    // never looks at the empty id.
    if (renew_pending_) VYX_RETURN_IF_ERROR(Renew(ctx, ""));
  }
  auto raw = tr_->Call(ctx, method, params);
  const SessionExpired* expired = raw ? nullptr : raw.error().As<SessionExpired>();
  // Only an expired session leads to a second attempt; any other error is returned at once, so a
  // tool call is not repeated after it.
  if (expired == nullptr || method == "initialize") return raw;
  {
    base::MutexLock lock(renew_mu_);
    // The id comes from the failed call and not from the transport's present state, which lets
    // Renew notice that the session was already replaced. It lives inside raw, which must outlast
    // this line.
    VYX_RETURN_IF_ERROR(Renew(ctx, expired->session_id));
  }
  // Returned whatever it is, a second expiry included, so one Send makes at most two attempts at
  // the request. The lock is released by now, and requests do not wait for one another.
  return tr_->Call(ctx, method, params);
}

// The caller holds renew_mu_. If two calls fail on session A, the first forgets A and shakes hands
// again; the second then gets the lock, finds A no longer current and returns Ok without another
// handshake.
base::Status Client::Renew(const base::Context& ctx, const std::string& expired) {
  // Another call renewed it meanwhile: its session serves this one too.
  if (!renew_pending_ && !tr_->ForgetSession(expired)) return base::Ok();
  base::LogLine(fmt::format("工具服务器 {} 已不认识本会话（重启过？），重新建立会话", base::Quote(info_.server_info.name)));
  // Set before the handshake and cleared only after it succeeds, so the error return below leaves
  // the work to the next Send.
  renew_pending_ = true;
  // The new server details are dropped; info_ keeps what Dial stored.
  auto info = Handshake(ctx);
  if (!info) return base::Err(base::Wrap(info.error(), "重新建立会话失败"));
  renew_pending_ = false;
  return base::Ok();
}

namespace {

// The result of an answer; an answer without one fails.
base::Result<base::Json> ResultOf(const std::string& method, base::Result<std::optional<base::Json>> raw) {
  if (!raw) return base::Err(raw.error());
  if (!raw->has_value()) {
    return base::Err(base::Wrap(base::Error("unexpected end of JSON input"), "解析 {} 结果", method));
  }
  return std::move(**raw);
}

}  // namespace

base::Result<base::Json> Client::CallInto(const base::Context& ctx, const std::string& method,
                                          const std::optional<base::OrderedJson>& params) {
  return ResultOf(method, Send(ctx, method, params));
}

base::Result<InitializeResult> Client::Handshake(const base::Context& ctx) {
  base::OrderedJson params = {{"protocolVersion", kProtocolVersion},
                              {"capabilities", base::OrderedJson::object()},
                              {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  // Sent as it is: a renewal runs it while it holds the lock that Send takes.
  auto raw = ResultOf("initialize", tr_->Call(ctx, "initialize", params));
  if (!raw) return base::Err(raw.error());
  auto info = DecodeInitializeResult(*raw);
  if (!info) return base::Err(base::Wrap(info.error(), "解析 initialize 结果"));
  // The server may answer with another version than the one offered, as long as it is an accepted
  // one. The check comes before the notification, so a refused server is never told that the
  // client is initialized.
  if (!IsAcceptedProtocolVersion(info->protocol_version)) {
    return base::Errf("服务端协议版本 {} 不受支持", base::Quote(info->protocol_version));
  }
  // A notification has no reply; a transport that failed to send it fails the next call instead.
  (void)tr_->Notify(ctx, "notifications/initialized", std::nullopt);
  return info;
}

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, std::shared_ptr<Transport> tr) {
  std::unique_ptr<Client> c(new Client(std::move(tr)));
  auto info = c->Handshake(ctx);
  if (!info) {
    // The handshake's error is what the caller needs; a failure to close on top of it adds nothing.
    (void)c->tr_->Close();
    return base::Err(base::Wrap(info.error(), "initialize 握手失败"));
  }
  c->info_ = std::move(*info);
  return c;
}

Client::~Client() = default;

base::Result<std::vector<Tool>> Client::ListTools(const base::Context& ctx) {
  std::vector<Tool> all;
  std::string cursor;
  for (;;) {
    base::OrderedJson params = base::OrderedJson::object();
    // The first request carries an empty object; later ones carry the cursor of the page before.
    // An error on any page discards the tools gathered so far.
    if (!cursor.empty()) params["cursor"] = cursor;
    auto raw = CallInto(ctx, "tools/list", params);
    if (!raw) return base::Err(raw.error());
    auto page = DecodeListToolsResult(*raw);
    if (!page) return base::Err(base::Wrap(page.error(), "解析 tools/list 结果"));
    for (auto& t : page->tools) all.push_back(std::move(t));
    if (page->next_cursor.empty()) return all;
    cursor = std::move(page->next_cursor);
  }
}

base::Result<CallResult> Client::CallTool(const base::Context& ctx, const std::string& name,
                                          std::string_view arguments, const std::optional<base::OrderedJson>& meta) {
  base::OrderedJson params = {{"name", name}};
  // Empty text leaves the "arguments" key out altogether. Text that does not parse fails here,
  // before anything is sent.
  if (!arguments.empty()) {
    auto args = base::ParseOrderedJson(arguments);
    if (!args) return base::Err(base::Wrap(args.error(), "encode tools/call arguments"));
    params["arguments"] = std::move(*args);
  }
  if (meta) params["_meta"] = *meta;
  auto raw = CallInto(ctx, "tools/call", params);
  if (!raw) return base::Err(raw.error());
  auto result = DecodeCallResult(*raw);
  if (!result) return base::Err(base::Wrap(result.error(), "解析 tools/call 结果"));
  return result;
}

base::Status Client::Close() { return tr_->Close(); }

base::Result<std::unique_ptr<Client>> DialStdio(const base::Context& ctx, const std::vector<std::string>& command,
                                                const std::vector<std::string>& extra) {
  if (command.empty() || command[0].empty()) return base::Errf("stdio 插件命令为空");
  auto tr = StdioTransport::Start(command, extra);
  if (!tr) return base::Err(tr.error());
  std::shared_ptr<StdioTransport> stdio = std::move(*tr);
  // Passes a copy of the pointer, because the process must still be reachable after Dial has
  // failed and destroyed its client.
  auto client = Client::Dial(ctx, stdio);
  if (!client) {
    // Dial has already closed the transport at this point; the kill comes before the wait so that
    // the wait, limited by kReapWait, is for a process told to end.
    stdio->Kill();
    stdio->WaitReaped(kReapWait);
    return base::Err(client.error());
  }
  return client;
}

base::Result<std::unique_ptr<Client>> DialHTTP(const base::Context& ctx, const std::string& endpoint,
                                               const std::string& token) {
  if (endpoint.empty()) return base::Errf("远程插件 URL 为空");
  // No second reference is kept: there is no child process to end, and the Close inside Dial is
  // the clean-up on failure.
  return Client::Dial(ctx, std::make_shared<HttpTransport>(endpoint, token));
}

}  // namespace vyx::mcp
