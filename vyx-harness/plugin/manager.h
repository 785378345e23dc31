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

// Limits: the connect task of one plugin (longer when the entry's own timeout is longer: a server
// that takes its time on each call may take it to start as well), and a tool call when the entry
// gives no timeout.
inline constexpr auto kConnectTimeout = std::chrono::seconds(15);
inline constexpr auto kDefaultCallTimeout = std::chrono::seconds(120);
// A plugin still without an answer to its handshake after this gets a line on standard error.
inline constexpr auto kSlowHandshake = std::chrono::seconds(2);
// A plugin that failed (its start, its listing, or its stdio process exited later) is dialled
// again on a later use, at the earliest this long after the failure; each failure in a row
// doubles the wait, up to kRedialMaxWait. Every attempt is logged.
inline constexpr auto kRedialFirstWait = std::chrono::seconds(2);
inline constexpr auto kRedialMaxWait = std::chrono::seconds(300);

// One plugin connection. Its name, mode, place and timeout are fixed once its connect task has
// finished; its client is replaced when a failed plugin is dialled again.
class Conn {
 public:
  Conn(config::Plugin entry, std::string name, std::chrono::seconds timeout)
      : entry_(std::move(entry)), name_(std::move(name)), timeout_(timeout) {}

  const std::string& Name() const { return name_; }
  // "stdio" or "http".
  const std::string& Mode() const { return mode_; }
  // The command joined with blanks, or the URL without its credentials.
  const std::string& Where() const { return where_; }
  std::chrono::seconds Timeout() const { return timeout_; }
  // The last dial or listing failure; nullopt while the connection is usable.
  std::optional<base::Error> DeadErr() const;
  // The server's identity from the handshake; empty without a client.
  mcp::ServerInfo ServerInfo() const;

  // Calls a tool of this plugin within the connection's timeout (inside ctx); a call from a
  // confined conversation carries kConfinedMeta. A plugin that failed is dialled again first when
  // its wait has passed (a stdio server that exited: the call is sent to the new process, since
  // the old one never got it). Fails with "插件 NAME 不可用: cause" while it stays failed.
  base::Result<mcp::CallResult> CallTool(const base::Context& ctx, const std::string& tool,
                                         std::string_view arguments, bool confined = false) const;

 private:
  friend class Manager;
  using Clock = std::chrono::steady_clock;

  // The limit of one dial with its listing.
  std::chrono::seconds ConnectLimit() const;
  // Dials the entry and lists its tools (the slow-start notice included); the client and its
  // tools, or the failure (the client closed).
  base::Result<std::pair<std::shared_ptr<mcp::Client>, std::vector<mcp::Tool>>> Dial(const base::Context& ctx) const;
  // A failure of the plugin: recorded, and the next dial put off.
  void Failed(const base::Error& err) const VYX_REQUIRES(mu_);
  // Dials a failed plugin again when its wait has passed (one dial at a time); the new client's
  // tools, or why the plugin stays failed.
  base::Result<std::vector<mcp::Tool>> Redial(const base::Context& ctx) const;
  // The client when it is usable (a stdio process that has not exited), else nullptr.
  std::shared_ptr<mcp::Client> Usable() const;

  const config::Plugin entry_;
  std::string name_;
  std::string mode_;
  std::string where_;
  std::chrono::seconds timeout_;
  mutable base::Mutex dial_mu_;  // held for one redial, so that callers meanwhile wait for it
  mutable base::Mutex mu_;
  mutable std::shared_ptr<mcp::Client> cli_ VYX_GUARDED_BY(mu_);
  mutable std::optional<base::Error> dead_err_ VYX_GUARDED_BY(mu_);
  mutable Clock::time_point next_dial_ VYX_GUARDED_BY(mu_);
  mutable Clock::duration wait_ VYX_GUARDED_BY(mu_) = Clock::duration::zero();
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
  // at once, and dials again (on tasks of their own, without waiting) the plugins whose connecting
  // failed and whose wait has passed; their tools join the table when they connect. Entries: the settings' "plugins" list in order (entries without a derivable name, and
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
    std::shared_ptr<const Conn> conn;  // its client may be replaced, never the Conn
    mcp::Tool def;
    std::string plugin;
    bool read_only = false;
  };

  Manager() = default;
  void Connect(const config::Plugin& entry, const base::Context& ctx);
  void AddConn(std::shared_ptr<const Conn> conn);
  void AddTool(const std::shared_ptr<const Conn>& conn, const mcp::Tool& tool);
  void Warn(std::string text, std::string plugin = "");
  // Starts a redial of every plugin whose connecting failed and whose wait has passed.
  void RedialFailed();
  void Reconnect(const std::shared_ptr<const Conn>& conn);

  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<const Conn>> conns_ VYX_GUARDED_BY(mu_);
  std::map<std::string, ToolEntry> tools_ VYX_GUARDED_BY(mu_);
  // In the order recorded; each with the plugin whose failure to connect it reports ("" for the
  // others), which goes once that plugin connects.
  std::vector<std::pair<std::string, std::string>> warnings_ VYX_GUARDED_BY(mu_);
  std::set<const Conn*> redialling_ VYX_GUARDED_BY(mu_);
  bool loaded_ VYX_GUARDED_BY(mu_) = false;
};

// The process-wide manager, made and loaded with `settings` (and ctx, as Load) on the first call
// (callers arriving meanwhile wait for that load); later calls ignore their arguments but start
// the redials of failed plugins (Load). Never closed.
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
