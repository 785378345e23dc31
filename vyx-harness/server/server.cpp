#include "vyx-harness/server/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <thread>

#include "base/crypto.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/config/policy.h"
#include "vyx-harness/server/api.h"
#include "vyx-harness/server/deferred_host.h"
#include "vyx-harness/store/store.h"
#include "vyx-harness/tools/hidden_paths.h"

namespace vyx::server {
namespace {

// The lock file of the builds that locked a file of the data folder instead of the folder itself.
constexpr char kOlderLockFile[] = "server.lock";

// The workspace of a new conversation: the named folder when it exists as one (relative names
// taken from the server's working folder), else the conversation's own.
std::string WorkspaceFor(const VyxSessionConfig* config, const std::string& dir) {
  if (config != nullptr && !config->workspace.empty()) {
    auto abs = base::AbsPath(config->workspace);
    if (abs && base::IsDir(*abs)) return *abs;
  }
  return base::JoinPath(dir, kOwnWorkspaceDir);
}

// The highest folder on the way to dir (dir included) that is not there; "" when dir is.
std::string FirstMissing(const std::string& dir) {
  std::string missing;
  auto abs = base::AbsPath(dir);
  struct stat st;
  for (std::string p = base::CleanPath(abs ? *abs : dir); ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
       p = base::DirName(p)) {
    missing = p;
    if (p == "/" || p == ".") break;
  }
  return missing;
}

// Removes what a start that was refused made of the data folder dir, from `made` (the highest folder
// it made; "" for none) down, holding the folder's lock: the conversations folder while it is
// empty, the token, then each folder while it is empty.
void RemoveMade(const std::string& dir, const std::string& made) {
  if (made.empty() || ::rmdir(base::JoinPath(dir, kConversationsDir).c_str()) != 0) return;
  ::unlink(base::JoinPath(dir, "token").c_str());
  const std::string top = base::CleanPath(made);
  for (std::string p = base::CleanPath(dir); ::rmdir(p.c_str()) == 0 && p != top; p = base::DirName(p)) {
  }
}

// Registers the meta's client tools on the root; one that can no longer be registered (its name is
// now held by another tool of the harness) is skipped, so the conversation still loads.
void RegisterStoredClientTools(Session& s) {
  tools::Registry& reg = s.Root()->Reg();
  for (const ToolDef& def : s.Meta().client_tools) {
    auto st = reg.RegisterClient(def.name, def.description, def.parameters);
    if (!st) {
      base::Log("server: conversation {}: client tool {} skipped: {}", s.ID(), def.name, st.error().Message());
      continue;
    }
    s.ClientTools().push_back(def.name);
    s.KnownClientTools().insert(def.name);
  }
}

}  // namespace

// ---- Helpers ----

base::Result<std::string> LoadOrCreateToken(const std::string& path) {
  if (auto text = base::ReadFile(path)) {
    std::string token = base::TrimSpace(*text);
    if (!token.empty()) return token;
  }
  std::string token = base::RandomHex(24);
  // A fresh file of mode 0600, also over an older blank file with a wider mode.
  auto st = base::WriteFileAtomic(path, token, 0600);
  if (!st) return base::Err(base::Error::WithCause("写入令牌文件: " + st.error().Message(), st.error()));
  return token;
}

base::Result<std::shared_ptr<llm::Client>> DefaultClient() {
  VYX_ASSIGN_OR_RETURN(config::Connection conn, config::Load());
  return llm::NewFromEffective(conn);
}

int64_t SettingsFingerprint() {
  struct stat st {};
  if (::stat(config::Path().c_str(), &st) != 0) return 0;
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return mtime ^ static_cast<int64_t>(st.st_size);
}

std::string NewSID() { return base::RandomHex(8); }

// ---- Server ----

std::string AdminTokenPath() { return base::JoinPath(config::Home(), "server-admin-token"); }

Server::Server(std::string data_dir, base::UniqueFd data_lock, std::string token, std::string admin_token)
    : data_dir_(std::move(data_dir)), data_lock_(std::move(data_lock)), token_(std::move(token)),
      admin_token_(std::move(admin_token)),
      hook_(TurnWebhookFromEnv()), disk_work_(DiskWorkSlots()) {
  rlimit limit{};
  size_t open_files = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? size_t(limit.rlim_cur) : 1024;
  {
    base::MutexLock lock(mu_);
    client_factory_ = DefaultClient;
    max_loaded_ = MaxLoadedFor(open_files);
  }
  unloader_ = std::jthread([this](std::stop_token stop) { Unloader(std::move(stop)); });
}

base::Result<std::shared_ptr<Server>> Server::New(std::string data_dir, std::string token,
                                                  std::string admin_token) {
  std::string made = FirstMissing(data_dir);
  if (auto st = base::MkdirAll(base::JoinPath(data_dir, kConversationsDir), 0755); !st) {
    return base::Err(base::Error::WithCause("创建数据目录: " + st.error().Message(), st.error()));
  }
  // The folder is used by the real path it has now: a link named as the data folder that a command
  // re-points later moves no conversation.
  const std::string named = data_dir;
  if (auto real = base::RealPathWalkUp(data_dir)) data_dir = *real;
  if (!made.empty()) made = base::RealPathWalkUp(made).value_or(made);
  // One server a data folder: a second one would write the same conversations and sweep away those
  // the first is running. The lock is on the folder itself, so no file of it that a tidy-up
  // removes lets a second server in, and none is left after a crash.
  base::UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return base::Err(base::PathError("open", data_dir, errno));
  VYX_ASSIGN_OR_RETURN(bool locked, base::LockOpenFile(dir.get(), data_dir));
  if (!locked) return base::Errf("数据目录 {} 正由另一个 vyxh server 使用", data_dir);
  // An older build's server holds its lock file while it serves; one that is free is left over.
  VYX_ASSIGN_OR_RETURN(std::optional<base::UniqueFd> older, base::LockFileAt(dir.get(), kOlderLockFile, data_dir, false));
  if (!older) return base::Errf("数据目录 {} 正由另一个 vyxh server 使用", data_dir);
  base::RemoveLockFileAt(dir.get(), kOlderLockFile, std::move(*older));
  // What this start made goes again when it is refused from here on (under the lock, so never
  // what another server's start made meanwhile): a start that never served leaves no empty data
  // folder behind.
  base::ScopeExit refused([&] { RemoveMade(data_dir, made); });
  // Its token and every conversation are kept from the commands and file tools of every harness
  // of this settings home, by the name given and the real path.
  VYX_RETURN_IF_ERROR(tools::HideFolder(named));
  if (token.empty()) {
    VYX_ASSIGN_OR_RETURN(token, LoadOrCreateToken(base::JoinPath(data_dir, "token")));
  }
  refused.Dismiss();
  auto server = std::shared_ptr<Server>(
      new Server(std::move(data_dir), std::move(dir), std::move(token), std::move(admin_token)));
  server->made_ = std::move(made);
  server->RemoveUnanswered();
  return server;
}

void Server::Abandon() { RemoveMade(data_dir_, made_); }

bool Server::FromUser(const base::http::ServerRequest& r) const {
  return base::http::Server::SecretMatches(r.Header(kAdminHeader), admin_token_);
}

std::string Server::ConversationDir(const std::string& sid) const {
  return base::JoinPath(base::JoinPath(data_dir_, kConversationsDir), sid);
}

void Server::SetClientFactory(ClientFactory factory) {
  base::MutexLock lock(mu_);
  client_factory_ = std::move(factory);
}

void Server::SetPointHook(PointHook hook) {
  base::MutexLock lock(mu_);
  point_hook_ = std::move(hook);
}

void Server::Reach(std::string_view point) {
  PointHook hook;
  {
    base::MutexLock lock(mu_);
    if (!point_hook_) return;
    hook = point_hook_;
  }
  hook(point);
}

base::Result<std::shared_ptr<Session>> Server::BuildSession(SessionMeta meta, bool fresh) {
  ClientFactory factory;
  {
    base::MutexLock lock(mu_);
    factory = client_factory_;
  }
  auto client = factory();
  if (!client) return base::Err(base::Error::WithCause("构建模型客户端: " + client.error().Message(), client.error()));
  auto loaded = config::LoadFileForUpdate();
  if (!loaded) return base::Err(base::Error::WithCause("读取配置: " + loaded.error().Message(), loaded.error()));
  auto settings = std::make_shared<config::Settings>(std::move(*loaded));
  // A blank policy names none: the settings' policy holds, never "off".
  if (config::PolicyGiven(meta.policy)) settings->policy = config::NormalizePolicy(meta.policy);
  // A conversation created without automatic approval never approves automatically, whatever the
  // settings file says.
  settings->auto_approve = meta.auto_approve;

  agent::Options o;
  std::string dir = ConversationDir(meta.id);
  o.workspace = meta.workspace;
  o.own_workspace = base::JoinPath(dir, kOwnWorkspaceDir);
  o.client = std::move(*client);
  o.settings = settings;
  o.host = std::make_shared<DeferredHost>(meta.auto_approve);
  o.max_steps = meta.max_steps;
  o.system_prompt = meta.system_prompt;
  o.host_context = meta.host_context;
  o.default_skill = meta.default_skill;
  o.disabled_tools = meta.disabled_tools;
  o.store_root = dir;
  // Kept with the conversation: its history names these files, and an idle conversation is
  // unloaded and loaded again.
  o.artifacts_dir = base::JoinPath(dir, "artifacts");
  VYX_ASSIGN_OR_RETURN(auto harness, agent::Build(std::move(o)));

  std::string notice = harness->Fs()->IgnoredGrantsNotice();
  auto s = std::make_shared<Session>(dir, std::move(meta), std::move(harness), SettingsFingerprint());
  if (!notice.empty()) {
    base::Log("server: 会话 {}: {}", s->ID(), notice);
    s->StartNotice() = std::move(notice);
  }
  RegisterStoredClientTools(*s);
  if (fresh) {
    // Nothing saved yet: reading the folder would only cost descriptors.
    s->SetSavedMark(s->MarkOfHistory());
    s->MarkLoaded();
    return s;
  }
  VYX_RETURN_IF_ERROR(s->LoadNumbering());
  VYX_RETURN_IF_ERROR(s->RestoreSaved());
  return s;
}

base::Result<std::shared_ptr<Session>> Server::NewSession(const base::Context& ctx, const VyxSessionConfig* config) {
  base::SemaphoreSlot turn(disk_work_);
  VYX_RETURN_IF_ERROR(turn.Acquire(ctx));
  // The folder is made exclusively: an id that names an existing conversation is drawn again, so
  // no conversation's folder or meta is ever taken over.
  std::string sid, dir;
  for (;;) {
    sid = NewSID();
    dir = ConversationDir(sid);
    if (::mkdir(dir.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return base::Err(base::PathError("mkdir", dir, errno));
  }
  // A half-made conversation would list without a harness that could ever be built for it.
  bool made = false;
  auto unmake = base::ScopeExit([&] {
    if (!made) RemoveConversation(sid);
  });
  // Held until the conversation is in the table: a request that names it meanwhile (it is listed
  // once its meta is written) waits and finds this one instead of loading a second copy.
  LoadLockRef load_lock(*this, sid);
  base::MutexLock hold(*load_lock);
  VYX_RETURN_IF_ERROR(base::MkdirAll(base::JoinPath(dir, kResponsesDir), 0755));
  SessionMeta meta;
  meta.id = sid;
  meta.created_at = base::Rfc3339Nano(std::chrono::system_clock::now());
  meta.workspace = WorkspaceFor(config, dir);
  VYX_RETURN_IF_ERROR(base::MkdirAll(meta.workspace, 0755));
  if (config != nullptr) {
    meta.system_prompt = config->system_prompt;
    meta.host_context = config->host_context;
    meta.default_skill = config->default_skill;
    meta.policy = config->policy;
    meta.max_steps = config->max_steps;
    meta.disabled_tools = config->disabled_tools;
    meta.auto_approve = config->auto_approve.value_or(false);
  }
  VYX_RETURN_IF_ERROR(WriteMeta(dir, meta));
  VYX_ASSIGN_OR_RETURN(auto s, BuildSession(std::move(meta), true));
  Insert(s);
  made = true;
  return s;
}

base::Result<std::shared_ptr<Session>> Server::GetSession(const std::string& id) {
  if (!ValidSID(id)) return base::Err(MakeApiError("not_found", "unknown session " + id));
  auto loaded = [](const std::shared_ptr<Session>& s) -> base::Result<std::shared_ptr<Session>> {
    if (s->Archived()) return base::Err(MakeApiError("not_found", "session is archived"));
    return s;
  };
  {
    base::MutexLock lock(mu_);
    if (auto s = HandOut(id)) return loaded(s);
  }
  LoadLockRef load_lock(*this, id);
  std::string dir = ConversationDir(id);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || Discarded(id)) return base::Err(MakeApiError("not_found", "unknown session " + id));

  base::SemaphoreSlot turn(disk_work_);
  (void)turn.Acquire(base::Context::Background());  // cannot fail without a context that ends
  base::MutexLock hold(*load_lock);
  {
    base::MutexLock lock(mu_);
    if (auto s = HandOut(id)) return loaded(s);
  }
  auto meta = ReadMeta(dir);
  // Only a record that was read and is wrong (or missing) blames the stored data: one that could not
  // be read (out of descriptors, say) is the server's failure.
  if (!meta && !meta.error().Is(base::ErrorKind::kInvalidArgument) && !meta.error().Is(base::ErrorKind::kNotFound)) {
    return base::Err(MakeApiError("server_error", "load session: " + meta.error().Message()));
  }
  if (meta && meta->id != id) meta = base::Errf("meta.json names conversation {}", base::Quote(meta->id));
  if (!meta) return base::Err(MakeApiError("invalid_request", "corrupt session meta: " + meta.error().Message()));
  if (meta->archived) return base::Err(MakeApiError("not_found", "session is archived"));
  std::optional<CarriedState> carried;
  {
    base::MutexLock lock(mu_);
    if (auto it = carried_.find(id); it != carried_.end()) {
      carried = std::move(it->second);
      carried_.erase(it);
    }
  }
  auto s = BuildSession(std::move(*meta), false);
  if (!s) {
    if (carried) {
      base::MutexLock lock(mu_);
      carried_.try_emplace(id, std::move(*carried));
    }
    return base::Err(MakeApiError("server_error", "load session: " + s.error().Message()));
  }
  if (carried) RestoreCarried(**s, *carried);
  Insert(*s);
  return *s;
}

std::shared_ptr<Session> Server::HandOut(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second.last_used = std::chrono::steady_clock::now();
  ++it->second.uses;
  return it->second.session;
}

void Server::Insert(const std::shared_ptr<Session>& s) {
  {
    base::MutexLock lock(mu_);
    sessions_[s->ID()] = Loaded{s, std::chrono::steady_clock::now(), 1};
  }
  {
    std::lock_guard lock(unloader_mu_);
    unload_asked_ = true;
  }
  unloader_cv_.notify_one();
}

void Server::RestoreCarried(Session& s, const CarriedState& carried) {
  // A model chosen under settings that changed since would have given way to the default at the
  // next request, as the fresh client does.
  if (!carried.model.empty() && carried.client_fp == SettingsFingerprint()) TrySwitchModel(s, carried.model);
  s.Restore(carried);
  s.MarkLoaded();
}

Server::LoadLockRef::LoadLockRef(Server& server, std::string id) : server_(server), id_(std::move(id)) {
  base::MutexLock lock(server_.mu_);
  auto& slot = server_.load_locks_[id_];
  if (!slot) slot = std::make_shared<base::Mutex>();
  mu_ = slot;
}

Server::LoadLockRef::~LoadLockRef() {
  base::MutexLock lock(server_.mu_);
  mu_.reset();
  // Every id looked up, existing or not, would otherwise keep its entry for the server's life.
  auto it = server_.load_locks_.find(id_);
  if (it != server_.load_locks_.end() && it->second.use_count() == 1) server_.load_locks_.erase(it);
}

// Half the processors, at least two: the rest stay for the streams already running.
size_t Server::DiskWorkSlots() { return std::max<size_t>(2, std::thread::hardware_concurrency() / 2); }

bool Server::HasLoadLock(const std::string& id) {
  base::MutexLock lock(mu_);
  return load_locks_.count(id) != 0;
}

size_t Server::DiskWorkWaiting() { return disk_work_.Waiting(); }

void Server::DropSession(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    base::MutexLock lock(mu_);
    carried_.erase(id);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = std::move(it->second.session);
    sessions_.erase(it);
  }
  s->Harness()->StopBackground();
  s->Harness()->Close();
}

void Server::DiscardSession(const Session& session) {
  const std::string id = session.ID();
  DropSession(id);
  RemoveConversation(id);
}

void Server::RemoveConversation(const std::string& id) {
  if (auto st = base::RemoveAll(ConversationDir(id)); !st) {
    base::Log("server: remove refused conversation {} (tried again later): {}", id, st.error().Message());
    base::MutexLock lock(mu_);
    discarded_.insert(id);
  }
}

bool Server::Discarded(const std::string& id) {
  base::MutexLock lock(mu_);
  return discarded_.count(id) != 0;
}

void Server::RemoveDiscarded() {
  std::set<std::string> ids;
  {
    base::MutexLock lock(mu_);
    ids = discarded_;
  }
  for (const std::string& id : ids) {
    if (!base::RemoveAll(ConversationDir(id))) continue;
    base::MutexLock lock(mu_);
    discarded_.erase(id);
  }
}

void Server::RemoveUnanswered() {
  std::string root = base::JoinPath(data_dir_, kConversationsDir);
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return;
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(d)) {
    if (ValidSID(e->d_name)) ids.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& id : ids) {
    std::string dir = ConversationDir(id);
    auto snapshots = ScanMaxSeq(dir);
    if (!snapshots || *snapshots != 0 || !base::IsDir(dir)) continue;
    auto meta = ReadMeta(dir);
    if (meta && meta->archived) continue;
    // What the agent's commands left in the conversation's own workspace is the user's.
    std::string workspace = base::JoinPath(dir, kOwnWorkspaceDir);
    auto held = base::HoldsEntries(workspace);
    if (held ? *held : !held.error().Is(base::ErrorKind::kNotFound)) continue;
    if (auto st = base::RemoveAll(dir); st) {
      base::Log("server: conversation {} removed: nothing of it was answered (made or run when the server stopped)", id);
    }
  }
}

base::Result<std::vector<SessionMeta>> Server::ListConversations() {
  std::set<std::string> discarded;
  {
    base::MutexLock lock(mu_);
    discarded = discarded_;
  }
  std::vector<SessionMeta> out;
  std::string root = base::JoinPath(data_dir_, kConversationsDir);
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return base::Err(base::PathError("open", root, errno));
  auto close = base::ScopeExit([d] { ::closedir(d); });
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string dir = base::JoinPath(root, name);
    if (!base::IsDir(dir) || discarded.count(name) != 0) continue;
    auto meta = ReadMeta(dir);
    // A meta that names another conversation (a copied folder) would build over that one's files.
    if (meta && meta->id == name) out.push_back(std::move(*meta));
    if (!meta && meta.error().Is(base::ErrorKind::kExhausted)) return base::Err(meta.error());
  }
  auto when = [](const SessionMeta& m) {
    return base::ParseRfc3339(m.created_at).value_or(std::chrono::system_clock::time_point{});
  };
  std::stable_sort(out.begin(), out.end(), [&](const SessionMeta& a, const SessionMeta& b) { return when(a) > when(b); });
  return out;
}

// ---- Unloading ----

size_t Server::MaxLoadedFor(size_t open_file_limit) {
  return std::clamp<size_t>(open_file_limit / 16, 4, kMaxLoaded);
}

void Server::SetLoadLimits(size_t max_loaded, std::chrono::milliseconds idle, size_t max_bytes) {
  {
    base::MutexLock lock(mu_);
    max_loaded_ = max_loaded;
    idle_limit_ = idle;
    max_loaded_bytes_ = max_bytes;
  }
  {
    std::lock_guard lock(unloader_mu_);
    unload_asked_ = true;
  }
  unloader_cv_.notify_one();
}

bool Server::IsLoaded(const std::string& id) {
  base::MutexLock lock(mu_);
  return sessions_.count(id) != 0;
}

size_t Server::UnloadIdle() {
  // One look at a time: two would each hold a conversation the other then finds in use.
  std::lock_guard one(unload_mu_);
  // Under the lock only the table is read: the sizes of the histories and whether a conversation
  // can go are asked outside it.
  struct Seen {
    std::string id;
    uint64_t uses = 0;
    bool in_use = false;
    bool over = false;  // past the count or idle too long
    std::shared_ptr<Session> session;
  };
  std::vector<Seen> seen;
  size_t max_bytes = 0;
  {
    base::MutexLock lock(mu_);
    auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::chrono::steady_clock::time_point, const std::string*>> order;
    for (auto& [id, entry] : sessions_) {
      // Held by a request, a stream or a turn: in use right now.
      if (entry.session.use_count() > 1) entry.last_used = now;
      order.emplace_back(entry.last_used, &id);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < order.size(); ++i) {
      const Loaded& entry = sessions_.at(*order[i].second);
      seen.push_back({*order[i].second, entry.uses, entry.session.use_count() > 1,
                      i >= max_loaded_ || now - entry.last_used >= idle_limit_, entry.session});
    }
    max_bytes = max_loaded_bytes_;
  }
  std::vector<std::pair<std::string, uint64_t>> candidates;
  size_t bytes = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    bytes += seen[i].session->HistoryBytes();
    if (!seen[i].in_use && (seen[i].over || (i > 0 && bytes > max_bytes))) {
      candidates.emplace_back(seen[i].id, seen[i].uses);
    }
  }
  seen.clear();  // an unload finds the table's reference and its own only
  size_t unloaded = 0;
  for (const auto& [id, uses] : candidates) unloaded += TryUnload(id, uses) ? 1 : 0;
  return unloaded;
}

bool Server::TryUnload(const std::string& id, uint64_t uses) {
  std::shared_ptr<Session> s;
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.uses != uses) return false;
    s = it->second.session;
  }
  if (!s->Unloadable()) return false;
  Reach("unload");
  // A load of the same conversation waits until this one is gone and its state carried.
  LoadLockRef load_lock(*this, id);
  base::MutexLock hold(*load_lock);
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    // Nobody took it since it was found unloadable: the table's reference and this one.
    if (it == sessions_.end() || it->second.uses != uses || it->second.session.use_count() != 2) return false;
    sessions_.erase(it);
  }
  // Out of the table, nobody else can take it: a request no longer changes what is carried while
  // it is read.
  Reach("carry");
  CarriedState carried = s->Carry();
  {
    base::MutexLock lock(mu_);
    carried_[id] = std::move(carried);
  }
  // Nothing runs in it; Close ends its writers (its artifacts folder stays with the conversation).
  s->Harness()->Close();
  return true;
}

void Server::Unloader(std::stop_token stop) {
  std::unique_lock lock(unloader_mu_);
  while (!stop.stop_requested()) {
    std::chrono::milliseconds period;
    {
      base::MutexLock table(mu_);
      period = std::clamp<std::chrono::milliseconds>(idle_limit_, std::chrono::seconds(1), std::chrono::minutes(1));
    }
    unloader_cv_.wait_for(lock, stop, period, [&] { return unload_asked_; });
    if (stop.stop_requested()) return;
    unload_asked_ = false;
    lock.unlock();
    RemoveDiscarded();
    (void)UnloadIdle();
    lock.lock();
  }
}

std::vector<std::shared_ptr<Session>> Server::LoadedSessions() {
  std::vector<std::shared_ptr<Session>> loaded;
  base::MutexLock lock(mu_);
  for (const auto& [id, entry] : sessions_) loaded.push_back(entry.session);
  return loaded;
}

void Server::CancelTurns() {
  stopping_.store(true);
  for (const auto& s : LoadedSessions()) (void)s->CancelTurn();
}

void Server::StreamOpened() {
  base::MutexLock lock(streams_mu_);
  ++open_streams_;
}

void Server::StreamClosed() {
  base::MutexLock lock(streams_mu_);
  if (--open_streams_ == 0) streams_ended_.NotifyAll();
}

bool Server::WaitStreamsEnded(std::chrono::milliseconds limit) {
  base::MutexLock lock(streams_mu_);
  return streams_ended_.WaitFor(streams_mu_, limit, [&]() VYX_REQUIRES(streams_mu_) { return open_streams_ == 0; });
}

void Server::WaitSettled(std::chrono::milliseconds limit) {
  for (const auto& s : LoadedSessions()) (void)s->WaitTurn(limit);  // each gets the full limit
}

void Server::DropAll() {
  std::vector<std::string> ids;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (const std::string& id : ids) DropSession(id);
}

}  // namespace vyx::server
