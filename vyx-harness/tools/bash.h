// The shell tool `bash`: one `bash -c COMMAND` process per call, the workspace as its default
// working folder (the folder opened at start, not its path again: a workdir inside the workspace
// is taken from there too), standard output and standard error captured together in arrival order.
//
// A foreground call waits up to its time-out (120 s by default, 600 s at most). A command still
// running then is not stopped: it becomes a background job of the agent and the call returns its
// output so far with the job id. run_in_background starts a job at once.
//
// Under the write-workspace or the read-workspace policy the command is confined by the machine's
// sandbox (base/sandbox.h) to what the switches allow.
// When the sandbox refuses an access (base/sandbox_refusal.h: the paths the output names are
// checked against the rules; a program's own refusal is none), the user is asked at once whether the command may run again
// without it. Where nobody could be asked (no host, or a host that answers without a person), the
// denial is kept, so that a retry of the same command with sandbox_permissions and a justification
// can still be put to a host once.
//
// Every command runs in a session of its own, without a controlling terminal (it can neither read
// the terminal nor push input into it), and so in a process group of its own. Cancelling a running command (cancelled call,
// time-out without a job manager, job kill, session closed) sends SIGINT to the whole group and
// SIGKILL 5 s later at the latest. Nothing a command starts outlives it: while it runs, it adopts
// its orphaned descendants (a child subreaper), and when it ends, whatever it left running (in
// its group or in a session of its own) is killed once this process has adopted it (the harness
// is a child subreaper, base::BecomeChildSubreaper). What must run on is started as a background
// job, which ends when it is killed or the session closes.
//
// Whatever the policy, even after an approved escalation, the harness's own secrets
// (hidden_paths.h) are hidden from commands where the machine has a sandbox.
//
// Thread safety: the handler may be called from several tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/opened_dir.h"
#include "base/sandbox.h"
#include "base/sandbox_refusal.h"
#include "vyx-harness/tools/artifacts.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/jobs.h"
#include "vyx-harness/tools/plan_tools.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::tools {

struct BashDeps {
  std::string workspace;                          // workspace root
  // The workspace as opened at start: commands start in it and are confined to it, wherever it
  // has been moved since and whatever took its path. When null, the tool opens workspace when made.
  std::shared_ptr<base::OpenedDir> workspace_dir = nullptr;
  HostGetter host;                                // the agent's host at call time (may return null)
  std::shared_ptr<FsPolicy> policy;               // the harness's file policy (only its switches are read)
  std::shared_ptr<JobManager> jobs;               // the agent's own job manager
  std::string artifacts_dir;                      // where full outputs are saved
  std::function<std::vector<std::string>()> env;  // the managed environment ("K=V" entries)
  // The store of full outputs; when null, one over artifacts_dir is used (when that is set).
  std::shared_ptr<Artifacts> artifacts = nullptr;
  // The confinement under the workspace policies; null means the machine's (base::SystemSandbox()).
  const base::Sandbox* sandbox = nullptr;
};

// The note of a result whose command the sandbox refused, which did not run again unconfined: a
// line of this prefix, what was refused ("file access" for a read or write, "unix socket",
// "capability", "terminal"), " denied under ", the policy that refused it ("write-workspace",
// "read-workspace" or "write-workspace|read-workspace") and " mode]"; then a line "refused: ", the
// kind (base::RefusalKindText), ": " and the path where known, and the error line in brackets.
// Such a result carries no "[exit code: N]".
inline constexpr std::string_view kSandboxDenialPrefix = "[sandbox: ";
inline constexpr std::string_view kSandboxRefusedPrefix = "refused: ";
std::string SandboxDenialMarker(const PolicyLimits& limits, const base::SandboxRefusal& refusal);

// For the user, once per session under write-workspace: "" when base::SystemSandbox() confines,
// else a notice (Chinese) that shell commands run unconfined on this machine.
std::string SandboxNotice();

// Registers the `bash` handler.
base::Status RegisterBash(Registry& registry, BashDeps deps);
// The handler itself (the front end's "!" lines use it through the registry).
Handler BashHandler(BashDeps deps);

// The environment of a command: this process's own in order, less the entries whose name or value
// looks like a secret (see base::StripSecretEnv), then `extra` unfiltered; extra entries replace
// inherited ones of the same name.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra);

}  // namespace vyx::tools
