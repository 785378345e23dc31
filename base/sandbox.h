// Confinement of a program (a shell command of the harness, a git call of the desktop) under
// limits. With the write limit writes are allowed only under the workspace (by its given and its
// real path), the temporary folders (SandboxTempDirs: under a limit all but its own without
// removing or renaming) and the devices below; with the read limit the users' home folders
// ("/home", "/root", "/Users") outside the workspace, the temporary folders and what stays open are
// neither read nor written (what cannot be read is not made either: a
// refused O_RDWR|O_CREAT would leave its file behind), while system files stay readable. In a view
// and under bubblewrap they are empty read-only folders there, so what lies in them looks absent (a
// program skips a missing file where it dies of a refused one); under Landlock alone a refusal.
// Either limit may be on alone.
//
// Every program confined under a limit also runs without capabilities (a root user's included)
// and in a session of its own (the caller starts it so), so it can neither read this process's
// /proc files nor undo its confinement, nor reach the terminal. Of the devices it opens only
// null, zero, full, random and urandom (under Landlock; bubblewrap gives it a /dev of its own),
// never a terminal of the user; its own standard streams stay usable. A system call filter
// (syscall_filter.h; a refusal reads "Operation not permitted"; which refusal of a failed program
// was the sandbox's: sandbox_refusal.h) keeps it from the kernel objects
// the user's other programs share: it cannot make unix-domain sockets, so it reaches no program
// of the user that listens on one (the session bus, tmux, the display server, agents; loopback
// TCP stays open), nor the kernel keyring, nor System V or POSIX IPC objects outside an IPC
// namespace of its own (the display's shared images), nor watch folders through inotify or
// fanotify. It is kept from the display (display_access.h): DISPLAY, XAUTHORITY
// and WAYLAND_DISPLAY are left out of its environment and every X authority file is hidden with
// the hidden folders.
//
// Whatever the limits, the caller's secrets (SandboxRules::hidden) are kept from the program:
// under Landlock by leaving them out of the folders granted for reading and writing (and its rule that a
// confined process cannot look into the /proc files of processes outside its confinement), under
// bubblewrap by empty read-only folders (the null device for a file) mounted over them and a
// /proc of the program's own process namespace. Landlock can only grant: a hidden folder or file
// inside a folder that must stay whole (the workspace, a temporary folder) would cost that folder
// its top level, so such a program runs under bubblewrap where it works, else with that folder
// granted entry by entry.
//
// Backends, chosen once per process by SystemSandbox():
//   - sandbox-exec: the macOS launcher with the profile of SandboxProfile();
//   - view: a view of its own per program (sandbox_view.h: its own mount view in which the hidden
//     folders and the display's credentials are empty, with the read limit the home roots too
//     but for the workspace, the temporary folders and what stays open, under a limit its own
//     /dev, IPC namespace and read-only kernel settings), with the Landlock rules below as the allow-list inside it:
//     writing under a limit in the workspace, the temporary folders (SandboxTempDirs) and its own
//     /dev (with the write limit), else everywhere but /proc and /sys; reading everywhere but, with the read
//     limit, in the home roots outside the workspace and what stays open; the system call filter
//     (its IPC calls allowed: the objects are its own); without a limit, hiding is all it does
//     and root keeps the capabilities that do not pass by the view;
//   - landlock: where no namespace can be had, the kernel's Landlock rules alone, applied in the
//     child before exec after every capability is dropped, and the system call filter after them;
//     refusals read "Permission denied" (EACCES); without the write limit, writing is granted
//     entry by entry around the hidden folders, so the folders on their way (the home folder among
//     them) take no new entries at their top level; with neither limit, only the hidden folders are
//     left out of reading and writing and the capabilities are kept but those that pass by Landlock's rule on
//     other processes' /proc files (CAP_SYS_PTRACE, CAP_SYS_ADMIN, CAP_PERFMON); under a limit,
//     from ABI 6 on, the program can neither signal nor reach through an abstract UNIX socket a
//     process outside its own confinement (the harness, the desktop, the user's shells); a folder
//     granted entry by entry never passes its rights through a link among its entries;
//   - bubblewrap: a read-only view of "/" (a writable one without the write limit, but for /sys
//     and, under a limit, the temporary folders) with the writable folders bound in and the home folders hidden behind
//     empty read-only folders, /proc/sys and /proc/sysrq-trigger read-only, /proc/keys empty, in a
//     user namespace where the kernel allows one, without capabilities and in a new session, in a
//     process namespace of its own where the kernel allows one (so nothing the program starts
//     outlives it, and /proc shows only its own processes), in an IPC namespace of its own where
//     the kernel allows one, under the system call filter (bubblewrap loads it); refusals read
//     "Read-only file system" (EROFS);
//   - none: programs run unconfined.
//
// Thread safety: backends are immutable; every function may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace base {

// What a confined program may touch.
struct SandboxRules {
  std::string workspace;       // absolute
  std::string workspace_real;  // symbolic links resolved (the workspace itself when that fails)
  // The workspace as opened at start (borrowed; -1: none). Where given, the grants and binds of the
  // workspace are made from it, not from the paths above, so that a workspace renamed since and
  // replaced by a link still confines the program to the folder it was (start the program in it
  // too: ProcessOptions::cwd_dir).
  int workspace_fd = -1;
  bool read_limit = false;     // refuse reads under the home folders outside the workspace
  bool write_limit = true;     // refuse writes outside the workspace and its own temporary folder
  // Folders that no program may use whatever the limits (the harness's settings home, the
  // desktop's configuration), by given and real path. The workspace stays usable where it lies
  // inside a hidden folder. With neither limit on, hiding them is all that is done: nothing else is
  // refused and the program keeps most of its capabilities.
  std::vector<std::string> hidden = {};
  // Of hidden, those the caller makes where missing before each start: in a view, one removed by
  // the time the program starts is made again and hidden (any other is left out, nothing there).
  std::vector<std::string> remade = {};
  // Folders and files that stay readable whatever the limits: beneath a hidden folder (the settings
  // home's skills) or under a home folder (a repository's git folders, the user's git
  // configuration). One that is or holds something kept out is left out. Under bubblewrap one that
  // is reached through a link on its way is left out, and one that is a link is made again under a
  // home root: name its target too.
  std::vector<std::string> open = {};
};

class Sandbox {
 public:
  virtual ~Sandbox() = default;

  // "sandbox-exec", "view", "landlock", "bubblewrap" or "none".
  virtual std::string_view Name() const = 0;
  // False for the backend that confines nothing.
  virtual bool Confines() const { return true; }
  // Confines the program that options run: rewrites argv for a launcher (a program named without a
  // folder is looked up first), or sets a child setup step. Fails when the rules cannot be
  // prepared; the program must not run then.
  virtual Status Confine(const SandboxRules& rules, ProcessOptions* options) const = 0;
};

// The confinement of this machine, probed once: sandbox-exec where "/usr/bin/sandbox-exec" is
// executable, else a view of its own with Landlock inside where the kernel offers both, else
// Landlock alone, else bubblewrap where `bwrap` is found and works, else the unconfined backend.
// Whether views work is found out by the first Confine (or Name), not here: choosing makes no
// namespace. Never null.
const Sandbox* SystemSandbox();

// Each backend alone (for tests and for callers that must choose); null where unavailable.
const Sandbox* NoSandbox();  // never null
const Sandbox* ViewSandbox();
const Sandbox* LandlockSandbox();
const Sandbox* BubblewrapSandbox();
const Sandbox* SandboxExecSandbox();

// The Landlock ABI version of the running kernel, or 0 without Landlock. Asked once.
int LandlockAbi();

// Landlock used as on a kernel of ABI version abi (at most the running kernel's) and, without
// bubblewrap_for_hidden_inside, as on a machine without bubblewrap (folders holding a hidden one
// granted entry by entry); null without Landlock. For tests.
std::unique_ptr<const Sandbox> LandlockSandboxAt(int abi, bool bubblewrap_for_hidden_inside);

// Bubblewrap with the isolation BubblewrapSandbox() found, started as the program at bwrap (one
// that ends up running bubblewrap with what it was given); null without bubblewrap. It must outlive
// the options it confines. For tests.
std::unique_ptr<const Sandbox> BubblewrapSandboxAt(std::string bwrap);

// The macOS launcher's profile: writes denied except under the workspace (given and real path),
// "/private/tmp", "/tmp", "/var/folders" and "/dev/null"; with read_limit, reads under "/Users",
// "/root" and "/home" denied except inside the workspace. Paths are written as quoted strings.
// Without write_limit (read-workspace alone) only the read part is written.
std::string SandboxProfile(std::string_view workspace, bool read_limit, bool write_limit = true);

// The paths beneath which reading must be granted so that everything under root is readable except
// beneath the hidden folders, by their given or their real path: every entry of root, where an entry
// holding a hidden folder (say "/var" for a "/home" that links to "/var/home") is replaced by its own
// entries, recursively. Links are left out, never followed: what one leads to is granted by its own
// entry where it may be. Sorted per folder. The folders in split (real paths) are replaced by their
// entries too, whether they hold a hidden one or not: an entry made there later is beneath no path
// returned.
std::vector<std::string> SandboxReadableBeneath(const std::string& root, const std::vector<std::string>& hidden,
                                                const std::vector<std::string>& split = {});

// The home roots whose contents the read limit keeps from a program: "/Users", "/root", "/home".
const std::vector<std::string_view>& SandboxHomeRoots();

// The temporary folders: "/tmp", "/var/tmp" and $TMPDIR, those that exist, each once. A program
// confined under neither limit writes them; under a limit, in the view and under Landlock alone, it
// reads them, makes entries and writes and truncates files there, but removes and reparents only
// in its own (SandboxOwnTemp), so it neither moves, removes nor replaces anything else there (the
// user's sockets and the folders holding them, also those made after it started); under
// bubblewrap, which cannot tell the two apart, they are read-only but its own.
std::vector<std::string> SandboxTempDirs();

// The temporary folder that a program confined under a limit writes, named its $TMPDIR: this
// user's "vyx-tmp-UID" in the first temporary folder (mode 0700; made where missing, again where
// removed), shared by the commands of every harness of the user; where another user's or a link
// stands there, a fresh one of this process. "" where none can be made.
std::string SandboxOwnTemp();

}  // namespace base
