#include "base/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "base/display_access.h"
#include "base/sandbox_kernel_paths.h"
#include "base/sandbox_view.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/syscall_filter.h"

namespace base {

namespace {

// The home folders whose contents the read limit hides.
constexpr std::string_view kHomeRoots[] = {"/Users", "/root", "/home"};

std::string RealOrSelf(std::string_view path) {
  char* real = ::realpath(std::string(path).c_str(), nullptr);
  if (real == nullptr) return std::string(path);
  std::string out(real);
  ::free(real);
  return out;
}

// The workspace as a confined program gets it: the folder opened at start, by a path through this
// process's descriptor (it leads to that folder wherever it lies now, whatever took its old path),
// else both its paths.
std::vector<std::string> WorkspaceDirs(const SandboxRules& rules) {
  if (rules.workspace_fd >= 0) return {"/proc/self/fd/" + std::to_string(rules.workspace_fd)};
  return {rules.workspace, rules.workspace_real};
}

// Whether one of hidden (folders or files) lies strictly beneath dir (by either path) and dir does
// not lie inside it. One that does not exist holds nothing to hide.
bool HoldsHidden(const std::string& dir, const std::vector<std::string>& hidden) {
  std::string real = RealOrSelf(dir);
  for (const std::string& h : hidden) {
    if (::access(h.c_str(), F_OK) != 0) continue;
    for (const std::string& d : {dir, real}) {
      if (h != d && PathWithin(h, d) && !PathWithin(d, h)) return true;
    }
  }
  return false;
}

// Whether granting path (by either path) would show one of kept_out: it is or holds one.
bool Uncovers(const std::string& path, const std::vector<std::string>& kept_out) {
  const std::string real = RealOrSelf(path);
  return std::any_of(kept_out.begin(), kept_out.end(),
                     [&](const std::string& k) { return PathWithin(k, path) || PathWithin(k, real); });
}

// Under the write limit, the folders where the display's credentials appear
// (DisplayCredentialFolders), read entry by entry so that a credential file made or rewritten there
// after the start gets no grant (without it the program may make files there itself, which it
// must be able to read); but for those within the temporary folders, where other programs may make
// any number of entries.
std::vector<std::string> CredentialFolders(const SandboxRules& rules, const std::vector<std::string>& env) {
  if (!rules.write_limit) return {};
  std::vector<std::string> out = DisplayCredentialFolders(env);
  const std::vector<std::string> temps = SandboxTempDirs();
  std::erase_if(out, [&](const std::string& folder) {
    return std::any_of(temps.begin(), temps.end(), [&](const std::string& t) { return PathWithin(folder, t); });
  });
  return out;
}

// The program's environment as the caller set it (this process's own where it set none).
std::vector<std::string>& EnvOf(ProcessOptions* options) {
  if (!options->env) options->env = Environ();
  return *options->env;
}

// Under a limit: the program's own temporary folder (SandboxOwnTemp), named its $TMPDIR.
Result<std::string> UseOwnTemp(ProcessOptions* options) {
  std::string own = SandboxOwnTemp();
  if (own.empty()) return Errf("sandbox: no temporary folder of its own could be made for the program");
  std::vector<std::string>& env = EnvOf(options);
  env.erase(std::remove_if(env.begin(), env.end(), [](const std::string& e) { return HasPrefix(e, "TMPDIR="); }),
            env.end());
  env.push_back("TMPDIR=" + own);
  return own;
}

// What a program confined under rules sees, worked out once per start (SightOf): Landlock's
// rules, alone and inside a view (Landlock::Ruleset), the view's steps and bubblewrap's arguments
// are made from it, so a rule is written once for every backend.
struct Sight {
  bool limited = false;
  bool read_limit = false;                // the home roots neither read nor written
  bool write_limit = false;               // nothing written but what is written whole
  // The temporary folders written whole: under a limit its own (own_temp), else every one.
  std::vector<std::string> written_temps;
  // Under a limit the temporary folders (SandboxTempDirs), shared with the user's other programs:
  // Landlock grants them SharedTempRights, bubblewrap (which cannot tell what the program made
  // there) binds them read-only, a view adds nothing.
  std::vector<std::string> shared_temps;
  std::vector<std::string> whole;         // read and written whole: written_temps and the workspace
  // Where the workspace lies, as a view and bubblewrap mount it (folders that exist, by real path,
  // each once): the folder opened at start where it is now, else both its paths (SandboxRules).
  // Landlock grants it through the descriptor instead (`whole`): its rules hold the folder itself.
  std::vector<std::string> workspace;
  std::vector<std::string> unwritten;     // never written, also where "/" is: the kernel's settings, the temporary folders
  // The folders no program may use (SandboxRules::hidden) that exist, by real path, each once: a
  // view and bubblewrap show each empty and read-only; of them, `remade` are made again where gone
  // by the time a view is entered. Landlock leaves them out by either path (kept_out).
  std::vector<std::string> hidden, remade;
  // Under a limit the display's credentials (DisplayCredentials; an X cookie opens an X server also
  // on TCP): a view and bubblewrap show each as the null device, Landlock leaves it out.
  std::vector<std::string> credentials;
  std::vector<std::string> kept_out;      // neither read nor written: hidden and credentials
  // Folders read entry by entry (CredentialFolders), so that a credential made there later gets no
  // grant: Landlock's alone, inside a view too. Bubblewrap cannot express it (a mount covers a
  // path that exists): it shows the credentials found at each start as the null device.
  std::vector<std::string> by_entry;
  // With the read limit the home roots that exist and do not lie in the workspace, by real path:
  // a view and bubblewrap show each empty and read-only (what is written whole, the temporary
  // folders and what stays open come back inside), Landlock neither reads nor writes there.
  std::vector<std::string> emptied;
  // Read whatever the limits (SandboxRules::open), but one that is or holds something kept out.
  std::vector<std::string> open;
  // The folders on the way to a hidden folder or an emptied home root that the program sees as
  // they are, each once: those outside every stand-in, and those inside one but within what comes
  // back there (the workspace, what stays open, in a home root the temporary folders). A view and
  // bubblewrap hold each beneath a stand-in below it, so that the kernel refuses to move or remove
  // it (a command that moved ~/.config would take ~/.config/tavlo out of the next command's
  // stand-in) while it is no mount on its own path (renames between the home and ~/.config work).
  // Landlock cannot express it.
  std::vector<std::string> ways;
};

Sight SightOf(const SandboxRules& rules, const std::vector<std::string>& env, const std::string& own_temp) {
  Sight sight;
  sight.limited = rules.read_limit || rules.write_limit;
  sight.read_limit = rules.read_limit;
  sight.write_limit = rules.write_limit;
  sight.written_temps = own_temp.empty() ? SandboxTempDirs() : std::vector<std::string>{own_temp};
  sight.whole = sight.written_temps;
  for (const std::string& ws : WorkspaceDirs(rules)) {
    if (!ws.empty() && std::find(sight.whole.begin(), sight.whole.end(), ws) == sight.whole.end()) {
      sight.whole.push_back(ws);
    }
  }
  const std::vector<std::string> places =
      rules.workspace_fd >= 0 ? WorkspaceDirs(rules) : std::vector<std::string>{rules.workspace_real, rules.workspace};
  for (const std::string& place : places) {
    std::string ws = RealOrSelf(place);
    if (IsDir(ws) && std::find(sight.workspace.begin(), sight.workspace.end(), ws) == sight.workspace.end()) {
      sight.workspace.push_back(std::move(ws));
    }
  }
  for (const std::string& dir : rules.hidden) {
    const std::string real = RealOrSelf(dir);
    if (!IsDir(real)) continue;
    auto add = [&](std::vector<std::string>* list) {
      if (std::find(list->begin(), list->end(), real) == list->end()) list->push_back(real);
    };
    if (std::find(rules.remade.begin(), rules.remade.end(), dir) != rules.remade.end()) add(&sight.remade);
    add(&sight.hidden);
  }
  if (sight.limited) sight.credentials = DisplayCredentials(env);
  sight.kept_out = rules.hidden;
  sight.kept_out.insert(sight.kept_out.end(), sight.credentials.begin(), sight.credentials.end());
  sight.by_entry = CredentialFolders(rules, env);
  if (rules.read_limit) {
    for (std::string_view root : kHomeRoots) {
      std::string real = RealOrSelf(root);
      if (!IsDir(real) || std::any_of(sight.workspace.begin(), sight.workspace.end(),
                                      [&](const std::string& ws) { return PathWithin(real, ws); })) {
        continue;
      }
      sight.emptied.push_back(std::move(real));
    }
  }
  for (const std::string& path : rules.open) {
    if (!Uncovers(path, sight.kept_out)) sight.open.push_back(path);
  }
  if (sight.limited) {
    sight.shared_temps = SandboxTempDirs();
    // The top folders of the kernel's paths (Landlock's rules cannot reach into /proc, whose
    // entries come and go with processes), and /sys: not in that table, as a view needs no mount
    // for what Landlock keeps unwritten there (bubblewrap binds it read-only where "/" is written).
    for (const KernelPath& kernel : kKernelPaths) {
      std::string top = "/" + std::string(kernel.path.substr(1, kernel.path.find('/', 1) - 1));
      if (std::find(sight.unwritten.begin(), sight.unwritten.end(), top) == sight.unwritten.end()) {
        sight.unwritten.push_back(std::move(top));
      }
    }
    sight.unwritten.emplace_back("/sys");
    sight.unwritten.insert(sight.unwritten.end(), sight.shared_temps.begin(), sight.shared_temps.end());
  }
  std::vector<std::string> stand_ins = sight.hidden;
  stand_ins.insert(stand_ins.end(), sight.emptied.begin(), sight.emptied.end());
  std::vector<std::string> open_real;
  for (const std::string& path : sight.open) open_real.push_back(RealOrSelf(path));
  // Whether dir, within the stand-in, is in view again: within something that comes back inside it.
  auto comes_back = [&](const std::string& dir, const std::string& stand_in) {
    auto back = [&](const std::string& k) { return k != stand_in && PathWithin(k, stand_in) && PathWithin(dir, k); };
    const bool home_root = std::find(sight.emptied.begin(), sight.emptied.end(), stand_in) != sight.emptied.end();
    return std::any_of(sight.workspace.begin(), sight.workspace.end(), back) ||
           std::any_of(open_real.begin(), open_real.end(), back) ||
           (home_root && std::any_of(sight.shared_temps.begin(), sight.shared_temps.end(), back));
  };
  for (const std::string& stand_in : stand_ins) {
    for (std::string dir = DirName(stand_in); dir != "/" && dir != "." && !dir.empty(); dir = DirName(dir)) {
      const bool unseen = std::any_of(stand_ins.begin(), stand_ins.end(), [&](const std::string& o) {
        return PathWithin(dir, o) && !comes_back(dir, o);
      });
      if (!unseen && std::find(sight.ways.begin(), sight.ways.end(), dir) == sight.ways.end()) sight.ways.push_back(dir);
    }
  }
  return sight;
}

// What the program that options start sees under rules: under a limit it gets its own temporary
// folder (UseOwnTemp) first.
Result<Sight> SightFor(const SandboxRules& rules, ProcessOptions* options) {
  std::string own_temp;
  if (rules.read_limit || rules.write_limit) {
    VYX_ASSIGN_OR_RETURN(own_temp, UseOwnTemp(options));
  }
  return SightOf(rules, EnvOf(options), own_temp);
}

// Whether a folder that a confined program gets whole holds something kept out. Under a limit the
// temporary folders but its own are not among them: granted entry by entry around what they hide,
// they keep the rule that nothing there is removed.
bool HiddenInside(const Sight& sight) {
  return std::any_of(sight.whole.begin(), sight.whole.end(),
                     [&](const std::string& dir) { return HoldsHidden(dir, sight.kept_out); });
}

class None : public Sandbox {
 public:
  std::string_view Name() const override { return "none"; }
  bool Confines() const override { return false; }
  Status Confine(const SandboxRules&, ProcessOptions*) const override { return Ok(); }
};

class SandboxExec : public Sandbox {
 public:
  static constexpr const char* kLauncher = "/usr/bin/sandbox-exec";
  std::string_view Name() const override { return "sandbox-exec"; }
  Status Confine(const SandboxRules& rules, ProcessOptions* options) const override {
    if (options->argv.empty()) return Errf("sandbox: no program to confine");
    std::vector<std::string> argv = {kLauncher, "-p",
                                     SandboxProfile(rules.workspace, rules.read_limit, rules.write_limit)};
    argv.insert(argv.end(), options->argv.begin(), options->argv.end());
    options->argv = std::move(argv);
    return Ok();
  }
};

// ---- Capabilities ----

// Async-signal-safe: runs in the child between fork and exec.
int DropAllCapabilities() {
  // The bounding set limits what exec may give a root user back.
  for (unsigned long cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;    // past the kernel's last capability
    if (errno != EPERM) return errno;  // EPERM: an ordinary user, nothing to gain at exec
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);  // EINVAL before Linux 4.3: none to clear
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return errno;
  return 0;
}

// The capabilities that let a process under Landlock read the /proc files (environment, memory,
// descriptors) of processes outside its confinement, a plugin's running as the same root user
// included: CAP_SYS_PTRACE, and on recent kernels (measured on 6.18) CAP_SYS_ADMIN and CAP_PERFMON.
constexpr int kCapPerfmon = 38;
constexpr int kProcPassingCaps[] = {CAP_SYS_PTRACE, CAP_SYS_ADMIN, kCapPerfmon};

// Async-signal-safe: takes kProcPassingCaps away for good (bounding set included, so a root user's
// programs do not get them back at exec); every other capability is kept.
int DropProcPassingCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, caps) != 0) return errno;
  bool held = false;
  for (int cap : kProcPassingCaps) {
    // EINVAL: a kernel older than the capability; EPERM: an ordinary user, nothing to gain at exec.
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM && errno != EINVAL) return errno;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0);
    const uint32_t bit = 1u << (cap % 32);
    auto& word = caps[cap / 32];
    if (((word.effective | word.permitted | word.inheritable) & bit) != 0) held = true;
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
  }
  if (held && ::syscall(SYS_capset, &header, caps) != 0) return errno;
  return 0;
}

// ---- Landlock ----

// Rights defined by later kernels than our headers may know.
constexpr uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;  // ABI 3

// Scopes of ABI 6: a confined process can neither signal nor reach through an abstract UNIX
// socket any process outside its own confinement.
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

// The ruleset attribute as ABI 6 knows it (the system's header may hold only the first member).
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};

constexpr uint64_t kFsReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr uint64_t kFsReadDir = LANDLOCK_ACCESS_FS_READ_DIR;

// The devices a program under a limit may open: none that the user's other programs hold too (a
// terminal, the console, shared memory). Its own standard streams stay usable, also reopened
// through /dev/stdout or /dev/fd/N, which lead to the descriptor itself, not to a device path.
constexpr std::string_view kDevices = "/dev";
constexpr const char* kGrantedDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

uint64_t WriteRights(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  return rights;
}

// The rights in the temporary folders but its own under a limit: reading, making entries (files,
// folders, sockets, fifos, links), writing and truncating files, but neither removing nor
// reparenting (REMOVE_FILE, REMOVE_DIR, REFER). So nothing there is renamed, unlinked or replaced,
// also what appears after the program started (a tmux started later), with one grant whatever
// the folders hold.
uint64_t SharedTempRights(int abi) {
  uint64_t rights = kFsReadFile | kFsReadDir | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 3) rights |= kFsTruncate;
  return rights;
}

// The rights that may be granted on a file (not a folder).
uint64_t FileRights(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | kFsReadFile;
  if (abi >= 3) rights |= kFsTruncate;
  return rights;
}

// The ruleset descriptor, closed when the last holder (the child setup step) goes.
struct RulesetFd {
  int fd = -1;
  ~RulesetFd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::shared_ptr<RulesetFd>> NewRuleset(const RulesetAttr& attr, size_t attr_size) {
  auto ruleset = std::make_shared<RulesetFd>();
  ruleset->fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0));
  if (ruleset->fd < 0) return Errf("sandbox: landlock ruleset: {}", ErrnoText(errno));
  return ruleset;
}

// Async-signal-safe: puts this process under the ruleset for good. Required without
// CAP_SYS_ADMIN, no_new_privs also keeps set-user-ID programs from lifting the rules.
int RestrictSelf(int ruleset_fd) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

// Async-signal-safe: grants rights beneath the folder at path (in the child, in its view).
int AllowInChild(int ruleset_fd, const char* path, uint64_t rights) {
  int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct {
    uint64_t allowed_access;
    int32_t parent_fd;
  } __attribute__((packed)) rule{rights, fd};
  long rc = ::syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

class Landlock : public Sandbox {
 public:
  // view: each program gets a view of its own (sandbox_view.h), Landlock the allow-list inside it.
  Landlock(int abi, bool bubblewrap_for_hidden_inside, bool view = false)
      : abi_(abi), bubblewrap_for_hidden_inside_(bubblewrap_for_hidden_inside), view_(view) {}
  std::string_view Name() const override { return view_ ? "view" : "landlock"; }

  Status Confine(const SandboxRules& rules, ProcessOptions* options) const override {
    if (view_) return ConfineInView(rules, options);
    const bool limited = rules.read_limit || rules.write_limit;
    if (!limited && rules.hidden.empty()) return Ok();
    VYX_ASSIGN_OR_RETURN(const Sight sight, SightFor(rules, options));
    // A hidden folder or file inside a folder granted whole cannot be cut out by Landlock's grants.
    if (const Sandbox* bwrap = bubblewrap_for_hidden_inside_ ? BubblewrapSandbox() : nullptr;
        bwrap != nullptr && HiddenInside(sight)) {
      return bwrap->Confine(rules, options);
    }
    if (limited) StripDisplayEnv(&EnvOf(options));
    VYX_ASSIGN_OR_RETURN(std::shared_ptr<RulesetFd> ruleset, Ruleset(sight, /*in_view=*/false));

    // Worked out here: the child may not allocate.
    const std::vector<sock_filter>* syscall_filter = limited ? &SyscallFilter(false) : nullptr;
    options->child_setup = [ruleset, limited, syscall_filter]() -> int {
      if (limited) {
        // A root user's capabilities would pass by the rules' spirit (reading the harness's /proc
        // files, changing mounts); dropped while the right to drop them is still held.
        if (int err = DropAllCapabilities(); err != 0) return err;
      } else if (int err = DropProcPassingCapabilities(); err != 0) {
        // Only hiding: every capability but those that pass by Landlock's /proc rule is kept.
        return err;
      }
      if (int err = RestrictSelf(ruleset->fd); err != 0) return err;
      return syscall_filter != nullptr ? InstallSyscallFilter(*syscall_filter) : 0;
    };
    return Ok();
  }

 private:
  // In a view of its own: the hidden folders (and under a limit the display's credentials) are
  // empty there, so Landlock needs no grants around them. Under a limit it grants every right in
  // the workspace, its own temporary folder and the view's own /dev, in the other temporary folders
  // all but removing and reparenting (SharedTempRights), and without the write limit writing also
  // beneath every entry of "/" but the temporary folders, /proc and /sys (whose settings uid 0 may
  // write by mode alone); reading everywhere but, with the read limit, in the home roots outside the workspace and
  // what stays open. Without a limit the view alone hides, and the program keeps its
  // capabilities but those that would undo the view or pass by its rule on other processes.
  Status ConfineInView(const SandboxRules& rules, ProcessOptions* options) const {
    const bool limited = rules.read_limit || rules.write_limit;
    if (!limited && rules.hidden.empty()) return Ok();
    VYX_ASSIGN_OR_RETURN(const Sight sight, SightFor(rules, options));
    ViewRules view;
    view.devices = limited;
    view.hidden = sight.hidden;
    view.remade = sight.remade;
    for (const std::string& file : sight.credentials) {
      struct stat st;
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) view.hidden_files.push_back(RealOrSelf(file));
    }
    view.kept = sight.workspace;
    view.ways = sight.ways;
    // The home roots as empty read-only folders: what lies there looks absent (a program skips a
    // missing file where it would die of a refused one) and a refused write there makes nothing.
    // The temporary folders come back inside.
    for (const std::string& root : sight.emptied) {
      view.hidden.push_back(root);
      for (const std::string& temp : sight.shared_temps) {
        if (temp != root && PathWithin(temp, root)) view.kept.push_back(temp);
      }
    }
    for (const std::string& path : sight.open) {
      view.kept_readonly.push_back(RealOrSelf(path));
      // A link among them is made again where a stand-in took it away; its target is kept by its
      // own entry.
      char target[PATH_MAX];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      const std::string at = JoinPath(RealOrSelf(DirName(path)), BaseName(path));
      if (n > 0 && static_cast<size_t>(n) < sizeof target &&
          std::none_of(view.kept_links.begin(), view.kept_links.end(), [&](const auto& l) { return l.first == at; })) {
        view.kept_links.emplace_back(at, std::string(target, static_cast<size_t>(n)));
      }
    }
    DropKeptInsideKept(&view);
    VYX_ASSIGN_OR_RETURN(std::shared_ptr<const View> planned, View::Plan(view));
    std::shared_ptr<RulesetFd> ruleset;
    if (limited) {
      StripDisplayEnv(&EnvOf(options));
      VYX_ASSIGN_OR_RETURN(ruleset, Ruleset(sight, /*in_view=*/true));
    }
    const std::vector<sock_filter>* syscall_filter = limited ? &SyscallFilter(true) : nullptr;
    const bool keep_caps = !limited && ::geteuid() == 0;
    const uint64_t device_rights = WriteRights(abi_) | kFsReadFile | kFsReadDir;
    options->child_setup = [planned, ruleset, syscall_filter, keep_caps, device_rights]() -> int {
      if (int err = planned->Enter(); err != 0) return err;
      if (int err = keep_caps ? DropProcPassingCapabilities() : DropAllCapabilities(); err != 0) return err;
      if (ruleset == nullptr) return 0;
      // The view's own /dev: a rule on the system's, which it covers, would not be looked at.
      if (int err = AllowInChild(ruleset->fd, kDevices.data(), device_rights); err != 0) return err;
      if (int err = RestrictSelf(ruleset->fd); err != 0) return err;
      return InstallSyscallFilter(*syscall_filter);
    };
    return Ok();
  }

  // Leaves out a path or link kept in view that comes along with another (it lies inside that one,
  // with no hidden folder between): its own place would be made inside a read-only bind, or in the
  // real folder of a writable one. A path kept read-only and writable alike stays writable.
  static void DropKeptInsideKept(ViewRules* view) {
    auto comes_along = [&](const std::string& path, const std::string& outer) {
      return PathWithin(path, outer) &&
             std::none_of(view->hidden.begin(), view->hidden.end(), [&](const std::string& h) {
               return h != outer && PathWithin(h, outer) && PathWithin(path, h);
             });
    };
    auto prune = [&](std::vector<std::string>* list, const std::vector<std::string>* also) {
      std::vector<std::string> kept;
      for (size_t i = 0; i < list->size(); ++i) {
        const std::string& path = (*list)[i];
        bool along = std::any_of(also->begin(), also->end(), [&](const std::string& o) { return comes_along(path, o); });
        for (size_t j = 0; j < list->size() && !along; ++j) {
          const std::string& other = (*list)[j];
          along = j != i && comes_along(path, other) && (path != other || j < i);
        }
        if (!along) kept.push_back(path);
      }
      *list = std::move(kept);
    };
    const std::vector<std::string> none;
    prune(&view->kept, &none);
    prune(&view->kept_readonly, &view->kept);
    std::erase_if(view->kept_links, [&](const std::pair<std::string, std::string>& link) {
      return std::any_of(view->kept.begin(), view->kept.end(), [&](const std::string& o) { return comes_along(link.first, o); }) ||
             std::any_of(view->kept_readonly.begin(), view->kept_readonly.end(),
                         [&](const std::string& o) { return comes_along(link.first, o); });
    });
  }

  // Landlock's rules for what sight shows: alone, or as the allow-list inside a view (in_view),
  // whose mounts already show the hidden folders, the display's credentials and, with the read
  // limit, the home roots empty and give it a /dev of its own (granted in the child): no grant is
  // worked around those there, but for the credentials in the folders read entry by entry, so no
  // walk reaches a folder that others may fill.
  Result<std::shared_ptr<RulesetFd>> Ruleset(const Sight& sight, bool in_view) const {
    // Writes are handled whatever the limits: what is kept out takes none under any policy.
    const uint64_t write = WriteRights(abi_);
    const uint64_t read = kFsReadFile | kFsReadDir;
    const uint64_t handled = write | read;
    RulesetAttr attr;
    attr.handled_access_fs = handled;
    // Under a limit the program may not signal (or reach through abstract sockets) the harness, the
    // desktop or the user's other processes: killed, the harness could no longer end what the
    // program left running. Older kernels are passed only the first member, which every ABI takes.
    size_t attr_size = sizeof attr.handled_access_fs;
    if (sight.limited && abi_ >= 6) {
      attr.scoped = kScopeSignal | kScopeAbstractUnixSocket;
      attr_size = sizeof attr;
    }
    VYX_ASSIGN_OR_RETURN(std::shared_ptr<RulesetFd> ruleset, NewRuleset(attr, attr_size));
    const int fd = ruleset->fd;

    // Landlock only allows: reading is granted beneath every entry of "/" but what is kept out
    // and, with the read limit, the home roots (by real path: a home root may be a link into
    // another top-level folder, and no link is granted). Under a limit the devices are granted one by one, for reading and
    // writing alike.
    std::vector<std::string> unreadable;
    for (const std::string& path : sight.kept_out) {
      const bool by_entry = std::any_of(sight.by_entry.begin(), sight.by_entry.end(),
                                        [&](const std::string& f) { return PathWithin(path, f); });
      const bool credential =
          std::find(sight.credentials.begin(), sight.credentials.end(), path) != sight.credentials.end();
      if (!in_view || (by_entry && credential)) unreadable.push_back(path);
    }
    if (sight.limited) unreadable.emplace_back(kDevices);
    // Nor is what stays unwritten (the kernel's settings, which uid 0 may write by their mode
    // alone; the temporary folders, which get rights of their own below).
    std::vector<std::string> unwritable = unreadable;
    unwritable.insert(unwritable.end(), sight.unwritten.begin(), sight.unwritten.end());
    // What cannot be read is not written either: a file made there could not be opened for reading
    // after (O_RDWR|O_CREAT), and would stay behind from a refused call.
    for (auto* list : {&unreadable, &unwritable}) list->insert(list->end(), sight.emptied.begin(), sight.emptied.end());
    uint64_t entry_read = read;
    if (!sight.read_limit) {
      // Names are no secret: folders stay listable everywhere, "/" included.
      VYX_RETURN_IF_ERROR(Allow(fd, "/", kFsReadDir, handled));
      entry_read = kFsReadFile;
    }
    std::vector<std::string> entries = SandboxReadableBeneath("/", unreadable, sight.by_entry);
    if (entries.empty()) return Errf("sandbox: nothing readable found under /");
    // Without the write limit writing is granted like reading, beneath every entry of "/" but what
    // is kept out; the folders on the way to a hidden one take no new entries at their top level.
    const uint64_t entry_write = sight.write_limit ? 0 : write;
    const bool same_entries = unreadable == unwritable;
    for (const std::string& entry : entries) {
      VYX_RETURN_IF_ERROR(AllowEntry(fd, entry, entry_read | (same_entries ? entry_write : 0), handled));
    }
    if (entry_write != 0 && !same_entries) {
      for (const std::string& entry : SandboxReadableBeneath("/", unwritable)) {
        VYX_RETURN_IF_ERROR(AllowEntry(fd, entry, entry_write, handled));
      }
    }
    // The workspace and the temporary folders by their own rules: under the read limit they may lie
    // in a home root's empty stand-in, which the rules on the entries of "/" do not reach. Outside
    // a view, one that holds something kept out is granted entry by entry around it.
    auto grant_whole = [&](const std::string& dir, uint64_t rights) -> Status {
      if (in_view || !HoldsHidden(dir, sight.kept_out)) return Allow(fd, dir, rights, handled);
      for (const std::string& entry : SandboxReadableBeneath(dir, sight.kept_out)) {
        VYX_RETURN_IF_ERROR(AllowEntry(fd, entry, rights, handled));
      }
      return Ok();
    };
    for (const std::string& dir : sight.whole) VYX_RETURN_IF_ERROR(grant_whole(dir, handled));
    for (const std::string& temp : sight.shared_temps) VYX_RETURN_IF_ERROR(grant_whole(temp, SharedTempRights(abi_)));
    if (!in_view) {
      for (const char* device : kGrantedDevices) VYX_RETURN_IF_ERROR(Allow(fd, device, handled, handled));
    }
    for (const std::string& path : sight.open) VYX_RETURN_IF_ERROR(Allow(fd, path, read, handled));
    return ruleset;
  }

  // Grants rights beneath path (only the file rights when it is a file), links followed: for the
  // folders this process names itself. A missing path is skipped. Rights the ruleset does not
  // handle are left out, as the kernel refuses them.
  Status Allow(int ruleset_fd, const std::string& path, uint64_t rights, uint64_t handled) const {
    return AllowOpened(ruleset_fd, path, ::open(path.c_str(), O_PATH | O_CLOEXEC), rights, handled);
  }

  // Allow for an entry of a folder granted entry by entry, which anyone may have put there: granted
  // as what it is. A link is skipped: rights on the link itself would change nothing (its target is
  // checked where it lies, and removing or renaming it takes rights on the folder, which is not
  // granted), and its target gets rights from its own entry where it should have any.
  Status AllowEntry(int ruleset_fd, const std::string& path, uint64_t rights, uint64_t handled) const {
    return AllowOpened(ruleset_fd, path, ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), rights, handled);
  }

  // Takes fd (may be -1).
  Status AllowOpened(int ruleset_fd, const std::string& path, int fd, uint64_t rights, uint64_t handled) const {
    rights &= handled;
    if (fd < 0) return Ok();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) rights = 0;
    if (!S_ISDIR(st.st_mode)) rights &= FileRights(abi_);
    struct {
      uint64_t allowed_access;
      int32_t parent_fd;
    } __attribute__((packed)) rule{rights, fd};
    long rc = rights == 0 ? 0 : ::syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    int err = errno;
    ::close(fd);
    if (rc != 0) return Errf("sandbox: landlock rule for {}: {}", path, ErrnoText(err));
    return Ok();
  }

  const int abi_;
  const bool bubblewrap_for_hidden_inside_;
  const bool view_;
};

// ---- bubblewrap ----

// The options that make a run its own: a user namespace where the kernel allows one, no
// capabilities (without them root could remount "/" read-write or unmount the hidden folders, and
// read the harness's /proc files), a new session (no terminal to push input into), a process
// namespace where the kernel allows one (everything the program starts ends with it, also what
// left its session, and its /proc shows no other process), and an IPC namespace (System V and
// POSIX IPC objects of its own; without one the system call filter refuses those calls). The
// sandbox also ends with the thread that started it. Tried in this order at start-up; the first
// that runs is kept.
const std::vector<std::vector<std::string>>& IsolationCandidates() {
  static const std::vector<std::vector<std::string>> candidates = [] {
    const std::vector<std::vector<std::string>> namespaces = {
        {"--unshare-user", "--unshare-pid"}, {"--unshare-pid"}, {"--unshare-user"}, {}};
    std::vector<std::vector<std::string>> out;
    for (const auto& spaces : namespaces) {
      for (bool ipc : {true, false}) {
        std::vector<std::string> candidate = spaces;
        if (ipc) candidate.push_back("--unshare-ipc");
        candidate.insert(candidate.end(), {"--cap-drop", "ALL", "--new-session", "--die-with-parent"});
        out.push_back(std::move(candidate));
      }
    }
    return out;
  }();
  return candidates;
}

class Bubblewrap : public Sandbox {
 public:
  Bubblewrap(std::string bwrap, std::vector<std::string> isolation)
      : bwrap_(std::move(bwrap)),
        isolation_(std::move(isolation)),
        pid_namespace_(std::find(isolation_.begin(), isolation_.end(), "--unshare-pid") != isolation_.end()),
        ipc_namespace_(std::find(isolation_.begin(), isolation_.end(), "--unshare-ipc") != isolation_.end()) {}
  // The same isolation, run through another program.
  Bubblewrap(const Bubblewrap& other, std::string bwrap) : Bubblewrap(std::move(bwrap), other.isolation_) {}
  std::string_view Name() const override { return "bubblewrap"; }

  Status Confine(const SandboxRules& rules, ProcessOptions* options) const override {
    if (options->argv.empty()) return Errf("sandbox: no program to confine");
    const bool limited = rules.read_limit || rules.write_limit;
    if (!limited && rules.hidden.empty()) return Ok();
    if (!limited) return Build(rules, options, nullptr);
    // The arguments are worked out for each start: a path bound (a display's credential file, a
    // folder that stays open) that goes between the working out and bubblewrap's mount fails its
    // set-up (nothing has run then), and the next start works them out again.
    auto launch = [this, rules, argv = options->argv, env = options->env,
                   keep = options->keep_fds](ProcessOptions* o) -> Result<UniqueFd> {
      o->argv = argv;
      o->env = env;
      o->keep_fds = keep;
      UniqueFd gate;
      VYX_RETURN_IF_ERROR(Build(rules, o, &gate));
      return gate;
    };
    VYX_RETURN_IF_ERROR(Build(rules, options, nullptr));
    options->launch = std::move(launch);
    return Ok();
  }

 private:
  // Rewrites options to run their program under bubblewrap. With gate, bubblewrap reads the pipe
  // whose write end it gets last in its set-up (ProcessOptions::launch).
  Status Build(const SandboxRules& rules, ProcessOptions* options, UniqueFd* gate) const {
    const bool limited = rules.read_limit || rules.write_limit;
    VYX_ASSIGN_OR_RETURN(std::string program, LookPath(options->argv[0]));
    std::vector<std::string> argv = {bwrap_};
    // Held until the options go (after the start): the child has its own copies by then.
    auto held = std::make_shared<std::vector<UniqueFd>>();
    VYX_ASSIGN_OR_RETURN(const Sight sight, SightFor(rules, options));
    if (limited) {
      StripDisplayEnv(&EnvOf(options));
      // Loaded by bubblewrap and applied to the program alone, so also a set-user-ID bubblewrap
      // keeps what it needs for its own set-up.
      VYX_ASSIGN_OR_RETURN(UniqueFd filter, SyscallFilterFile(ipc_namespace_));
      argv.insert(argv.end(), {"--seccomp", std::to_string(filter.get())});
      options->keep_fds.push_back(filter.get());
      held->push_back(std::move(filter));
      options->child_setup = [held]() -> int { return 0; };
    }
    argv.insert(argv.end(), isolation_.begin(), isolation_.end());
    argv.insert(argv.end(), {rules.write_limit ? "--ro-bind" : "--bind", "/", "/", "--dev", "/dev"});
    if (pid_namespace_) argv.insert(argv.end(), {"--proc", "/proc"});
    // Also without a limit, as ever here.
    for (const KernelPath& kernel : kKernelPaths) {
      const std::string path(kernel.path);
      if (::access(path.c_str(), F_OK) == 0) argv.insert(argv.end(), {"--ro-bind", kernel.null ? "/dev/null" : path, path});
    }
    // Where "/" is bound writable, so are the settings of /sys and the cgroups mounted there: a
    // confined program writes none of them (bubblewrap makes the mounts below read-only too).
    if (limited && !rules.write_limit && IsDir("/sys")) argv.insert(argv.end(), {"--ro-bind", "/sys", "/sys"});
    const std::vector<std::string>& homes = sight.emptied;
    // The workspace where it lies now: bound from the folder opened at start where there is one
    // (bubblewrap checks that what it mounted is that folder), so a link put in its old place
    // leads nowhere.
    const std::vector<std::string>& workspace = sight.workspace;
    // Every temporary folder, bound on its own below.
    std::vector<std::string> temps = sight.shared_temps;
    for (const std::string& dir : sight.written_temps) {
      if (std::find(temps.begin(), temps.end(), dir) == temps.end()) temps.push_back(dir);
    }
    // A hidden folder beneath a home root's empty stand-in is hidden already, unless a temporary
    // folder bound back brings it (or part of it) into view again. A stand-in of its own would
    // only add its path to the empty home.
    auto masked = [&](const std::string& dir) {
      auto within = [&](const std::string& root) { return PathWithin(dir, root); };
      auto touches = [&](const std::string& t) { return PathWithin(dir, t) || PathWithin(t, dir); };
      return std::any_of(homes.begin(), homes.end(), within) && std::none_of(temps.begin(), temps.end(), touches);
    };
    std::vector<std::string> hidden, hidden_in_workspace;
    for (const auto& dir : sight.hidden) {
      bool beneath = std::any_of(workspace.begin(), workspace.end(),
                                 [&](const std::string& ws) { return dir != ws && PathWithin(dir, ws); });
      if (beneath) {
        hidden_in_workspace.push_back(dir);
      } else if (!masked(dir)) {
        hidden.push_back(dir);
      }
    }
    // The folders on the way to a hidden one (Sight::ways) stay where they are, as in a view: each
    // is bound beneath a stand-in of a folder below it (a hidden folder or a home root), one onto
    // the other, so that the kernel takes it for a mount point. The chain ends in a stand-in of its
    // own: the one made below may land on a later mount over the same place. The deepest places
    // first, so that none is made inside another's chain.
    std::vector<std::string> places = sight.hidden;
    places.insert(places.end(), homes.begin(), homes.end());
    std::stable_sort(places.begin(), places.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::set<std::string> held_ways;
    for (const std::string& place : places) {
      bool holds = false;
      for (const std::string& way : sight.ways) {
        if (way != place && PathWithin(place, way) && held_ways.insert(way).second) {
          argv.insert(argv.end(), {"--bind-try", way, place});
          holds = true;
        }
      }
      if (holds) argv.insert(argv.end(), {"--tmpfs", place});
    }
    std::vector<std::string> open, links;
    for (const auto& path : sight.open) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (!S_ISLNK(st.st_mode)) {
        if (RealOrSelf(path) == path) open.push_back(path);
      } else if (RealOrSelf(DirName(path)) == DirName(path) && ::access(path.c_str(), F_OK) == 0) {
        links.push_back(path);
      }
    }
    // Mounts go on top of each other in order: the home roots' stand-ins, the temporary folders
    // (under a limit read-only but the program's own), the hidden folders' stand-ins, the workspace
    // (also back inside a home root or a hidden folder), the stand-ins of hidden folders inside
    // the workspace, then what stays usable beneath hidden folders.
    for (const auto& dir : homes) argv.insert(argv.end(), {"--tmpfs", dir});
    for (const auto& dir : sight.shared_temps) argv.insert(argv.end(), {"--ro-bind", dir, dir});
    for (const auto& dir : sight.written_temps) argv.insert(argv.end(), {"--bind", dir, dir});
    for (const auto& dir : hidden) argv.insert(argv.end(), {"--tmpfs", dir});
    // What stays readable and holds the workspace (the repository above a package) goes under it.
    auto holds_workspace = [&](const std::string& path) {
      return std::any_of(workspace.begin(), workspace.end(),
                         [&](const std::string& ws) { return path != ws && PathWithin(ws, path); });
    };
    for (const auto& path : open) {
      if (holds_workspace(path)) argv.insert(argv.end(), {"--ro-bind", path, path});
    }
    for (const auto& ws : workspace) {
      if (rules.workspace_fd >= 0) {
        argv.insert(argv.end(), {"--bind-fd", std::to_string(rules.workspace_fd), ws});
        options->keep_fds.push_back(rules.workspace_fd);
      } else {
        argv.insert(argv.end(), {"--bind", ws, ws});
      }
    }
    for (const auto& dir : hidden_in_workspace) argv.insert(argv.end(), {"--tmpfs", dir});
    auto under = [](const std::string& path, const std::vector<std::string>& dirs) {
      return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return PathWithin(path, d); });
    };
    for (const auto& path : open) {
      if (!holds_workspace(path)) argv.insert(argv.end(), {"--ro-bind", path, path});
    }
    // A link among them (a dotfiles checkout's ~/.gitconfig) is made again where a home root's
    // empty stand-in took it away, leading where it leads; its target gets in by its own entry.
    std::set<std::string> made;
    for (const auto& path : links) {
      bool emptied = under(path, homes) && !under(path, workspace) && !under(path, temps) && !under(path, hidden) &&
                     !under(path, hidden_in_workspace) && !under(path, open);
      char target[PATH_MAX];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (emptied && n > 0 && static_cast<size_t>(n) < sizeof target && made.insert(path).second) {
        argv.insert(argv.end(), {"--symlink", std::string(target, static_cast<size_t>(n)), path});
      }
    }
    // The display's credentials behind the null device where the program would still see them.
    for (const auto& file : sight.credentials) {
      bool gone = under(file, hidden) || under(file, hidden_in_workspace) ||
                  (under(file, homes) && !under(file, workspace) && !under(file, temps));
      if (!gone) argv.insert(argv.end(), {"--ro-bind", "/dev/null", file});
    }
    // The empty stand-ins must not take writes that would silently vanish.
    for (const auto& dir : homes) argv.insert(argv.end(), {"--remount-ro", dir});
    for (const auto& dir : hidden) argv.insert(argv.end(), {"--remount-ro", dir});
    for (const auto& dir : hidden_in_workspace) argv.insert(argv.end(), {"--remount-ro", dir});
    if (gate != nullptr) {
      // Its last step: bubblewrap copies the pipe into the null device, reading it to its end.
      VYX_ASSIGN_OR_RETURN(UniqueFd read_end, LaunchGate(gate));
      argv.insert(argv.end(), {"--file", std::to_string(read_end.get()), "/dev/null"});
      options->keep_fds.push_back(read_end.get());
      held->push_back(std::move(read_end));
      options->child_setup = [held]() -> int { return 0; };
    }
    argv.push_back("--");
    argv.push_back(std::move(program));
    argv.insert(argv.end(), options->argv.begin() + 1, options->argv.end());
    options->argv = std::move(argv);
    return Ok();
  }

  const std::string bwrap_;
  const std::vector<std::string> isolation_;
  const bool pid_namespace_;  // the program sees a /proc of its own processes
  const bool ipc_namespace_;  // the program's IPC objects are its own
};

}  // namespace

int LandlockAbi() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

const Sandbox* NoSandbox() {
  static const None none;
  return &none;
}

const Sandbox* LandlockSandbox() {
  static const Landlock* landlock = LandlockAbi() > 0 ? new Landlock(LandlockAbi(), true) : nullptr;
  return landlock;
}

std::unique_ptr<const Sandbox> LandlockSandboxAt(int abi, bool bubblewrap_for_hidden_inside) {
  if (LandlockAbi() == 0) return nullptr;
  return std::make_unique<Landlock>(std::min(abi, LandlockAbi()), bubblewrap_for_hidden_inside);
}

const Sandbox* BubblewrapSandbox() {
  static const Bubblewrap* bwrap = []() -> Bubblewrap* {
    auto path = LookPath("bwrap");
    if (!path) return nullptr;
    // Namespaces may be forbidden (containers, hardened kernels): each combination is tried once.
    for (const auto& isolation : IsolationCandidates()) {
      ProcessOptions probe;
      probe.argv = {*path};
      probe.argv.insert(probe.argv.end(), isolation.begin(), isolation.end());
      probe.argv.insert(probe.argv.end(), {"--ro-bind", "/", "/", "--dev", "/dev"});
      if (std::find(isolation.begin(), isolation.end(), "--unshare-pid") != isolation.end()) {
        probe.argv.insert(probe.argv.end(), {"--proc", "/proc"});
      }
      probe.argv.insert(probe.argv.end(), {"--", "/bin/true"});
      probe.stdout_mode = probe.stderr_mode = ProcessOptions::Output::kNull;
      auto p = Process::Start(std::move(probe));
      if (p && (*p)->Wait().Success()) return new Bubblewrap(*path, isolation);
    }
    return nullptr;
  }();
  return bwrap;
}

std::unique_ptr<const Sandbox> BubblewrapSandboxAt(std::string bwrap) {
  const auto* found = static_cast<const Bubblewrap*>(BubblewrapSandbox());
  if (found == nullptr) return nullptr;
  return std::make_unique<Bubblewrap>(*found, std::move(bwrap));
}

const Sandbox* SandboxExecSandbox() {
  static const SandboxExec* exec =
      ::access(SandboxExec::kLauncher, X_OK) == 0 && !IsDir(SandboxExec::kLauncher) ? new SandboxExec() : nullptr;
  return exec;
}

const Sandbox* ViewSandbox() {
  static const Landlock* view = LandlockAbi() > 0 && ViewsWork() ? new Landlock(LandlockAbi(), false, true) : nullptr;
  return view;
}

namespace {

// The view where this machine lets a process make one, else Landlock alone. Which of the two is
// found out (a child that makes a view) when the first command is confined, not when the backend
// is chosen: a process that confines nothing makes no namespace and no mount.
class ViewOrLandlock : public Sandbox {
 public:
  std::string_view Name() const override { return Chosen()->Name(); }
  Status Confine(const SandboxRules& rules, ProcessOptions* options) const override {
    return Chosen()->Confine(rules, options);
  }

 private:
  static const Sandbox* Chosen() {
    const Sandbox* view = ViewSandbox();
    return view != nullptr ? view : LandlockSandbox();
  }
};

}  // namespace

const Sandbox* SystemSandbox() {
  static const Sandbox* chosen = []() -> const Sandbox* {
    if (const Sandbox* s = SandboxExecSandbox()) return s;
    if (LandlockAbi() > 0) return new ViewOrLandlock();
    if (const Sandbox* s = BubblewrapSandbox()) return s;
    return NoSandbox();
  }();
  return chosen;
}

const std::vector<std::string_view>& SandboxHomeRoots() {
  static const std::vector<std::string_view> roots(std::begin(kHomeRoots), std::end(kHomeRoots));
  return roots;
}

std::vector<std::string> SandboxTempDirs() {
  std::vector<std::string> dirs;
  auto add = [&](std::string dir) {
    if (dir.empty() || !IsAbsPath(dir)) return;
    dir = RealOrSelf(CleanPath(dir));
    if (IsDir(dir) && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  add("/tmp");
  add("/var/tmp");
  if (const char* t = std::getenv("TMPDIR")) add(t);
  return dirs;
}

namespace {

// Whether path is a folder of this user's own that no other user may enter: not a link, mode 0700
// or narrower. Made (mode 0700) where missing.
bool OwnPrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::string SandboxOwnTemp() {
  const std::vector<std::string> temps = SandboxTempDirs();
  if (temps.empty()) return "";
  const std::string shared = JoinPath(temps.front(), "vyx-tmp-" + std::to_string(::geteuid()));
  if (OwnPrivateFolder(shared)) return shared;
  // Another user's, a link, or opened to others: a fresh one of this process.
  static Mutex mu;
  static std::string* fresh = new std::string();
  MutexLock lock(mu);
  if (fresh->empty() || !OwnPrivateFolder(*fresh)) {
    std::string made = shared + "-XXXXXX";
    *fresh = ::mkdtemp(made.data()) != nullptr ? made : "";
  }
  return *fresh;
}

std::vector<std::string> SandboxReadableBeneath(const std::string& root, const std::vector<std::string>& hidden,
                                                const std::vector<std::string>& split) {
  std::vector<std::string> hidden_paths;  // given and real paths
  for (const std::string& h : hidden) {
    for (std::string p : {CleanPath(h), RealOrSelf(h)}) {
      if (std::find(hidden_paths.begin(), hidden_paths.end(), p) == hidden_paths.end()) hidden_paths.push_back(p);
    }
  }
  auto under = [](const std::string& path, const std::string& dir) {
    return path == dir || dir == "/" || HasPrefix(path, dir + "/");
  };
  auto hides = [&](const std::string& path) {
    return std::any_of(hidden_paths.begin(), hidden_paths.end(), [&](const std::string& h) { return under(path, h); });
  };
  auto holds = [&](const std::string& dir) {
    return std::any_of(hidden_paths.begin(), hidden_paths.end(),
                       [&](const std::string& h) { return h != dir && under(h, dir); }) ||
           std::any_of(split.begin(), split.end(), [&](const std::string& s) { return under(s, dir); });
  };
  std::vector<std::string> out;
  std::set<std::string> walked;
  // A folder holding a hidden one cannot be granted as a whole: its other entries are, recursively.
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    if (!walked.insert(dir).second) return;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = JoinPath(dir, name);
      // A link is neither granted nor walked: anyone may have put it there, and what it leads to
      // is granted through its own entry where it may be.
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (hides(path)) continue;
      if (holds(path)) {
        if (S_ISDIR(st.st_mode)) walk(path);
        continue;
      }
      out.push_back(path);
    }
  };
  walk(RealOrSelf(root));
  return out;
}

std::string SandboxProfile(std::string_view workspace, bool read_limit, bool write_limit) {
  std::string ws = Quote(workspace);
  std::string real = Quote(RealOrSelf(workspace));
  std::string out = "\n(version 1)\n(allow default)\n";
  if (write_limit) {
    out += "(deny file-write*)\n(allow file-write*\n";
    out += "  (subpath " + ws + ")\n";
    out += "  (subpath " + real + ")\n";
    out += "  (subpath \"/private/tmp\")\n";
    out += "  (subpath \"/tmp\")\n";
    out += "  (subpath \"/var/folders\")\n";
    out += "  (literal \"/dev/null\"))\n";
  }
  if (read_limit) {
    out += "\n(deny file-read*\n  (subpath \"/Users\")\n  (subpath \"/root\")\n  (subpath \"/home\"))\n";
    out += "(allow file-read*\n  (subpath " + ws + ")\n  (subpath " + real + "))\n";
  }
  return out;
}

}  // namespace base
