/*
 * Finds the plugins to use, connects to them over a child process or HTTP, and offers their tools
 * to a registry. Shared holds one Manager, whose first Load dials the entries in parallel; each
 * Connect stores a Conn and its tools. The handlers that RegisterInto registers keep their Conn
 * and go through Conn::CallTool, which redials a dead server first. A failed Conn stays listed
 * with its error and a growing wait, and later Load calls retry it in the background. Manager::mu_
 * guards the lists and Conn::mu_ the client and failure state; where they nest, Manager::mu_ comes
 * first.
 */
#include "vyx-harness/plugin/manager.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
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

// Accepts 1 to 64 characters, so an empty name and one of 65 both fail. The pattern is built once,
// which C++ makes safe for the parallel Connect threads, and is never deleted, so a detached
// redial thread can still use it while the process exits.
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

// Each file found becomes an entry whose command is its path alone, without arguments. A folder
// that cannot be opened gives an empty list, not an error.
std::vector<config::Plugin> DiscoverPlugins() {
  std::vector<config::Plugin> out;
  const std::string dir = PluginDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the list the same on each start.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // The leading dot also covers the "." and ".." entries that readdir returns.
    if (name.empty() || name[0] == '.' || name == "README.md" || base::HasSuffix(name, ".md") ||
        IsStaleOldName(name)) {
      continue;
    }
    std::string path = base::JoinPath(dir, name);
    struct stat info;
    // lstat does not follow links, so a symbolic link is not a regular file here and is skipped,
    // even when it points to an executable.
    if (::lstat(path.c_str(), &info) != 0 || !IsExecutableFile(info)) continue;  // folders too
    config::Plugin p;
    p.name = name;
    p.command = {path};
    out.push_back(std::move(p));
  }
  return out;
}

// Matches "tool.old" and "tool.old.2" but not "tool.older", since the second test needs a dot
// after "old".
bool IsStaleOldName(std::string_view name) {
  return base::HasSuffix(name, ".old") || name.find(".old.") != std::string_view::npos;
}

// One execute bit of owner, group or others is enough: 0744 & 0111 leaves 0100 and passes, 0644 &
// 0111 leaves 0 and fails. Whether this process may run the file is not tested.
bool IsExecutableFile(const struct stat& info) { return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0; }

// Takes the configured name, then the last path segment of the command, then the host of the URL.
// The result is the key by which ResolveEntries finds duplicates and Reconnect finds warnings. It
// is empty when nothing can be derived, also for a command that ends in a slash.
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
    // Cuts at the port, path or query: "host:8080/mcp" gives "host". Two entries on one host
    // therefore share a name unless they are given their own.
    return rest.substr(0, rest.find_first_of("/:?"));
  }
  return "";
}

// A plugins list in the settings replaces discovery entirely, even when it is empty. Null settings
// give no plugins at all, without looking in the folder.
std::vector<config::Plugin> ResolveEntries(const config::Settings* settings) {
  std::vector<config::Plugin> out;
  if (!settings) return out;
  std::set<std::string> taken;
  if (settings->plugins) {
    for (const auto& p : *settings->plugins) {
      std::string name = PluginName(p);
      // Entries without a name are dropped, and of several with one name the first wins.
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

// Text blocks are joined with line breaks and images are collected apart. A block of another type
// leaves a short note with its type, so the reader can tell that something was left out.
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
    // An error answer may carry no text, for instance only an image; the default text keeps err
    // from being empty.
    if (r.text.empty()) r.text = "error: 插件工具执行失败";
    r.err = r.text;
  }
  return r;
}

// Returns a copy made under the lock, so the caller can read it while another thread redials.
std::optional<base::Error> Conn::DeadErr() const {
  base::MutexLock lock(mu_);
  return dead_err_;
}

mcp::ServerInfo Conn::ServerInfo() const {
  base::MutexLock lock(mu_);
  return cli_ ? cli_->ServerInfo() : mcp::ServerInfo{};
}

// A plugin's timeout can lengthen the time to connect but never shorten it: a zero or negative
// value counts as 0, and kConnectTimeout wins.
std::chrono::seconds Conn::ConnectLimit() const {
  return std::max<std::chrono::seconds>(kConnectTimeout, std::chrono::seconds(std::max<int64_t>(entry_.timeout, 0)));
}

// Connects and lists the tools under one shared time limit. It changes no member and does not take
// mu_; the caller stores the client or calls Failed.
base::Result<std::pair<std::shared_ptr<mcp::Client>, std::vector<mcp::Tool>>> Conn::Dial(
    const base::Context& load_ctx) const {
  const std::chrono::seconds limit = ConnectLimit();
  auto [ctx, cancel] = base::WithTimeout(load_ctx, limit);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  // A plugin that keeps the start waiting is named, so that a slow start is explained. Dropping
  // the registration after the handshake waits for a notice already being written.
  auto [slow, slow_cancel] = base::WithTimeout(ctx, kSlowHandshake);
  auto notice = slow.OnDone([slow = slow, ctx = ctx, name = name_, limit] {
    auto err = slow.Err();
    // Only the slow timer's own expiry is worth a notice. slow also ends when slow_cancel runs or
    // ctx ends, and then this returns without logging.
    if (ctx.IsDone() || !err || !err->Is(base::ErrorKind::kDeadlineExceeded)) return;
    base::LogLine(fmt::format("插件 {} 启动较慢：{} 秒内未完成握手，继续等待（最长 {} 秒）", base::Quote(name),
                              kSlowHandshake.count(), limit.count()));
  });
  base::Result<std::unique_ptr<mcp::Client>> dialled =
      mode_ == "stdio" ? mcp::DialStdio(ctx, entry_.command, {}) : mcp::DialHTTP(ctx, entry_.url, entry_.token);
  // Ends the slow timer before the tools are listed, so the notice concerns the handshake only.
  slow_cancel();
  if (!dialled) return base::Err(base::Wrap(dialled.error(), "连接失败"));
  std::shared_ptr<mcp::Client> cli = std::move(*dialled);
  auto listed = cli->ListTools(ctx);
  if (!listed) {
    (void)cli->Close();  // its failure is the listing's
    return base::Err(base::Wrap(listed.error(), "枚举工具失败"));
  }
  return std::make_pair(std::move(cli), std::move(*listed));
}

// Needs mu_ held by the caller. The wait starts at kRedialFirstWait and doubles with each failure
// up to kRedialMaxWait, so a first wait of w gives w, 2w, 4w and so on.
void Conn::Failed(const base::Error& err) const {
  // The cause, without the step that Dial names ("连接失败", "枚举工具失败").
  dead_err_ = err.Cause() != nullptr ? *err.Cause() : err;
  wait_ = wait_ == Clock::duration::zero() ? Clock::duration(kRedialFirstWait)
                                           : std::min<Clock::duration>(wait_ * 2, kRedialMaxWait);
  next_dial_ = Clock::now() + wait_;
}

// Returns the client, or null when a redial is needed, and is also the place where the exit of a
// running server is noticed. The caller gets its own shared_ptr, so a client in use outlives its
// removal from cli_.
std::shared_ptr<mcp::Client> Conn::Usable() const {
  base::MutexLock lock(mu_);
  if (!cli_ || dead_err_) return nullptr;
  if (auto gone = cli_->Dead()) {
    // An exited stdio server: dialled again at once by the caller.
    dead_err_ = *gone;
    // Clearing the wait gives a server that had been running a fresh start, and the current time
    // as next_dial_ lets Redial go ahead at once.
    wait_ = Clock::duration::zero();
    next_dial_ = Clock::now();
    return nullptr;
  }
  return cli_;
}

// dial_mu_ is held throughout, so callers that arrive together wait for one dial and then share
// its outcome. mu_ is released while dialling, so DeadErr and Usable do not block for that long.
// An empty list means that the connection was already back.
base::Result<std::vector<mcp::Tool>> Conn::Redial(const base::Context& ctx) const {
  base::MutexLock dialling(dial_mu_);
  std::shared_ptr<mcp::Client> old;
  {
    base::MutexLock lock(mu_);
    if (!dead_err_) return std::vector<mcp::Tool>{};  // dialled meanwhile by another caller
    // Before the next dial is due, the stored cause is returned without contacting the server, so
    // frequent calls do not each wait for a connection.
    if (Clock::now() < next_dial_) return base::Err(*dead_err_);
    old = std::move(cli_);
  }
  if (old) (void)old->Close();  // an exited process: nothing left to close cleanly
  base::LogLine(fmt::format("插件 {} 不可用（{}），重新连接", base::Quote(name_), DeadErr()->Message()));
  auto dialled = Dial(ctx);
  base::MutexLock lock(mu_);
  if (!dialled) {
    Failed(dialled.error());
    base::LogLine(fmt::format("插件 {} 重新连接失败: {}（{} 秒后可再试）", base::Quote(name_),
                              dialled.error().Message(),
                              std::chrono::ceil<std::chrono::seconds>(wait_).count()));
    // The same cause as a call before the next dial is due gets: the text does not depend on when
    // the call came.
    return base::Err(*dead_err_);
  }
  cli_ = std::move(dialled->first);
  dead_err_.reset();
  wait_ = Clock::duration::zero();
  base::LogLine(fmt::format("插件 {} 已重新连接", base::Quote(name_)));
  return std::move(dialled->second);
}

base::Result<mcp::CallResult> Conn::CallTool(const base::Context& ctx, const std::string& tool,
                                             std::string_view arguments, bool confined) const {
  std::shared_ptr<mcp::Client> cli = Usable();
  if (!cli) {
    // The tool list from this redial is not used; only success matters, and the handler keeps the
    // name it was registered with.
    if (auto redialled = Redial(ctx); !redialled) return base::Err(base::Wrap(redialled.error(), "插件 {} 不可用", name_));
    cli = Usable();
    // Reached when there is neither a client nor a stored error, as after Manager::Close took the
    // client of a working connection: Redial then sees no failure and dials nothing.
    if (!cli) return base::Errf("插件 {} 未连接", name_);
  }
  // The call's time starts after the redial, so a slow reconnection does not use it up.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  std::optional<base::OrderedJson> meta;
  if (confined) meta = base::OrderedJson{{kConfinedMeta, true}};
  auto r = cli->CallTool(call_ctx, tool, arguments, meta);
  cancel();
  return r;
}

// A shared_ptr must own the Manager from the start, because RedialFailed calls shared_from_this.
std::shared_ptr<Manager> Manager::New() { return std::shared_ptr<Manager>(new Manager()); }

Manager::~Manager() = default;

// Takes mu_, so callers must not hold it. The pair is stored as plugin, then text, and Reconnect
// compares the first half.
void Manager::Warn(std::string text, std::string plugin) {
  base::MutexLock lock(mu_);
  warnings_.emplace_back(std::move(plugin), std::move(text));
}

void Manager::AddConn(std::shared_ptr<const Conn> conn) {
  base::MutexLock lock(mu_);
  conns_.push_back(std::move(conn));
}

// The first connection to add a name keeps it. Connect runs in parallel, so on a clash the order
// of arrival decides, not the order of the settings.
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
      // Without annotations a tool counts as not read-only, and RegisterInto then puts it in the
      // blocked set.
      bool ro = tool.annotations && tool.annotations->read_only_hint;
      tools_.emplace(tool.name, ToolEntry{conn, tool, conn->Name(), ro});
      return;
    }
    // Only the holder's name is copied under the lock, because Warn takes mu_ itself.
    holder = it->second.plugin;
  }
  Warn(fmt::format("工具 {} 在多个插件中重复出现，取先连接者（{}）", base::Quote(tool.name), holder));
}

void Manager::Connect(const config::Plugin& entry, const base::Context& load_ctx) {
  const std::string name = PluginName(entry);
  // The entry's timeout, when positive, limits each call; otherwise kDefaultCallTimeout does.
  auto conn = std::make_shared<Conn>(entry, name, entry.timeout > 0 ? std::chrono::seconds(entry.timeout)
                                                                    : std::chrono::seconds(kDefaultCallTimeout));
  if (!entry.command.empty()) {
    conn->mode_ = "stdio";
    conn->where_ = base::Join(entry.command, " ");
  } else if (entry.url.empty()) {
    Warn(fmt::format("插件 {}: command 与 url 均未配置，跳过", base::Quote(name)));
    return;
  } else {
    conn->mode_ = "http";
    conn->where_ = base::http::RedactUrl(entry.url);
  }
  auto dialled = conn->Dial(load_ctx);
  if (!dialled) {
    {
      base::MutexLock lock(conn->mu_);
      conn->Failed(dialled.error());
    }
    // Passing the plugin's name lets Reconnect remove this warning once the plugin answers.
    Warn(fmt::format("插件 {} {}{}", name, dialled.error().Message(),
                     base::HasPrefix(dialled.error().Message(), "连接失败") ? "（该插件工具不可用，其余不受影响）" : ""),
         name);
    // The failed connection is kept as well, since RedialFailed looks for work in conns_.
    AddConn(conn);
    return;
  }
  {
    base::MutexLock lock(conn->mu_);
    conn->cli_ = std::move(dialled->first);
  }
  AddConn(conn);
  for (const auto& tool : dialled->second) AddTool(conn, tool);
}

void Manager::RedialFailed() {
  std::vector<std::shared_ptr<const Conn>> due;
  {
    base::MutexLock lock(mu_);
    for (const auto& c : conns_) {
      // A connection stays in redialling_ from here until Reconnect removes it, so repeated Load
      // calls start no second thread for it.
      if (redialling_.count(c.get()) != 0) continue;
      base::MutexLock conn_lock(c->mu_);
      if (c->dead_err_ && Conn::Clock::now() >= c->next_dial_) {
        redialling_.insert(c.get());
        due.push_back(c);
      }
    }
  }
  // The detached thread holds a shared_ptr to the Manager, which therefore lives at least until
  // Reconnect returns.
  for (auto& c : due) std::thread([self = shared_from_this(), c] { self->Reconnect(c); }).detach();
}

void Manager::Reconnect(const std::shared_ptr<const Conn>& conn) {
  // Uses a background context, so the end of the conversation that triggered the retry does not
  // cancel it; Dial still sets its own limit.
  auto tools = conn->Redial(base::Context::Background());
  base::MutexLock lock(mu_);
  // Done on failure too, so that a later Load can try again when the next dial is due.
  redialling_.erase(conn.get());
  if (!tools) return;
  // Connected: its failure is no longer news for the conversations built from now on.
  std::erase_if(warnings_, [&](const auto& w) { return w.first == conn->Name(); });
  // AddTool and Warn take mu_ themselves, so it is released first.
  lock.Unlock();
  for (const auto& tool : *tools) AddTool(conn, tool);
}

// Only the first call reads settings and connects, and it returns after each connection has
// succeeded or failed. Later calls ignore both arguments and start the due redials.
void Manager::Load(const config::Settings* settings, const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    if (loaded_) {
      lock.Unlock();
      RedialFailed();
      return;
    }
    loaded_ = true;
    tools_.clear();
  }
  std::vector<std::thread> tasks;
  for (const auto& entry : ResolveEntries(settings)) {
    // Capturing this is sound because the threads are joined before Load returns.
    tasks.emplace_back([this, entry, ctx] { Connect(entry, ctx); });
  }
  for (auto& t : tasks) t.join();
}

std::vector<std::string> Manager::Warnings() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& w : warnings_) out.push_back(w.second);
  return out;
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

// Matches the prefix with its final underscore; a name that stops before it does not count.
bool StartsUnconfinedCommands(std::string_view tool) { return tool.starts_with("tavlo_terminal_"); }

// Registers the tools known at this moment and returns the names of those not marked read-only.
// The table is copied first, so mu_ is not held while the registry is called.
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
      // A schema whose properties are missing or null is replaced as a whole: {"type":"object"}
      // becomes an object schema with empty properties, and its other keys are dropped.
      params = {{"type", "object"}, {"properties", base::Json::object()}};
    }
    std::shared_ptr<const Conn> conn = e.conn;
    std::string tool = name;
    // Refused only for a name a built-in tool holds; the built-in then keeps it.
    (void)registry.RegisterCustom(name, std::move(description), std::move(params),
                                  [conn, tool, confined](const base::Context& ctx, std::string_view arguments)
                                      -> base::Result<tools::Result> {
                                    // confined is asked at each call, so a policy that changes
                                    // after registration takes effect; an empty function counts as
                                    // not confined.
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

// Empties the lists under mu_ but closes the clients outside it, so a slow server does not block
// other users of the Manager. loaded_ stays set, so a later Load does not connect again.
void Manager::Close() {
  std::vector<std::shared_ptr<const Conn>> taken;
  {
    base::MutexLock lock(mu_);
    taken.swap(conns_);
    tools_.clear();
  }
  for (const auto& c : taken) {
    std::shared_ptr<mcp::Client> cli;
    {
      base::MutexLock lock(c->mu_);
      cli = std::move(c->cli_);
    }
    // Shutting down: a server that fails to close cleanly has nothing more to tell us.
    if (cli) (void)cli->Close();
  }
}

// The lock is held during Load, so a second caller waits for the first load and then sees its
// tools. The pointer is never deleted, which keeps the Manager out of the destructors run at exit.
std::shared_ptr<Manager> Shared(const config::Settings* settings, const base::Context& ctx) {
  static base::Mutex mu;
  static std::shared_ptr<Manager>* shared = new std::shared_ptr<Manager>();
  base::MutexLock lock(mu);
  if (!*shared) *shared = Manager::New();
  (*shared)->Load(settings, ctx);  // a later call only starts the redials that are due
  return *shared;
}

}  // namespace vyx::plugin
