#include "vyx-harness/plugin/manager.h"

#include <dirent.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/http_client.h"
#include "vyx-harness/config/file.h"

namespace vyx::plugin {
namespace {

bool ValidToolName(const std::string& name) {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return new RE2("^[a-zA-Z0-9_-]{1,64}$", opts);
  }();
  return RE2::FullMatch(name, *re);
}

}  // namespace

std::string PluginDir() { return base::JoinPath(config::Home(), "plugins"); }

std::vector<config::Plugin> DiscoverPlugins() {
  std::vector<config::Plugin> out;
  const std::string dir = PluginDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.empty() || name[0] == '.' || name == "README.md" || base::HasSuffix(name, ".md") ||
        IsStaleOldName(name)) {
      continue;
    }
    std::string path = base::JoinPath(dir, name);
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !IsExecutableFile(info)) continue;  // folders too
    config::Plugin p;
    p.name = name;
    p.command = {path};
    out.push_back(std::move(p));
  }
  return out;
}

bool IsStaleOldName(std::string_view name) {
  return base::HasSuffix(name, ".old") || name.find(".old.") != std::string_view::npos;
}

bool IsExecutableFile(const struct stat& info) { return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0; }

std::string PluginName(const config::Plugin& entry) {
  if (!entry.name.empty()) return entry.name;
  if (!entry.command.empty() && !entry.command[0].empty()) {
    std::string last = entry.command[0];
    if (size_t s = last.rfind('/'); s != std::string::npos) last = last.substr(s + 1);
    if (size_t s = last.rfind('\\'); s != std::string::npos) last = last.substr(s + 1);
    return last;
  }
  if (!entry.url.empty()) {
    // The host, never the user information in front of it.
    std::string rest = base::http::RedactUrl(entry.url);
    if (base::HasPrefix(rest, "https://")) rest = rest.substr(8);
    if (base::HasPrefix(rest, "http://")) rest = rest.substr(7);
    return rest.substr(0, rest.find_first_of("/:?"));
  }
  return "";
}

std::vector<config::Plugin> ResolveEntries(const config::Settings* settings) {
  std::vector<config::Plugin> out;
  if (!settings) return out;
  std::set<std::string> taken;
  if (settings->plugins) {
    for (const auto& p : *settings->plugins) {
      std::string name = PluginName(p);
      if (name.empty() || !taken.insert(name).second) continue;
      out.push_back(p);
    }
    return out;
  }
  for (auto& p : DiscoverPlugins()) {
    if (taken.insert(p.name).second) out.push_back(std::move(p));
  }
  return out;
}

tools::Result ToResult(const mcp::CallResult& answer) {
  tools::Result r;
  std::vector<std::string> lines;
  for (const auto& c : answer.content) {
    if (c.type == "text") {
      lines.push_back(c.text);
    } else if (c.type == "image") {
      r.images.push_back(tools::Image{c.mime_type.empty() ? "image/png" : c.mime_type, c.data});
    } else {
      lines.push_back("[" + c.type + " 内容省略]");
    }
  }
  r.text = base::Join(lines, "\n");
  if (answer.is_error) {
    if (r.text.empty()) r.text = "error: 插件工具执行失败";
    r.err = r.text;
  }
  return r;
}

mcp::ServerInfo Conn::ServerInfo() const { return cli_ ? cli_->ServerInfo() : mcp::ServerInfo{}; }

base::Result<mcp::CallResult> Conn::CallTool(const base::Context& ctx, const std::string& tool,
                                             std::string_view arguments, bool confined) const {
  if (dead_err_) return base::Err(base::Wrap(*dead_err_, "插件 {} 不可用", name_));
  if (!cli_) return base::Errf("插件 {} 未连接", name_);
  auto [call_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  std::optional<base::OrderedJson> meta;
  if (confined) meta = base::OrderedJson{{kConfinedMeta, true}};
  auto r = cli_->CallTool(call_ctx, tool, arguments, meta);
  cancel();
  return r;
}

std::shared_ptr<Manager> Manager::New() { return std::shared_ptr<Manager>(new Manager()); }

Manager::~Manager() = default;

void Manager::Warn(std::string text) {
  base::MutexLock lock(mu_);
  warnings_.push_back(std::move(text));
}

void Manager::AddConn(std::shared_ptr<const Conn> conn) {
  base::MutexLock lock(mu_);
  conns_.push_back(std::move(conn));
}

void Manager::AddTool(const std::shared_ptr<const Conn>& conn, const mcp::Tool& tool) {
  if (!ValidToolName(tool.name)) {
    Warn(fmt::format("插件 {}: 工具名 {} 不合法（限 [a-zA-Z0-9_-]{{1,64}}），跳过", conn->Name(), base::Quote(tool.name)));
    return;
  }
  if (tools::FindBuiltin(tool.name)) {
    Warn(fmt::format("插件 {}: 工具 {} 与内置工具重名，跳过", conn->Name(), base::Quote(tool.name)));
    return;
  }
  std::string holder;
  {
    base::MutexLock lock(mu_);
    auto it = tools_.find(tool.name);
    if (it == tools_.end()) {
      bool ro = tool.annotations && tool.annotations->read_only_hint;
      tools_.emplace(tool.name, ToolEntry{conn, tool, conn->Name(), ro});
      return;
    }
    holder = it->second.plugin;
  }
  Warn(fmt::format("工具 {} 在多个插件中重复出现，取先连接者（{}）", base::Quote(tool.name), holder));
}

void Manager::Connect(const config::Plugin& entry, const base::Context& load_ctx) {
  const std::string name = PluginName(entry);
  auto conn = std::make_shared<Conn>(name, entry.timeout > 0 ? std::chrono::seconds(entry.timeout)
                                                             : std::chrono::seconds(kDefaultCallTimeout));
  auto [ctx, cancel] = base::WithTimeout(load_ctx, kConnectTimeout);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  // A plugin that keeps the start waiting is named, so that a slow start is explained. Dropping
  // the registration after the handshake waits for a notice already being written.
  auto [slow, slow_cancel] = base::WithTimeout(ctx, kSlowHandshake);
  auto notice = slow.OnDone([slow = slow, ctx = ctx, name] {
    auto err = slow.Err();
    if (ctx.IsDone() || !err || !err->Is(base::ErrorKind::kDeadlineExceeded)) return;
    base::LogLine(fmt::format("插件 {} 启动较慢：{} 秒内未完成握手，继续等待（最长 {} 秒）", base::Quote(name),
                              kSlowHandshake.count(), kConnectTimeout.count()));
  });
  base::Result<std::unique_ptr<mcp::Client>> dialled = base::Errf("");
  if (!entry.command.empty()) {
    conn->mode_ = "stdio";
    conn->where_ = base::Join(entry.command, " ");
    dialled = mcp::DialStdio(ctx, entry.command, {});
  } else if (entry.url.empty()) {
    Warn(fmt::format("插件 {}: command 与 url 均未配置，跳过", base::Quote(name)));
    return;
  } else {
    conn->mode_ = "http";
    conn->where_ = base::http::RedactUrl(entry.url);
    dialled = mcp::DialHTTP(ctx, entry.url, entry.token);
  }
  slow_cancel();
  if (!dialled) {
    conn->dead_err_ = dialled.error();
    Warn(fmt::format("插件 {} 连接失败: {}（该插件工具不可用，其余不受影响）", name, dialled.error().Message()));
    AddConn(conn);
    return;
  }
  conn->cli_ = std::move(*dialled);
  auto listed = conn->cli_->ListTools(ctx);
  if (!listed) {
    conn->dead_err_ = listed.error();
    Warn(fmt::format("插件 {} 枚举工具失败: {}", name, listed.error().Message()));
    AddConn(conn);
    return;
  }
  AddConn(conn);
  for (const auto& tool : *listed) AddTool(conn, tool);
}

void Manager::Load(const config::Settings* settings, const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    if (loaded_) return;
    loaded_ = true;
    tools_.clear();
  }
  std::vector<std::thread> tasks;
  for (const auto& entry : ResolveEntries(settings)) {
    tasks.emplace_back([this, entry, ctx] { Connect(entry, ctx); });
  }
  for (auto& t : tasks) t.join();
}

std::vector<std::string> Manager::Warnings() const {
  base::MutexLock lock(mu_);
  return warnings_;
}

std::vector<std::shared_ptr<const Conn>> Manager::Conns() const {
  base::MutexLock lock(mu_);
  return conns_;
}

std::map<std::string, ToolInfo> Manager::Tools() const {
  base::MutexLock lock(mu_);
  std::map<std::string, ToolInfo> out;
  for (const auto& [name, e] : tools_) out[name] = ToolInfo{e.plugin, e.read_only};
  return out;
}

bool StartsUnconfinedCommands(std::string_view tool) { return tool.starts_with("tavlo_terminal_"); }

std::set<std::string> Manager::RegisterInto(tools::Registry& registry, std::function<bool()> confined) const {
  std::vector<std::pair<std::string, ToolEntry>> entries;
  {
    base::MutexLock lock(mu_);
    entries.assign(tools_.begin(), tools_.end());
  }
  std::set<std::string> blocked;
  for (const auto& [name, e] : entries) {
    if (!e.read_only) blocked.insert(name);
    std::string description = e.def.description + fmt::format("\n\n[vyx 插件 {}]", e.plugin);
    base::Json params;
    if (e.def.input_schema && e.def.input_schema->contains("properties") &&
        !(*e.def.input_schema)["properties"].is_null()) {
      params = *e.def.input_schema;
    } else {
      params = {{"type", "object"}, {"properties", base::Json::object()}};
    }
    std::shared_ptr<const Conn> conn = e.conn;
    std::string tool = name;
    // Refused only for a name a built-in tool holds; the built-in then keeps it.
    (void)registry.RegisterCustom(name, std::move(description), std::move(params),
                                  [conn, tool, confined](const base::Context& ctx, std::string_view arguments)
                                      -> base::Result<tools::Result> {
                                    auto r = conn->CallTool(ctx, tool, arguments, confined && confined());
                                    if (!r) return base::Err(r.error());
                                    return ToResult(*r);
                                  });
    if (confined && StartsUnconfinedCommands(name)) {
      registry.Gate(name, [confined] { return !confined(); },
                    fmt::format("{} runs commands in the desktop's terminal, outside the sandbox: it is not "
                                "available under a workspace policy; run commands with bash instead",
                                name));
    }
  }
  return blocked;
}

void Manager::Close() {
  std::vector<std::shared_ptr<const Conn>> taken;
  {
    base::MutexLock lock(mu_);
    taken.swap(conns_);
    tools_.clear();
  }
  for (const auto& c : taken) {
    // Shutting down: a server that fails to close cleanly has nothing more to tell us.
    if (c->cli_) (void)c->cli_->Close();
  }
}

std::shared_ptr<Manager> Shared(const config::Settings* settings, const base::Context& ctx) {
  static base::Mutex mu;
  static std::shared_ptr<Manager>* shared = new std::shared_ptr<Manager>();
  base::MutexLock lock(mu);
  if (!*shared) {
    *shared = Manager::New();
    (*shared)->Load(settings, ctx);
  }
  return *shared;
}

}  // namespace vyx::plugin
