// The plugin manager: plugins named in the settings or dropped into the plugins folder, connected
// once (all at the same time, 15 s each for the handshake and the tool listing), with their tools
// registered into the agents' registries under the servers' own names. Problems met while loading
// never stop the harness; they become warnings that the harness puts into the system prompt.
//
// One process-wide manager (Shared) is made and loaded by the first harness build and is never
// closed; the `plugins` command uses a private one (New, Load, Close). All methods are safe from any
// thread; connections are read-only once loaded, and tool handlers may run concurrently.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "vyx-harness/config/settings.h"
#include "vyx-harness/mcp/client.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::plugin {

// Limits: the connect task of one plugin, and a tool call when the entry gives no timeout.
inline constexpr auto kConnectTimeout = std::chrono::seconds(15);
inline constexpr auto kDefaultCallTimeout = std::chrono::seconds(120);
// A plugin still without an answer to its handshake after this gets a line on standard error.
inline constexpr auto kSlowHandshake = std::chrono::seconds(2);

// One plugin connection. Immutable once its connect task has finished.
class Conn {
 public:
  Conn(std::string name, std::chrono::seconds timeout) : name_(std::move(name)), timeout_(timeout) {}

  const std::string& Name() const { return name_; }
  // "stdio" or "http".
  const std::string& Mode() const { return mode_; }
  // The command joined with blanks, or the URL without its credentials.
  const std::string& Where() const { return where_; }
  std::chrono::seconds Timeout() const { return timeout_; }
  // The dial or listing failure; nullopt when the connection is usable.
  const std::optional<base::Error>& DeadErr() const { return dead_err_; }
  // The server's identity from the handshake; empty without a client.
  mcp::ServerInfo ServerInfo() const;

  // Calls a tool of this plugin within the connection's timeout (inside ctx); a call from a
  // confined conversation carries kConfinedMeta. Fails with "插件 NAME 不可用: cause" when
  // connecting failed, "插件 NAME 未连接" without a client.
  base::Result<mcp::CallResult> CallTool(const base::Context& ctx, const std::string& tool,
                                         std::string_view arguments, bool confined = false) const;

 private:
  friend class Manager;
  std::shared_ptr<mcp::Client> cli_;
  std::string name_;
  std::string mode_;
  std::string where_;
  std::chrono::seconds timeout_;
  std::optional<base::Error> dead_err_;
};

// The desktop's terminal tools ("tavlo_terminal_" names): they start and drive shells in the
// desktop's own terminals, where commands run outside this harness's sandbox and approvals. No
// sandbox can be put around another program's terminal, so a conversation under a workspace
// policy is not offered them at all.
bool StartsUnconfinedCommands(std::string_view tool);

// The member of a tool call's "_meta" that tells a plugin the call comes from a conversation whose
// commands are confined ({"vyx/confined": true}); the desktop's wrapper then sends the call with the
// tool server's confined token, and the tool server refuses its terminal tools itself, whatever the
// tool list offered.
inline constexpr char kConfinedMeta[] = "vyx/confined";

// A plugin tool as the listings see it.
struct ToolInfo {
  std::string plugin;
  bool read_only = false;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // A fresh manager with an empty tool table, not loaded.
  static std::shared_ptr<Manager> New();
  ~Manager();

  // Connects the plugins of the settings (nullptr: none), once per manager: a second Load returns
  // at once. Entries: the settings' "plugins" list in order (entries without a derivable name, and
  // repeats of a name, dropped); only when the key is absent, also the executables of PluginDir().
  // The end of ctx ends the connecting early (the plugins not yet connected are stopped and count
  // as failed).
  void Load(const config::Settings* settings, const base::Context& ctx = base::Context::Background());

  std::vector<std::string> Warnings() const;
  // The connections, in the order their connect tasks finished (failed ones included).
  std::vector<std::shared_ptr<const Conn>> Conns() const;
  std::map<std::string, ToolInfo> Tools() const;

  // Registers every plugin tool into the registry (description followed by "\n\n[vyx 插件 NAME]";
  // a schema without "properties" replaced by an empty object schema) and returns the names of the
  // tools not marked read-only, which plan mode must block. Tools that start commands outside the
  // harness (StartsUnconfinedCommands) are offered only while confined() is false (null: always),
  // and every call made while it is true carries kConfinedMeta.
  std::set<std::string> RegisterInto(tools::Registry& registry, std::function<bool()> confined = nullptr) const;

  // Closes every connection and empties the manager; it stays loaded, so a later Load does nothing.
  void Close();

 private:
  struct ToolEntry {
    std::shared_ptr<const Conn> conn;
    mcp::Tool def;
    std::string plugin;
    bool read_only = false;
  };

  Manager() = default;
  void Connect(const config::Plugin& entry, const base::Context& ctx);
  void AddConn(std::shared_ptr<const Conn> conn);
  void AddTool(const std::shared_ptr<const Conn>& conn, const mcp::Tool& tool);
  void Warn(std::string text);

  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<const Conn>> conns_ VYX_GUARDED_BY(mu_);
  std::map<std::string, ToolEntry> tools_ VYX_GUARDED_BY(mu_);
  std::vector<std::string> warnings_ VYX_GUARDED_BY(mu_);
  bool loaded_ VYX_GUARDED_BY(mu_) = false;
};

// The process-wide manager, made and loaded with `settings` (and ctx, as Load) on the first call
// (callers arriving meanwhile wait for that load); later calls ignore their arguments. Never closed.
std::shared_ptr<Manager> Shared(const config::Settings* settings,
                                const base::Context& ctx = base::Context::Background());

// The plugins folder: the settings home joined with "plugins".
std::string PluginDir();
// The name ends with ".old" or contains ".old." (a file kept from a replaced version).
bool IsStaleOldName(std::string_view name);
// A regular file (not a link, folder or special file) with at least one execute bit.
bool IsExecutableFile(const struct stat& info);

// The executables of PluginDir() by name, as stdio entries named after their files: regular files
// with an execute bit, not hidden, not ".md", not stale backups (IsStaleOldName); links and
// folders skipped, an unreadable folder gives none.
std::vector<config::Plugin> DiscoverPlugins();

// The entries that Load connects (exposed for the listings and tests).
std::vector<config::Plugin> ResolveEntries(const config::Settings* settings);
// The name of an entry: "name", else the last part of the command's program, else the host of
// the URL (credentials never), else "".
std::string PluginName(const config::Plugin& entry);
// The tool result the model sees for a plugin's answer.
tools::Result ToResult(const mcp::CallResult& answer);

}  // namespace vyx::plugin
