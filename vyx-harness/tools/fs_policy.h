// The workspace file policy: which paths the file tools (read, write, edit), the search tools (glob,
// grep) and read_image may use. Three rules:
//   - writing outside the workspace is refused in every mode unless the file's folder is granted;
//     the refusal is recorded and offered to the user through the host (escalation), who may allow
//     that one write and grant the folder for later ones;
//   - with the write switch (write-workspace) an existing file may be modified only after it was
//     read, written or edited through this policy;
//   - with the read switch (read-workspace) reading outside the workspace is refused; grants never
//     widen reading.
// The workspace's grants file (.vyx/grants.json) and the record of approved grants in the settings
// home are never writable through the file tools. A path holding a NUL byte is refused by every
// check ("invalid path ..."), never cut short. The kernel's /proc and /sys (kernel_views.h) and the
// harness's own secrets (hidden_paths.h) are refused by every check and every open, whatever the
// switches and whatever the user approves.
//
// Checks and use: a checked path is opened through the policy (OpenRead, OpenWrite), which walks
// from descriptors opened before: the workspace's (opened when the policy is made) and each
// granted folder's (opened at its first use). A folder renamed or swapped for a link after the
// check cannot lead such a walk outside; a path that changes under the call is refused like any
// path outside.
//
// Grants: a folder granted through an approved escalation is added to the workspace's grants file
// and recorded in the settings home under the workspace's real path. When a policy is made, only
// the entries of the grants file that are also recorded there count; others (a grants file that
// came with a repository) are ignored, and IgnoredGrantsNotice() tells the user about them.
//
// Thread safety: every method may be called from any thread. The lock is never held while the
// host is asked or the grants files are written.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/opened_dir.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "vyx-harness/tools/beneath.h"
#include "vyx-harness/tools/host.h"

namespace vyx::tools {

class Artifacts;

// The name of the record of user-approved grants in the settings home: a JSON object from a
// workspace's real path to the list of folders the user granted there.
inline constexpr std::string_view kApprovedGrantsFile = "approved-grants.json";

// How a write was allowed.
struct WriteAuth {
  std::string resolved;    // the resolved path
  bool escalated = false;  // the user approved this one write beyond the policy
};

// Where to write an allowed path's file: its folder, opened, and the file's name there.
struct WriteTarget {
  base::UniqueFd dir;
  std::string name;
};

struct PolicyLimits {
  bool observe = false;     // write-workspace: read before modify
  bool read_limit = false;  // read-workspace: no reading outside the workspace
};

class FsPolicy {
 public:
  // workspace is made absolute (against the current folder) and its real path taken; observe and
  // read_limit are the two switches of the policy words (config::ParsePolicy); host may be null
  // (escalations are then refused) and may be replaced later; settings_home is the settings home
  // (config::Home()) where approvals of grants are recorded; with "" no grant from the grants file
  // counts and approvals are kept in memory only. opened is the workspace as the session opened it
  // at its start (shared by every policy of the session); null opens it now. Every walk beneath the
  // workspace starts from that descriptor, never from the path again. Loads the grants file.
  FsPolicy(std::string workspace, bool observe, bool read_limit, std::shared_ptr<Host> host,
           std::string settings_home, std::shared_ptr<base::OpenedDir> opened = nullptr);
  FsPolicy(const FsPolicy&) = delete;
  FsPolicy& operator=(const FsPolicy&) = delete;

  // Replaces both switches (a changed policy setting, set_policy).
  void SetPolicy(bool observe, bool read_limit);
  PolicyLimits Limits() const;

  // The session's store of saved outputs: its folder, in the settings home that no tool may use,
  // stays readable to the file tools. Call before the policy is shared.
  void SetArtifacts(std::shared_ptr<const Artifacts> artifacts) { artifacts_ = std::move(artifacts); }
  // The host asked for escalations; read at the moment of asking.
  void SetHost(std::shared_ptr<Host> host);
  std::shared_ptr<Host> GetHost() const;

  const std::string& Workspace() const { return workspace_; }
  const std::string& WorkspaceReal() const { return ws_real_; }
  // <real workspace>/.vyx/grants.json
  std::string GrantsPath() const;
  // <settings home>/approved-grants.json, or "" without a settings home.
  std::string ApprovalsPath() const;

  // For the system prompt: the folders of the grants file that count, or "" when none does.
  std::string GrantsNotice() const;
  // For the user: the grants file entries that were ignored because this machine's user never
  // approved them, or "" when there were none. The harness shows it once as a notice.
  std::string IgnoredGrantsNotice() const;
  std::vector<std::string> IgnoredGrants() const;

  // read, glob, grep and read_image: the resolved path, or the read-limit refusal.
  base::Result<std::string> CheckRead(std::string_view path) const;
  // The write rules (see the file comment). Records a denial for outside-workspace refusals.
  base::Result<std::string> CheckWrite(std::string_view path, bool require_read);
  // write ("write") and edit ("edit"): a call with sandbox_permissions is a one-shot retry of a
  // denied write (Escalate); otherwise CheckWrite, and on an outside-workspace refusal the user is
  // asked at once (AskAndEscalate). The resolved path, or the refusal.
  base::Result<WriteAuth> AuthorizeWrite(std::string_view tool, std::string_view path,
                                         std::string_view sandbox_permissions, std::string_view justification);

  // Opens a path that CheckRead resolved (flags as for open, O_CLOEXEC added; links followed).
  // Under the read limit the walk stays beneath the workspace, and a path that leads outside is
  // refused with the read limit's text (with the OutsideRoot payload); otherwise the path is
  // opened as named. Other failures
  // read "OP RESOLVED: why".
  base::Result<base::UniqueFd> OpenRead(std::string_view path, const std::string& resolved, int flags,
                                        std::string_view op) const;
  // The folder of an allowed write, opened, and the file's name: beneath the workspace for a path
  // inside it, in the granted folder, or as named for an escalated write. Missing folders are made
  // (0755). A path that leads out of the workspace meanwhile is refused with the outside text.
  base::Result<WriteTarget> OpenWrite(std::string_view path, const WriteAuth& auth);
  // Opens the existing file of an allowed write (edit reads it), by the same walk as OpenWrite;
  // links that stay where the write may go are followed.
  base::Result<base::UniqueFd> OpenWritten(std::string_view path, const WriteAuth& auth, int flags);
  // The retry with sandbox_permissions: needs a justification and a recorded denial for the path.
  // Ok(true) when approved; a rejection is an error.
  base::Result<bool> Escalate(std::string_view tool, const std::string& resolved, std::string_view mode,
                              std::string_view justification);
  // The prompt right after a refusal: asks the host when a denial is recorded, grants the folder the
  // host names on approval, and clears the denial whatever the answer.
  bool AskAndEscalate(std::string_view tool, const std::string& resolved, std::string_view mode,
                      std::string_view reason);

  // Enters a resolved path in the read set (after a read that showed lines, or a write).
  void MarkRead(const std::string& resolved);
  void MarkWritten(const std::string& resolved);

  // Whether path (made absolute, links resolved through its deepest existing folder) is the
  // workspace or lies below it.
  bool InWorkspace(std::string_view path) const;

  // Relative paths joined to the workspace, then cleaned lexically. Links are not followed.
  std::string Resolve(std::string_view path) const;

 private:
  // The workspace's descriptor and paths, for walks beneath it; the descriptor is opened at
  // construction (or at the first use when the folder did not exist yet).
  base::Result<BeneathRoot> WorkspaceRoot() const;
  // The part of a resolved path below the workspace (by either of its paths, else by the real
  // path), or nothing for a path outside.
  std::optional<std::string> RelInWorkspace(const std::string& resolved) const;
  // OpenWrite before the folder is looked at.
  base::Result<WriteTarget> OpenWriteFolder(std::string_view path, const WriteAuth& auth);
  // The descriptor of a granted folder, opened at its first use.
  base::Result<int> GrantedDir(const std::string& folder);
  base::Error ReadRefusal(std::string_view path) const;
  // Refuses what no tool may touch whatever the switches, the kernel's views and the harness's own
  // hidden paths: by the resolved path before use, and by what an opened descriptor (with a name
  // in it) really is, so a link or a swap between check and open is caught.
  base::Status RefuseOffLimits(std::string_view path, const std::string& resolved) const;
  base::Status RefuseOffLimitsFd(std::string_view path, int fd, std::string_view name = "") const;
  // The folders that stay usable inside hidden ones: the workspace by both paths and the session's
  // artifacts folder.
  std::vector<std::string> OpenedAgain() const;
  base::Error OutsideRefusal(std::string_view path) const;

  void LoadGrants();
  void GrantDir(std::string_view folder);
  bool DirGrantedLocked(const std::string& resolved) const VYX_REQUIRES(mu_);
  bool IsProtectedFile(const std::string& resolved) const;

  std::string workspace_;
  std::string ws_real_;
  std::string settings_home_;
  std::string home_;  // the user's home folder, cleaned; "" when unknown

  mutable base::Mutex host_mu_;
  std::shared_ptr<Host> host_ VYX_GUARDED_BY(host_mu_);

  mutable base::Mutex mu_;
  bool observe_ VYX_GUARDED_BY(mu_) = false;
  bool read_limit_ VYX_GUARDED_BY(mu_) = false;
  std::set<std::string> read_ VYX_GUARDED_BY(mu_);
  std::map<std::string, std::string> denied_ VYX_GUARDED_BY(mu_);  // "write:<path>" -> mode
  std::set<std::string> grants_ VYX_GUARDED_BY(mu_);
  std::vector<std::string> grants_loaded_;      // fixed after construction
  std::vector<std::string> grants_ignored_;     // fixed after construction

  std::shared_ptr<base::OpenedDir> ws_dir_;  // fixed after construction
  std::shared_ptr<const Artifacts> artifacts_;  // fixed before the policy is shared

  mutable base::Mutex fd_mu_;
  std::map<std::string, base::UniqueFd> grant_fds_ VYX_GUARDED_BY(fd_mu_);
};

// Makes a policy (see the constructor).
std::shared_ptr<FsPolicy> NewFsPolicy(std::string workspace, bool observe, bool read_limit,
                                      std::shared_ptr<Host> host, std::string settings_home,
                                      std::shared_ptr<base::OpenedDir> opened = nullptr);

}  // namespace vyx::tools
