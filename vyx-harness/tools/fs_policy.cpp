/*
 * Decides which paths the tools may read or write, and opens the allowed ones. A call first
 * resolves its path as text and passes a check (CheckRead, or AuthorizeWrite on top of
 * CheckWrite), then opens the result with OpenRead, OpenWrite or OpenWritten, which test again
 * what was really opened. A refused outside write leaves an entry in denied_, and only such an
 * entry lets Escalate or AskAndEscalate put the question to the host. Folders granted on approval
 * enter grants_ and two files, which LoadGrants compares when the next policy is constructed.
 */
#include "vyx-harness/tools/fs_policy.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "vyx-harness/tools/artifacts.h"
#include "vyx-harness/tools/hidden_paths.h"
#include "vyx-harness/tools/kernel_views.h"

namespace vyx::tools {
namespace {

// Falls back to the path as given when it cannot be resolved, so the comparisons below have a text
// to work on either way.
std::string RealPath(const std::string& path) {
  auto real = base::RealPathWalkUp(path);
  return real ? *real : path;
}

std::string AbsOrGiven(std::string_view path) {
  auto abs = base::AbsPath(path);
  return abs ? *abs : std::string(path);
}

// Compares text by whole components: with root /ws, both /ws and /ws/a are within, but /ws2 is
// not, because the character after the prefix must be '/'. The root "/" needs its own branch,
// since in /a the character after the prefix is 'a'. Both arguments must already be cleaned, as a
// ".." inside path would go unnoticed.
bool Within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return base::HasPrefix(path, "/");
  return path.size() > root.size() && base::HasPrefix(path, root) && path[root.size()] == '/';
}

// A NUL byte would cut the path short at the system call and name another file.
base::Status RefuseNul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return base::Ok();
  return base::Err(base::Error(fmt::format("invalid path {}: it contains a NUL byte", base::Quote(path)),
                               base::ErrorKind::kInvalidArgument));
}

// CheckWrite records its denial under the name "write", so the key must not depend on the tool: a
// retry by edit of /data/x then finds the same "write:/data/x".
std::string DenialKey(std::string_view tool, const std::string& resolved) {
  // write and edit share one denial: an edit counts as a write.
  (void)tool;
  return "write:" + resolved;
}

// A JSON array of texts, or nothing (unreadable or malformed files count as empty).
std::vector<std::string> ReadStringArray(const base::Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    // One entry that is not a text voids the whole list, so a malformed file yields no folders at
    // all instead of some of them.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

base::Result<base::Json> ReadJsonFile(const std::string& path) {
  VYX_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path, 4 << 20));
  return base::ParseJson(text);
}

// The grants file's layout: sorted, one entry per line indented by two blanks, no final line break.
std::string GrantsFileText(const std::vector<std::string>& folders) {
  base::Json arr = base::Json::array();
  for (const auto& f : folders) arr.push_back(f);
  base::JsonStyle style;
  style.indent = 2;
  return base::WriteJson(arr, style);
}

}  // namespace

FsPolicy::FsPolicy(std::string workspace, bool observe, bool read_limit, std::shared_ptr<Host> host,
                   std::string settings_home, std::shared_ptr<base::OpenedDir> opened)
    : settings_home_(std::move(settings_home)), host_(std::move(host)) {
  // The order of the steps matters from here on: the descriptor and the real path are both taken
  // from workspace_, and LoadGrants at the end needs them as well as settings_home_ and home_.
  workspace_ = AbsOrGiven(workspace);
  // Opened now (unless the session did so at its start), before any command of the session runs,
  // so that a later swap of the folder's path cannot move the walks elsewhere. A workspace missing
  // now is opened at its first use.
  ws_dir_ = opened ? std::move(opened) : std::make_shared<base::OpenedDir>(workspace_);
  auto real = base::RealPathWalkUp(workspace_);
  // Both spellings of the workspace are kept because a tool may name a file by either one when the
  // workspace was reached through a link.
  ws_real_ = real ? *real : workspace_;
  std::string home = base::HomeDir();
  if (!home.empty()) home_ = base::CleanPath(home);
  observe_ = observe;
  read_limit_ = read_limit;
  LoadGrants();
}

std::shared_ptr<FsPolicy> NewFsPolicy(std::string workspace, bool observe, bool read_limit,
                                      std::shared_ptr<Host> host, std::string settings_home,
                                      std::shared_ptr<base::OpenedDir> opened) {
  return std::make_shared<FsPolicy>(std::move(workspace), observe, read_limit, std::move(host),
                                    std::move(settings_home), std::move(opened));
}

void FsPolicy::SetPolicy(bool observe, bool read_limit) {
  // Both switches change under one lock, so Limits() cannot return one old and one new value.
  base::MutexLock lock(mu_);
  observe_ = observe;
  read_limit_ = read_limit;
}

PolicyLimits FsPolicy::Limits() const {
  base::MutexLock lock(mu_);
  return PolicyLimits{observe_, read_limit_};
}

void FsPolicy::SetHost(std::shared_ptr<Host> host) {
  base::MutexLock lock(host_mu_);
  host_ = std::move(host);
}

std::shared_ptr<Host> FsPolicy::GetHost() const {
  base::MutexLock lock(host_mu_);
  // Hands out a shared pointer, so a prompt in progress keeps its host alive even if SetHost
  // replaces it meanwhile.
  return host_;
}

// Built on the real path so that IsProtectedFile can compare it with a path whose links were
// resolved.
std::string FsPolicy::GrantsPath() const { return base::JoinPath(ws_real_, ".vyx/grants.json"); }

std::string FsPolicy::ApprovalsPath() const {
  if (settings_home_.empty()) return "";
  return base::JoinPath(AbsOrGiven(settings_home_), kApprovedGrantsFile);
}

std::string FsPolicy::Resolve(std::string_view path) const {
  if (!base::HasPrefix(path, "/")) return base::JoinPath(workspace_, path);
  return base::CleanPath(path);
}

bool FsPolicy::InWorkspace(std::string_view path) const {
  // Links are resolved before comparing, so a link inside the workspace that points elsewhere
  // counts as outside. With /home/u/ws linked to /data/ws, the path /home/u/ws/a becomes
  // /data/ws/a and matches ws_real_, not workspace_.
  std::string real = RealPath(AbsOrGiven(path));
  return Within(real, workspace_) || Within(real, ws_real_);
}

bool FsPolicy::IsProtectedFile(const std::string& resolved) const {
  std::string real = RealPath(resolved);
  std::string grants = GrantsPath();
  if (resolved == grants || real == grants) return true;
  std::string approvals = ApprovalsPath();
  if (approvals.empty()) return false;
  // The settings home may itself be reached through a link, and ApprovalsPath does not resolve it,
  // so the real paths of both sides are compared too.
  return resolved == approvals || real == approvals || real == RealPath(approvals);
}

base::Error FsPolicy::ReadRefusal(std::string_view path) const {
  return base::Error(fmt::format(
      "[read-policy: path {} is outside the workspace {}; reading outside the workspace is not "
      "permitted in this mode]",
      base::Quote(path), base::Quote(workspace_)));
}

base::Error FsPolicy::OutsideRefusal(std::string_view path) const {
  return base::Error(fmt::format(
      "[sandbox: file access denied under write-workspace mode] path {} is outside the "
      "workspace {}; to write it, user approval is required and was not granted (or no host is "
      "available) — this is final for this file",
      base::Quote(path), base::Quote(workspace_)));
}

std::vector<std::string> FsPolicy::OpenedAgain() const {
  std::vector<std::string> open = {workspace_, ws_real_};
  if (artifacts_) {
    for (std::string& p : artifacts_->Paths()) open.push_back(std::move(p));
  }
  return open;
}

// The judgement rests on resolved; path is only what the caller typed, kept for the message.
base::Status FsPolicy::RefuseOffLimits(std::string_view path, const std::string& resolved) const {
  VYX_RETURN_IF_ERROR(RefuseKernelPath(path, resolved));
  if (IsHiddenPath(resolved, OpenedAgain())) return base::Err(HiddenPathRefusal(std::string(path)));
  return base::Ok();
}

base::Status FsPolicy::RefuseOffLimitsFd(std::string_view path, int fd, std::string_view name) const {
  VYX_RETURN_IF_ERROR(RefuseKernelFd(path, fd));
  // A hard link the user made to a hidden file is that file under another name.
  struct stat st;
  // With a name, fd is the folder and the name may not exist yet; fstatat then fails, the identity
  // test is skipped and the path test below still applies. AT_SYMLINK_NOFOLLOW looks at the entry
  // itself and not at the target of a link.
  const int got = name.empty() ? ::fstat(fd, &st) : ::fstatat(fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (got == 0 && HiddenFileIds().Holds(st)) return base::Err(HiddenPathRefusal(std::string(path)));
  // What the descriptor is, not what its path said when checked: a link swapped in between is seen.
  char buf[PATH_MAX];
  // readlink writes no closing NUL, so the text is built from the returned length n.
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return base::Ok();
  std::string opened(buf, static_cast<size_t>(n));
  std::string real = name.empty() ? opened : base::JoinPath(opened, name);
  // Descriptors without a path, such as pipes, read as "pipe:[...]"; that is not an absolute path,
  // so there is nothing to compare.
  if (!base::IsAbsPath(real) || !IsHiddenPath(real, OpenedAgain())) return base::Ok();
  return base::Err(HiddenPathRefusal(std::string(path)));
}

base::Result<std::string> FsPolicy::CheckRead(std::string_view path) const {
  VYX_RETURN_IF_ERROR(RefuseNul(path));
  std::string resolved = Resolve(path);
  // Comes before the read limit is looked at, because these paths are refused even when reading
  // outside the workspace is allowed.
  VYX_RETURN_IF_ERROR(RefuseOffLimits(path, resolved));
  if (!Limits().read_limit || InWorkspace(resolved)) return resolved;
  return base::Err(ReadRefusal(path));
}

base::Result<BeneathRoot> FsPolicy::WorkspaceRoot() const {
  // The descriptor stays owned by ws_dir_. If the workspace cannot be opened, the error goes to
  // the caller and no walk by path takes its place.
  VYX_ASSIGN_OR_RETURN(int fd, ws_dir_->Fd());
  return BeneathRoot{fd, {workspace_, ws_real_}};
}

// Tries the path as named first and the resolved one second. A path that names the workspace but
// leads out through a link therefore still gets a relative part, and it is the walk beneath the
// root that refuses it. With root /ws, /ws/src/a.cc gives "src/a.cc" and /ws itself gives "",
// which differs from nothing.
std::optional<std::string> FsPolicy::RelInWorkspace(const std::string& resolved) const {
  auto below = [](const std::string& path, const std::string& root) -> std::optional<std::string> {
    if (!Within(path, root)) return std::nullopt;
    // Cutting the root off /ws/src/a.cc leaves "/src/a.cc"; the slash must go, or the rest would
    // be an absolute path and not one relative to the descriptor.
    std::string rel = path.substr(root.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    return rel;
  };
  for (const std::string& path : {resolved, RealPath(resolved)}) {
    for (const std::string* root : {&workspace_, &ws_real_}) {
      if (auto rel = below(path, *root)) return rel;
    }
  }
  return std::nullopt;
}

base::Result<base::UniqueFd> FsPolicy::OpenRead(std::string_view path, const std::string& resolved, int flags,
                                                std::string_view op) const {
  if (!Limits().read_limit) {
    VYX_ASSIGN_OR_RETURN(base::UniqueFd opened, OpenOutsideKernelViews(path, resolved, flags, op));
    // The test follows the open, since only the descriptor tells which file was reached; on a
    // refusal, opened closes it on the way out.
    VYX_RETURN_IF_ERROR(RefuseOffLimitsFd(path, opened.get()));
    return opened;
  }
  // The limit is applied again here and not taken from CheckRead: links on the path, or the switch
  // itself, may have changed since that check.
  std::optional<std::string> rel = RelInWorkspace(resolved);
  if (!rel) return base::Err(ReadRefusal(path).WithPayload(OutsideRoot{}));
  VYX_ASSIGN_OR_RETURN(BeneathRoot root, WorkspaceRoot());
  auto opened = OpenBeneath(root, *rel, flags, op, resolved);
  // Only an escape from the root is reworded as the read limit's refusal; other failures, such as
  // a missing file, keep their own error.
  if (!opened && opened.error().As<OutsideRoot>() != nullptr) {
    return base::Err(ReadRefusal(path).WithPayload(OutsideRoot{}));
  }
  if (opened) VYX_RETURN_IF_ERROR(RefuseOffLimitsFd(path, opened->get()));
  return opened;
}

// The lock is held across the open, so two threads cannot both open and store the same folder.
// Later calls get the stored descriptor, which still means the original folder after a rename. It
// belongs to grant_fds_, so callers must not close it. A failed open stores nothing, and the next
// call tries again.
base::Result<int> FsPolicy::GrantedDir(const std::string& folder) {
  base::MutexLock lock(fd_mu_);
  auto it = grant_fds_.find(folder);
  if (it == grant_fds_.end()) {
    VYX_RETURN_IF_ERROR(base::MkdirAll(folder, 0755));
    // O_PATH gives a descriptor that serves as a starting point for openat and the like without
    // needing read permission on the folder.
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Err(base::PathError("open", folder, errno));
    it = grant_fds_.emplace(folder, base::UniqueFd(fd)).first;
  }
  return it->second.get();
}

base::Result<WriteTarget> FsPolicy::OpenWrite(std::string_view path, const WriteAuth& auth) {
  VYX_ASSIGN_OR_RETURN(WriteTarget target, OpenWriteFolder(path, auth));
  // Tests the folder together with the file name, on all three routes of OpenWriteFolder,
  // escalated writes included.
  VYX_RETURN_IF_ERROR(RefuseOffLimitsFd(path, target.dir.get(), target.name));
  return target;
}

base::Result<WriteTarget> FsPolicy::OpenWriteFolder(std::string_view path, const WriteAuth& auth) {
  const std::string& resolved = auth.resolved;
  // Of the three routes, this one skips both the walk beneath the workspace and the grant test.
  // /a/b/c.txt gives a descriptor of /a/b and the name "c.txt".
  if (auth.escalated) {
    // The user approved this very path: it is used as named.
    std::string dir = base::DirName(resolved);
    VYX_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Err(base::PathError("open", dir, errno));
    return WriteTarget{base::UniqueFd(fd), base::BaseName(resolved)};
  }
  if (std::optional<std::string> rel = RelInWorkspace(resolved)) {
    VYX_ASSIGN_OR_RETURN(BeneathRoot root, WorkspaceRoot());
    auto parent = OpenParentBeneath(root, *rel, true, resolved);
    if (!parent) {
      if (parent.error().As<OutsideRoot>() != nullptr) return base::Err(OutsideRefusal(path));
      return base::Err(parent.error());
    }
    return WriteTarget{std::move(parent->dir), std::move(parent->name)};
  }
  {
    // The grant is looked up again at the time of use. The lock ends with this block because
    // GrantedDir works on the disk and takes fd_mu_.
    base::MutexLock lock(mu_);
    if (!DirGrantedLocked(resolved)) return base::Err(OutsideRefusal(path));
  }
  VYX_ASSIGN_OR_RETURN(int granted, GrantedDir(base::DirName(resolved)));
  // WriteTarget closes its descriptor when it goes, so it gets a duplicate and the stored one
  // stays open for later writes. The 3 keeps the duplicate off the numbers 0 to 2 of the standard
  // streams.
  int fd = ::fcntl(granted, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return base::Err(base::PathError("open", base::DirName(resolved), errno));
  return WriteTarget{base::UniqueFd(fd), base::BaseName(resolved)};
}

base::Result<base::UniqueFd> FsPolicy::OpenWritten(std::string_view path, const WriteAuth& auth, int flags) {
  const std::string& resolved = auth.resolved;
  if (!auth.escalated) {
    if (std::optional<std::string> rel = RelInWorkspace(resolved)) {
      VYX_ASSIGN_OR_RETURN(BeneathRoot root, WorkspaceRoot());
      auto opened = OpenBeneath(root, *rel, flags, "open", resolved);
      if (!opened && opened.error().As<OutsideRoot>() != nullptr) return base::Err(OutsideRefusal(path));
      if (opened) VYX_RETURN_IF_ERROR(RefuseOffLimitsFd(path, opened->get()));
      return opened;
    }
  }
  // Reached for escalated writes and for files in granted folders. OpenWrite repeats the grant and
  // hidden path tests, and may create the missing folder.
  VYX_ASSIGN_OR_RETURN(WriteTarget target, OpenWrite(path, auth));
  int fd;
  // A signal can interrupt the open before it finishes; that is no failure of the file, so it is
  // tried again.
  do {
    fd = ::openat(target.dir.get(), target.name.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Err(base::PathError("open", resolved, errno));
  base::UniqueFd opened(fd);
  // OpenWrite examined the name without following a link, but openat follows one unless flags
  // forbid it, so the file actually reached is tested as well. opened already owns fd, so a
  // refusal closes it.
  VYX_RETURN_IF_ERROR(RefuseOffLimitsFd(path, fd));
  return opened;
}

// A grant covers the files directly in a folder and not its subfolders: /data/out in grants_
// admits /data/out/a.txt but not /data/out/sub/b.txt. The caller must hold mu_.
bool FsPolicy::DirGrantedLocked(const std::string& resolved) const {
  return grants_.count(base::DirName(resolved)) > 0;
}

base::Result<std::string> FsPolicy::CheckWrite(std::string_view path, bool require_read) {
  VYX_RETURN_IF_ERROR(RefuseNul(path));
  std::string resolved = Resolve(path);
  VYX_RETURN_IF_ERROR(RefuseOffLimits(path, resolved));
  // Must stay ahead of the outside test: returning here records no denial, and without one neither
  // Escalate nor AskAndEscalate will ask the user about a protected file.
  if (IsProtectedFile(resolved)) {
    return base::Errf(
        "refusing to modify {}: the workspace grant table (.vyx/grants.json) can only grow through "
        "user-approved escalation prompts, never by direct writes — request the escalation through "
        "the normal flow instead",
        base::Quote(path));
  }
  bool was_read;
  bool observe;
  {
    // Copies what is needed and lets go of the lock, because InWorkspace below goes to the file
    // system.
    base::MutexLock lock(mu_);
    was_read = read_.count(resolved) > 0;
    observe = observe_;
  }
  bool inside = InWorkspace(resolved);
  if (!inside) {
    base::MutexLock lock(mu_);
    if (!DirGrantedLocked(resolved)) {
      // This entry is what Escalate and AskAndEscalate look for. The other refusals in this method
      // record none, so they do not open the way to a prompt.
      denied_[DenialKey("write", resolved)] = "write-workspace";
      return base::Err(OutsideRefusal(path));
    }
  }
  struct stat st;
  // A successful stat means the file exists; a new file has nothing to read first and passes. The
  // stat comes last, so it is skipped when the earlier conditions already settle the matter.
  if (observe && require_read && !was_read && ::stat(resolved.c_str(), &st) == 0) {
    return base::Errf(
        "refusing to modify {}: read it first with the read tool (the default fs-observation-policy "
        "requires it). If you just created or edited it in this session, that already counts",
        base::Quote(path));
  }
  return resolved;
}

base::Result<WriteAuth> FsPolicy::AuthorizeWrite(std::string_view tool, std::string_view path,
                                                 std::string_view sandbox_permissions,
                                                 std::string_view justification) {
  VYX_RETURN_IF_ERROR(RefuseNul(path));
  std::string resolved = Resolve(path);
  // Whatever the user would approve: the kernel's views and the harness's secrets stay shut.
  VYX_RETURN_IF_ERROR(RefuseOffLimits(path, resolved));
  if (!sandbox_permissions.empty()) {
    // The explicit retry does not run CheckWrite again; it relies on the denial that an earlier
    // call recorded for the same resolved path.
    VYX_RETURN_IF_ERROR(Escalate(tool, resolved, sandbox_permissions, justification));
    return WriteAuth{resolved, true};
  }
  auto checked = CheckWrite(path, true);
  if (checked) return WriteAuth{*checked, false};
  std::string reason = (tool == "edit" ? "修改工作区外: " : "写入工作区外: ") + std::string(path);
  // Runs after every failed check, but returns false without a prompt when no denial is recorded
  // for this path, as is normal for the read-first refusal. The caller then gets CheckWrite's own
  // error.
  if (AskAndEscalate(tool, resolved, "danger-full-access", reason)) return WriteAuth{resolved, true};
  return base::Err(checked.error());
}

bool FsPolicy::AskAndEscalate(std::string_view tool, const std::string& resolved, std::string_view mode,
                              std::string_view reason) {
  std::shared_ptr<Host> host = GetHost();
  if (!host) return false;
  std::string key = DenialKey(tool, resolved);
  {
    // Held only for the lookup: the prompt may wait long for the user, and other threads need mu_
    // for their checks meanwhile.
    base::MutexLock lock(mu_);
    if (denied_.count(key) == 0) return false;
  }
  EscalationDecision decision =
      host->ApproveEscalation(base::Context::Background(), tool, resolved, mode, reason);
  // GrantDir takes mu_ itself, so it must be called outside the locked blocks. An empty grant_dir
  // approves this one write and grants no folder.
  if (decision.approved && !decision.grant_dir.empty()) GrantDir(decision.grant_dir);
  {
    base::MutexLock lock(mu_);
    // After a rejection the denial is gone too, so a retry with sandbox_permissions fails until a
    // normal call has been denied again.
    denied_.erase(key);
  }
  return decision.approved;
}

// Unlike AskAndEscalate, every failure here comes back as an error with a text, and a rejection
// leaves the denial in place.
base::Result<bool> FsPolicy::Escalate(std::string_view tool, const std::string& resolved,
                                      std::string_view mode, std::string_view justification) {
  if (base::TrimSpace(justification).empty()) {
    return base::Errf("sandbox_permissions requires a one-sentence justification");
  }
  std::string key = DenialKey(tool, resolved);
  {
    base::MutexLock lock(mu_);
    if (denied_.count(key) == 0) {
      return base::Errf(
          "sandbox_permissions is only valid as a one-shot retry of an operation the sandbox just "
          "denied; there is no recorded denial for this exact {} call — run it normally first and "
          "read the denial marker",
          tool);
    }
  }
  std::shared_ptr<Host> host = GetHost();
  if (!host) return base::Errf("no host available to approve the escalation");
  // Only approved is used from the answer; this route adds no folder to grants_.
  EscalationDecision decision =
      host->ApproveEscalation(base::Context::Background(), tool, resolved, mode, justification);
  if (!decision.approved) {
    return base::Errf(
        "the user rejected the escalation for this {} call — stop and explain, never work around it "
        "(attempting or escalating other calls later is still allowed)",
        tool);
  }
  base::MutexLock lock(mu_);
  // Using up the denial makes the approval one-shot: the next outside write to this path has to be
  // denied and approved anew.
  denied_.erase(key);
  return true;
}

// Must receive the text that Resolve returned, since CheckWrite looks up exactly that. One file
// reached under two names, say through a link, counts as two entries.
void FsPolicy::MarkRead(const std::string& resolved) {
  base::MutexLock lock(mu_);
  read_.insert(resolved);
}

// A file the session wrote counts as read, so a following edit passes the read-first rule.
void FsPolicy::MarkWritten(const std::string& resolved) { MarkRead(resolved); }

void FsPolicy::LoadGrants() {
  // Through the workspace's descriptor, ".vyx" and the file never reached through a link: a link
  // planted there is not read, and no grant comes of it.
  auto doc = [&]() -> base::Result<base::Json> {
    VYX_ASSIGN_OR_RETURN(BeneathRoot root, WorkspaceRoot());
    std::string shown = GrantsPath();
    VYX_ASSIGN_OR_RETURN(base::UniqueFd dir, base::OpenOwnDirsAt(root.fd, ".vyx", base::DirName(shown), 0755, false));
    VYX_ASSIGN_OR_RETURN(std::string text, base::ReadOwnFileAt(dir.get(), "grants.json", shown, 4 << 20));
    return base::ParseJson(text);
  }();
  // A missing file, a malformed one or a workspace that cannot be opened all end the same way: no
  // grants, and no error from the constructor.
  if (!doc) return;
  std::vector<std::string> entries = ReadStringArray(*doc);
  if (entries.empty()) return;

  // Only folders that this machine's user approved for this workspace count.
  std::set<std::string> approved;
  std::string approvals_path = ApprovalsPath();
  if (!approvals_path.empty()) {
    if (auto approvals = ReadJsonFile(approvals_path); approvals && approvals->is_object()) {
      // Keyed by the real path, so a workspace opened through a link finds its record, while a
      // copy of the repository in another folder finds none.
      auto it = approvals->find(ws_real_);
      if (it != approvals->end()) {
        for (const auto& f : ReadStringArray(*it)) approved.insert(base::CleanPath(f));
      }
    }
  }
  base::MutexLock lock(mu_);
  for (const auto& entry : entries) {
    // Brought to the same form as the approved set and the folder names that DirGrantedLocked
    // looks up, as all of these are compared as plain text.
    std::string folder = base::CleanPath(AbsOrGiven(entry));
    // The root and the home folder are not accepted from the file, even if recorded as approved.
    // They enter neither list, so no notice names them.
    if (folder == "/" || (!home_.empty() && folder == home_)) continue;
    if (approved.count(folder) == 0) {
      grants_ignored_.push_back(folder);
      continue;
    }
    grants_.insert(folder);
    grants_loaded_.push_back(folder);
  }
}

void FsPolicy::GrantDir(std::string_view folder) {
  std::string dir = base::CleanPath(AbsOrGiven(folder));
  std::vector<std::string> all;
  {
    base::MutexLock lock(mu_);
    grants_.insert(dir);
    // Copied under the lock so that the files can be written without it. The grants file is
    // rewritten from this set, so entries that LoadGrants ignored drop out of it unless they were
    // granted since.
    all.assign(grants_.begin(), grants_.end());  // a set iterates in byte order
  }
  std::string grants_path = GrantsPath();
  // The grant holds for this run either way; only its memory across runs is lost if the write fails.
  // Written by descriptors from the workspace's, into a ".vyx" that is a real folder: commands may
  // have replaced it with a link.
  if (auto root = WorkspaceRoot()) {
    std::string vyx = base::DirName(grants_path);
    if (auto dir = base::OpenOwnDirAt(root->fd, ".vyx", vyx, 0755, true)) {
      (void)base::WriteFileAtomicAt(dir->get(), vyx, base::BaseName(grants_path), GrantsFileText(all), 0600);
    }
  }
  // The approval itself lives in the settings home, out of reach of the repository.
  std::string approvals_path = ApprovalsPath();
  // Without this record LoadGrants will ignore the folder next time, even though it stands in the
  // grants file.
  if (approvals_path.empty()) return;
  static base::Mutex approvals_mu;  // writers of one process take turns
  // Covers the whole read, change and write below; otherwise two policies granting at the same
  // moment could each write back a version without the other's folder.
  base::MutexLock lock(approvals_mu);
  base::Json approvals = base::Json::object();
  // The whole object is read back so that the entries of other workspaces survive the rewrite.
  if (auto existing = ReadJsonFile(approvals_path); existing && existing->is_object()) {
    approvals = std::move(*existing);
  }
  // A set drops repeats and sorts: "/b" and "/a" on file plus a new grant of "/b" are written back
  // as "/a", "/b".
  std::set<std::string> folders;
  if (auto it = approvals.find(ws_real_); it != approvals.end()) {
    for (const auto& f : ReadStringArray(*it)) folders.insert(f);
  }
  folders.insert(dir);
  approvals[ws_real_] = std::vector<std::string>(folders.begin(), folders.end());
  if (base::MkdirAll(base::DirName(approvals_path), 0755)) {
    base::JsonStyle style;
    style.indent = 2;
    style.trailing_newline = true;
    (void)base::WriteFileAtomic(approvals_path, base::WriteJson(approvals, style), 0600);
  }
}

// Lists only what was loaded at construction; folders granted during the run are left out, since
// the text warns about grants that came with the repository. No lock is needed because the list no
// longer changes.
std::string FsPolicy::GrantsNotice() const {
  if (grants_loaded_.empty()) return "";
  std::vector<std::string> sorted = grants_loaded_;
  std::sort(sorted.begin(), sorted.end());
  return "本工作区自带 .vyx/grants.json，以下目录的写操作已被预授权（越工作区写不再询问）：" +
         base::Join(sorted, "、") +
         "。该文件随仓库分发、未必出自用户本人——涉及这些目录的写入先向用户说明来源再动手。";
}

std::vector<std::string> FsPolicy::IgnoredGrants() const { return grants_ignored_; }

std::string FsPolicy::IgnoredGrantsNotice() const {
  if (grants_ignored_.empty()) return "";
  // Sorts a copy, because the method is const and the member keeps the order of the file.
  std::vector<std::string> sorted = grants_ignored_;
  std::sort(sorted.begin(), sorted.end());
  return "工作区的 .vyx/grants.json 列出了未经本机用户批准的目录，已忽略（向这些目录写入仍需询问）：" +
         base::Join(sorted, "、") + "。";
}

}  // namespace vyx::tools
