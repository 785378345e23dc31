// The responses server's core: its data folder and token, the conversations loaded lazily by id
// (each a Session that owns a harness built for it), their creation, listing and dropping, the
// client tools a create request declares, and settling at shutdown. The HTTP surface and the
// routes are built on top of it.
//
// Data folder: <data>/token (the bearer token, mode 0600), <data>/conversations/<sid>/ with
// meta.json, responses/NNNN.json (snapshots) and responses/issued (Session::NextResp), workspace/ (the default workspace) and .vyx/sessions/
// (the harness's saved histories).
//
// The user's own token (AdminTokenPath, outside the data folder, whose workspaces commands reach)
// is the second credential: a request that widens a policy must carry it in kAdminHeader besides
// the bearer token, so a command that learnt the bearer token cannot lift its own sandbox.
//
// Thread safety: every method may be called from any task. The server's lock guards only its two
// tables and is never held while files are read or a harness is built; a per-id load lock makes
// concurrent first requests for one conversation build it once.
//
// Loaded conversations are bounded: each holds descriptors (its folders, the model client's
// connections) and its whole history. The most recently used stay loaded (kMaxLoaded, fewer under a
// low limit of open files); the others, and any unused for kIdleLimit, are unloaded by a
// task of the server once nothing of them lives only in memory (Session::Unloadable: a paused turn
// keeps its conversation loaded), and loaded again on their next use with what requests left on
// them (CarriedState).
//
// Disk work of conversations (making one, loading one, saving a turn's history and snapshot) runs
// at most half as many at once as there are processors (at least two), the others waiting their
// turn: a burst of a thousand at once would otherwise keep every core busy with folders, fsyncs
// and harness builds, and the events of the streams already running would wait for a core.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "base/mutex.h"
#include "base/semaphore.h"
#include "base/unique_fd.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/server/bridge.h"
#include "vyx-harness/server/input.h"
#include "vyx-harness/server/meta.h"
#include "vyx-harness/server/session.h"
#include "vyx-harness/server/webhook.h"
#include "vyx-harness/server/wire.h"

namespace vyx::server {

// The outcome of a slash command: handled (answered with reply) or a prompt that runs as the turn.
struct SlashResult {
  std::string reply;
  std::string prompt;
  bool handled = false;
};
// The first word of the text's first line is one of "/init", "/plan", "/compact", "/goal",
// "/skill", "/plugin".
bool IsSlashCommand(std::string_view text);

// The header of the user's own token, and where that token is kept: the settings home's
// "server-admin-token" (read or made like the bearer token's file).
inline constexpr char kAdminHeader[] = "X-Vyx-Admin-Token";
// The 403 answer's message of a widening without that token.
inline constexpr std::string_view kWidenRefusal =
    "widening a policy needs the user's own token in the X-Vyx-Admin-Token header; ask the user to change it";
std::string AdminTokenPath();

// The model client of a conversation (replaceable in tests).
using ClientFactory = std::function<base::Result<std::shared_ptr<llm::Client>>()>;

// Called with the name of a point on the request and turn paths as a thread passes it, so a test
// can hold that thread while it moves another and an interleaving happens every time. The points:
// "claim" (a create request about to claim its conversation's turn), "persist" (a turn about to
// store its snapshot, its claim still held), "settled" (a background
// turn ended and its claim gone, its webhook not posted yet), "retrieve" (a retrieval that found no
// snapshot, before it checks for a running turn), "unload" (the unloading task found a
// conversation unloadable, before it takes it out of the table), "carry" (the unloading task about
// to read what a conversation carries over to its next load).
using PointHook = std::function<void(std::string_view point)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Makes <data>/conversations ("创建数据目录: %w"); takes the data folder's lock, refused while
  // another server holds it ("数据目录 %s 正由另一个 vyxh server 使用"); takes token as it is when not empty, else reads
  // or creates the token file (LoadOrCreateToken); reads the webhook from the environment. Removes
  // the conversations that were never answered (RemoveUnanswered).
  // admin_token: the user's own token (empty: no request may widen a policy).
  static base::Result<std::shared_ptr<Server>> New(std::string data_dir, std::string token,
                                                   std::string admin_token = "");
  // For a start refused after New (its address cannot be listened on): removes what New made when
  // it made the data folder (the token, the lock file, the empty folders), so that a start that
  // never served leaves nothing behind. The server is not to be used after it.
  void Abandon();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Token() const { return token_; }
  const std::string& DataDir() const { return data_dir_; }
  const TurnWebhook& Hook() const { return hook_; }
  // <data>/conversations/<sid>.
  std::string ConversationDir(const std::string& sid) const;
  // Replaces DefaultClient for conversations built later.
  void SetClientFactory(ClientFactory factory);
  // Installs the test's hook of the named points (none by default: passing a point costs a lock).
  void SetPointHook(PointHook hook);
  // How long an event stream may stay quiet before it gets a ": keep-alive" comment line (a
  // reader that gives up on silence then stays while a long tool runs): 15 s, shorter in tests.
  // Streams that start later take it.
  void SetKeepAlive(std::chrono::milliseconds quiet) { keep_alive_ = quiet; }

  // The loaded conversation, loading it when needed (a load waits for its disk-work turn, and is
  // never given up once asked for: other requests may be waiting for it). Errors are ApiError values: "not_found"
  // "unknown session <id>" (also for malformed ids, which touch nothing), "not_found" "session is
  // archived", "invalid_request" "corrupt session meta: <cause>" (also for a meta that names another
  // conversation, as a copied folder's does), "server_error" "load session: <cause>".
  base::Result<std::shared_ptr<Session>> GetSession(const std::string& id);
  // A new conversation from the "vyx:session" settings (null for none): its folder (made
  // exclusively), workspace, meta and harness. A failure after the folder was made removes it
  // again (RemoveConversation; a workspace made outside it stays).
  // Waits for its disk-work turn; the context's error when ctx ends first (nothing is made then).
  base::Result<std::shared_ptr<Session>> NewSession(const base::Context& ctx, const VyxSessionConfig* config);
  // Builds the harness of a conversation from its meta: a model client ("构建模型客户端: %w"), a
  // private copy of the settings ("读取配置: %w") with the meta's policy and automatic approval, a
  // DeferredHost, the meta's client tools (one that can no longer be registered is skipped with a
  // log line), the newest saved history with its cache key ("读取历史: %w"), and the response
  // numbering (Session::RestoreSaved: "读取历史: %w", "读取回应: %w"). A `fresh` conversation, made
  // just now, has nothing saved to read.
  base::Result<std::shared_ptr<Session>> BuildSession(SessionMeta meta, bool fresh);
  // Forgets a loaded conversation; then, outside the lock, StopBackground and Close of its harness.
  void DropSession(const std::string& id);
  // Drops a conversation made for a request that was refused and removes its folder: the refusal
  // leaves nothing behind. Its caller holds or held its only claim.
  void DiscardSession(const Session& session);
  // The metas of every conversation folder that has a readable one naming that folder, newest first,
  // but those being removed (RemoveConversation).
  // An error when the folder cannot be listed or a meta cannot be read for want of resources (out
  // of descriptors or memory): a list without them would be wrong, not short.
  base::Result<std::vector<SessionMeta>> ListConversations();

  // At most kMaxLoaded conversations stay loaded when idle, fewer under a low limit of open files
  // (a sixteenth of it, at least four), and none idle longer than kIdleLimit: loading one again
  // costs a read of its newest history file. Nor do more than kMaxLoadedBytes of histories: the
  // idle ones past it, counting the most recently used first, go (the most recent one stays
  // whatever its size).
  static constexpr size_t kMaxLoaded = 32;
  static constexpr std::chrono::minutes kIdleLimit{5};
  static constexpr size_t kMaxLoadedBytes = size_t(256) << 20;
  static size_t MaxLoadedFor(size_t open_file_limit);
  // Replaces the bounds and the idle limit (tests); they take effect at the next look.
  void SetLoadLimits(size_t max_loaded, std::chrono::milliseconds idle, size_t max_bytes = kMaxLoadedBytes);
  // Unloads the conversations over the bound or idle too long that nothing keeps loaded; returns
  // how many it unloaded. The server's own task calls it after every load and now and then.
  size_t UnloadIdle();
  // True while the conversation is loaded (tests).
  bool IsLoaded(const std::string& id);
  // Stops the running turn of every loaded conversation as a cancel request does: each saves what
  // it holds (the message and the partial answer, marked interrupted) and ends its stream with its
  // terminal event. A paused turn stays paused. The server is stopping: from now on a request that
  // claims a turn is answered 503 instead of starting it.
  void CancelTurns();
  // For each loaded conversation in turn, waits up to limit for its running turn to settle.
  void WaitSettled(std::chrono::milliseconds limit);
  // Waits up to limit until every event stream of a turn has written its last event; false when
  // one still writes then. A settled turn's stream still has its terminal event to write.
  bool WaitStreamsEnded(std::chrono::milliseconds limit);
  // Drops every loaded conversation (DropSession), so that their jobs end and their saved outputs
  // go: the server is stopping.
  void DropAll();

  // The server's HTTP handler for base::http::ServerOptions::router (http_surface.cpp): every
  // route behind the bearer guard of Token(), with its body limit. Any thread.
  std::function<base::http::Route(const base::http::ServerRequest&)> Handler();

  // The request's client tools and tool choice on the conversation's root agent (the caller holds
  // its claim). Errors (answered 400 "tools"): "function tool needs a name", "function tool name
  // conflicts with a built-in tool: %s", "function tool name conflicts with a registered tool: %s",
  // "duplicate function tool name in request: %s", "parse allowed_tools: %w".
  base::Status ApplyTools(Session& session, const CreateRequest& request);

  // The agent settings routes (agent_models.cpp, agent_plugins.cpp): they edit settings.json as a
  // raw table, replacing only their own keys; keys and tokens are never answered. Any thread.
  void HandleAgentModelsGet(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleAgentModelsPut(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleAgentModelsDetect(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleAgentModelsResolve(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleAgentPluginsGet(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleAgentPluginsPut(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  // The skill routes (agent_skills.cpp): the skills folder of the settings home only; {name} is
  // checked with ValidSkillName before any body is read.
  void HandleAgentSkillsGet(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleAgentSkillGet(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleAgentSkillPut(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleAgentSkillDelete(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleAgentSkillEnabled(const base::http::ServerRequest& r, base::http::ServerResponse& w);

  // How many turns of disk work run at once (see the top of this file).
  static size_t DiskWorkSlots();
  // True when a load lock exists for id (an id is being looked up on disk); for tests.
  bool HasLoadLock(const std::string& id);
  // How many wait for a turn of disk work; for tests.
  size_t DiskWorkWaiting();

  // ---- Routes (each answers its own errors); request tasks ----
  // POST /v1/responses: runs a turn of a new or continued conversation, plainly, in the
  // background or as a stream of events (create.cpp).
  void HandleCreate(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  // POST /v1/responses/compact: a summary of a conversation's history or of the given input as a
  // compaction item; changes nothing (slash.cpp).
  void HandleCompact(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  // The response and conversation routes (routes.cpp).
  void HandleRetrieve(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleCancel(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleListConversations(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleGetConversation(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleSetPolicy(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleArchiveConversation(const base::http::ServerRequest& r, base::http::ServerResponse& w);
  void HandleConversationItems(const base::http::ServerRequest& r, base::http::ServerResponse& w);

 private:
  Server(std::string data_dir, base::UniqueFd data_lock, std::string token, std::string admin_token);

  // The request carries the user's own token in kAdminHeader, exactly.
  bool FromUser(const base::http::ServerRequest& r) const;

  // The conversation of a response id (answered 400 "malformed response id" or as GetSession
  // reports): the session and the response number, or nullopt.
  std::optional<std::pair<std::shared_ptr<Session>, int64_t>> SessionByRespID(base::http::ServerResponse& w,
                                                                               const std::string& id);
  // The conversation of a route's {id}, or null when answered.
  std::shared_ptr<Session> RouteSession(base::http::ServerResponse& w, const std::string& id);

  // ---- Slash commands (slash.cpp); run under the turn claim. Errors are usage errors. ----
  base::Result<SlashResult> RunSlashCommand(const base::Context& ctx, Session& session, const std::string& text);
  // Summarises the root agent's history in place; the number of messages summarised.
  base::Result<int> CompactInPlace(const base::Context& ctx, Session& session);
  // Installs the named plugin from the download server; the message for the user.
  base::Result<std::string> InstallPlugin(const base::Context& ctx, const std::string& name);

  // ---- The create pipeline (create.cpp). Operations given the writer answer their own errors
  // and then report failure (null, nullopt, false). ----
  std::shared_ptr<Session> LocateSession(const base::Context& ctx, base::http::ServerResponse& w,
                                         const CreateRequest& request);
  std::optional<uint64_t> ClaimTurn(base::http::ServerResponse& w, Session& session);
  bool ApplyRequestConfig(base::http::ServerResponse& w, Session& session, const CreateRequest& request);
  void TrySwitchModel(Session& session, const std::string& ref);
  void RefreshDefaultClient(Session& session, const std::string& ref);
  // The turn itself, for every mode. An error (the agent refused the resume inputs) means the
  // response id was taken back and nothing was saved. The claim is ended when it returns.
  struct TurnArgs {
    std::shared_ptr<Session> session;
    CreateRequest request;
    std::string resp_id;
    uint64_t generation = 0;
    bool store = true;
    bool background = false;
    bool fresh = false;  // the conversation was made for this request
    ParsedInput input;
    // The history an edit ("vyx:history") cut the current one back to, put in place by the turn.
    std::optional<std::vector<llm::Message>> cut;
  };
  // Runs the turn under the claim and releases it; the input's text is moved into the turn. A
  // refused turn takes its id back and gives the error, except in the background: that id was
  // already answered "queued", so the turn is stored as failed, before the claim goes, and given
  // back as that response.
  base::Result<ResponseResource> Execute(const base::Context& ctx, TurnArgs& turn, EventSink sink,
                                         const std::function<void(const ResponseResource&)>& created);
  // Puts the turn's changes of the history before its input in place: the edit's cut, then the
  // input's items. They are saved with the turn, or taken back with it (Refuse, Unsaved).
  void PrepareHistory(TurnArgs& turn);
  // Execute's refusal of a claimed turn (the caller releases the claim after it).
  base::Result<ResponseResource> Refuse(Session& session, const TurnArgs& turn, ResponseResource resource,
                                        const base::Error& err);
  // Saves a finished turn (when store): its snapshot written first under a temporary name, then the
  // history, then the snapshot put in place. Errors "save response: %w", "save history: %w".
  base::Status PersistTurn(Session& session, const ResponseResource& resource, bool store);
  // Execute's end of a turn that could not be saved: it did not happen. The agent is shown the
  // saved history again, as a restart would show it, and its id is retired (the tail goes back, the
  // number is never handed out again); a background turn,
  // whose id was answered "queued", is stored as failed where it can be and given back as that
  // response. Otherwise the error: "server_error" "turn not saved: <cause>".
  base::Result<ResponseResource> Unsaved(Session& session, const TurnArgs& turn, ResponseResource resource,
                                         const base::Error& err);
  // Shows the conversation's agent its saved history again after a change that was not saved;
  // when even that fails the conversation is dropped, so that its next use loads the folder.
  void ShowSavedHistory(Session& session);
  ResponseResource BuildResource(Session& session, const CreateRequest& request, const std::string& id);
  void RunStreaming(const base::http::ServerRequest& r, base::http::ServerResponse& w, TurnArgs turn);
  void RunBackground(base::http::ServerResponse& w, TurnArgs turn);
  // A reference to the load lock of a conversation id (lock it with base::MutexLock on *ref), from
  // construction to destruction; the table's entry goes with its last reference.
  class LoadLockRef {
   public:
    LoadLockRef(Server& server, std::string id);
    ~LoadLockRef();
    LoadLockRef(const LoadLockRef&) = delete;
    LoadLockRef& operator=(const LoadLockRef&) = delete;
    base::Mutex& operator*() const { return *mu_; }

   private:
    Server& server_;
    const std::string id_;
    std::shared_ptr<base::Mutex> mu_;
  };
  // Count the event streams of turns for WaitStreamsEnded.
  void StreamOpened();
  void StreamClosed();
  // The conversations loaded now.
  std::vector<std::shared_ptr<Session>> LoadedSessions();
  // A loaded conversation in the table, handed out to one more user.
  std::shared_ptr<Session> HandOut(const std::string& id) VYX_REQUIRES(mu_);
  // Puts a freshly built conversation into the table and asks the unloading task to look.
  void Insert(const std::shared_ptr<Session>& s);
  // Unloads one conversation when it is still the one seen with `uses` hand-outs and unloadable.
  bool TryUnload(const std::string& id, uint64_t uses);
  // Puts back what a previous load carried (the model first, then the rest).
  void RestoreCarried(Session& s, const CarriedState& carried);
  // The unloading task: UnloadIdle when asked, and at least every idle limit (at most a minute).
  void Unloader(std::stop_token stop);
  // Calls the point hook, if any, outside the server's lock.
  void Reach(std::string_view point);
  // Removes a conversation's folder; one that cannot be removed now (out of descriptors) is never
  // listed or loaded and is removed by the unloading task later (RemoveDiscarded).
  void RemoveConversation(const std::string& id);
  bool Discarded(const std::string& id);
  void RemoveDiscarded();
  // Removes the folders of conversations without any stored response that are not archived and
  // whose own workspace holds nothing: made or run by a process that failed or was killed before
  // it answered, they hold nothing a client was told. At start, before any request.
  void RemoveUnanswered();

  // Constant after construction.
  const std::string data_dir_;
  const base::UniqueFd data_lock_;  // the data folder, opened, holding its lock for the server's life
  std::string made_;  // the highest folder New made on the way to the data folder; "" when it was there
  const std::string token_;
  const std::string admin_token_;
  const TurnWebhook hook_;
  std::atomic<std::chrono::milliseconds> keep_alive_{std::chrono::seconds(15)};
  // Set by CancelTurns before it cancels: a claim that came later sees it and starts no turn.
  std::atomic<bool> stopping_{false};
  // Turns of disk work (see the top of this file); taken before a load lock, never inside one.
  base::Semaphore disk_work_;

  base::Mutex mu_;
  struct Loaded {
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point last_used;
    uint64_t uses = 0;  // hand-outs from the table, so an unload sees a use that came and went
  };
  std::map<std::string, Loaded> sessions_ VYX_GUARDED_BY(mu_);
  // What unloaded conversations carry to their next load.
  std::map<std::string, CarriedState> carried_ VYX_GUARDED_BY(mu_);
  // Conversations whose folders are to go (RemoveConversation).
  std::set<std::string> discarded_ VYX_GUARDED_BY(mu_);
  size_t max_loaded_ VYX_GUARDED_BY(mu_);
  size_t max_loaded_bytes_ VYX_GUARDED_BY(mu_) = kMaxLoadedBytes;
  std::chrono::milliseconds idle_limit_ VYX_GUARDED_BY(mu_) = kIdleLimit;
  // Per conversation id: held while it is made or loaded, so it is built once; kept while referenced.
  std::map<std::string, std::shared_ptr<base::Mutex>> load_locks_ VYX_GUARDED_BY(mu_);
  ClientFactory client_factory_ VYX_GUARDED_BY(mu_);
  PointHook point_hook_ VYX_GUARDED_BY(mu_);
  // Held by the routes that read, change and replace settings.json, so two of them in this process
  // never lose each other's keys (other processes: only the atomic replacement).
  base::Mutex settings_mu_;

  // Event streams of turns still writing, for WaitStreamsEnded.
  base::Mutex streams_mu_;
  base::CondVar streams_ended_;
  int open_streams_ VYX_GUARDED_BY(streams_mu_) = 0;

  std::mutex unload_mu_;  // held through UnloadIdle
  std::mutex unloader_mu_;
  std::condition_variable_any unloader_cv_;
  bool unload_asked_ = false;  // guarded by unloader_mu_
  // Last: stopped and joined before anything it uses goes.
  std::jthread unloader_;
};

// The token in path when the file holds non-blank text (trimmed); otherwise 24 random bytes as 48
// lower-case hex characters, written to path without a line end, mode 0600, replacing whatever was
// there. Error "写入令牌文件: %w".
base::Result<std::string> LoadOrCreateToken(const std::string& path);
// The client of the active connection of the settings (config::Load).
base::Result<std::shared_ptr<llm::Client>> DefaultClient();
// The settings file's modification time in nanoseconds XOR its size; 0 when it cannot be read.
int64_t SettingsFingerprint();
// 8 random bytes as 16 lower-case hex characters.
std::string NewSID();

}  // namespace vyx::server
