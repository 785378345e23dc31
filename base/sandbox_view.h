// A confined program's view of its own: a mount namespace (inside a user namespace of its own,
// but for root, who makes one directly) in which the hidden folders are empty read-only folders
// and everything else is as it was, made by the program's own process between fork and exec.
// With `devices`, also a /dev of its own (null, zero, full, random, urandom and tty of the
// system, a devpts instance of its own for terminals, a /dev/shm of its own), an IPC namespace of
// its own, /proc/sys and /proc/sysrq-trigger read-only and /proc/keys empty. What it may read and
// write inside is the caller's to limit (Landlock and the system call filter: sandbox.cpp).
//
// The folders on the way to a hidden one that the caller names (ViewRules::ways) are mount points
// in the view: nothing in it can rename or remove them, so a command cannot move a hidden folder
// from under its stand-in for the commands after it.
//
// Every path is checked in the child against what Plan found (device and inode) before anything
// is mounted on it, and mounted on through the descriptor it was opened as, never through a link.
//
// Thread safety: a planned view is immutable; Enter runs in a forked child.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

struct ViewRules {
  std::vector<std::string> hidden;         // folders (real paths) shown empty and read-only
  // Of hidden, those the caller makes where missing before it plans (the harness's own): one gone
  // by the time the program starts is made again (mode 0700) and hidden, so that what is made
  // there later stays hidden too. Any other gone by then has nothing to hide and is left out.
  std::vector<std::string> remade;
  std::vector<std::string> hidden_files;   // files (real paths) shown as the null device
  std::vector<std::string> kept;           // beneath hidden folders, shown as they are (the workspace)
  std::vector<std::string> kept_readonly;  // beneath hidden folders, shown read-only (skills, artifacts)
  // Links beneath hidden folders made again in their stand-ins, leading where they lead (path,
  // target): a dotfiles checkout's ~/.gitconfig, whose target is kept by its own entry.
  std::vector<std::pair<std::string, std::string>> kept_links;
  // Folders (real paths) on the way to hidden ones, held where they are: each is bound beneath a
  // stand-in below it (see above). One with no stand-in below it holds nothing to hide.
  std::vector<std::string> ways;
  bool devices = false;                    // /dev, IPC objects and kernel settings as above
};

// One step of the set-up (sandbox_view.cpp).
struct ViewStep;

class View {
 public:
  // Works out the set-up in this process, from what exists now.
  static Result<std::shared_ptr<const View>> Plan(const ViewRules& rules);
  ~View();

  // Async-signal-safe, in the forked child before exec: makes the namespaces and the mounts and
  // moves the working folder into the view (refused, EACCES, where it lies beneath a hidden
  // folder). The caller drops the capabilities after (the child holds every one in its user
  // namespace). 0 or an errno; the program must not run on failure.
  int Enter() const;

 private:
  View();
  std::vector<std::string> strings_;  // every path and text a step names
  std::vector<ViewStep> steps_;
  int slots_ = 0;                     // descriptors the steps open
  std::string uid_map_, gid_map_;     // for a user namespace; empty for root's direct one
  bool ipc_namespace_ = false;
};

// Whether this machine lets a process make such a view (tried once, in a child).
bool ViewsWork();

}  // namespace base
