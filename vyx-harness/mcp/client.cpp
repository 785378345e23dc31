#include "vyx-harness/mcp/client.h"

#include <fmt/format.h>

#include "base/text.h"
#include "vyx-harness/mcp/http_transport.h"
#include "vyx-harness/mcp/stdio_transport.h"

namespace vyx::mcp {

base::Result<base::Json> Client::CallInto(const base::Context& ctx, const std::string& method,
                                          const std::optional<base::OrderedJson>& params) {
  auto raw = tr_->Call(ctx, method, params);
  if (!raw) return base::Err(raw.error());
  if (!raw->has_value()) {
    return base::Err(base::Wrap(base::Error("unexpected end of JSON input"), "解析 {} 结果", method));
  }
  return std::move(**raw);
}

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, std::shared_ptr<Transport> tr) {
  std::unique_ptr<Client> c(new Client(std::move(tr)));
  base::OrderedJson params = {{"protocolVersion", kProtocolVersion},
                              {"capabilities", base::OrderedJson::object()},
                              {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  // The handshake's error is what the caller needs; a failure to close on top of it adds nothing.
  auto fail = [&](const base::Error& e) {
    (void)c->tr_->Close();
    return base::Err(base::Wrap(e, "initialize 握手失败"));
  };
  auto raw = c->CallInto(ctx, "initialize", params);
  if (!raw) return fail(raw.error());
  auto info = DecodeInitializeResult(*raw);
  if (!info) return fail(base::Wrap(info.error(), "解析 initialize 结果"));
  if (!IsAcceptedProtocolVersion(info->protocol_version)) {
    (void)c->tr_->Close();
    return base::Errf("initialize 握手失败: 服务端协议版本 {} 不受支持", base::Quote(info->protocol_version));
  }
  c->info_ = std::move(*info);
  // A notification has no reply; a transport that failed to send it fails the next call instead.
  (void)c->tr_->Notify(ctx, "notifications/initialized", std::nullopt);
  return c;
}

Client::~Client() = default;

base::Result<std::vector<Tool>> Client::ListTools(const base::Context& ctx) {
  std::vector<Tool> all;
  std::string cursor;
  for (;;) {
    base::OrderedJson params = base::OrderedJson::object();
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
  auto client = Client::Dial(ctx, stdio);
  if (!client) {
    stdio->Kill();
    stdio->WaitReaped(kReapWait);
    return base::Err(client.error());
  }
  return client;
}

base::Result<std::unique_ptr<Client>> DialHTTP(const base::Context& ctx, const std::string& endpoint,
                                               const std::string& token) {
  if (endpoint.empty()) return base::Errf("远程插件 URL 为空");
  return Client::Dial(ctx, std::make_shared<HttpTransport>(endpoint, token));
}

}  // namespace vyx::mcp
