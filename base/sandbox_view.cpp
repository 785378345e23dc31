#include "base/sandbox_view.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fs.h"
#include "base/process.h"
#include "base/sandbox_kernel_paths.h"

namespace base {

enum class StepKind : unsigned char {
  kOpen,     // slot: the path, opened for a later kBind or kNull
  kTmpfs,    // a tmpfs (text: its options) on the path, over the folders on the way to it (slots)
  kPin,      // the path bound onto itself (read-only where asked)
  kNull,     // the null device (slot) bound onto the path
  kBind,     // slot bound onto the path
  kDevpts,   // a devpts instance of its own on the path
  kMkdir,    // in a file system of the view's own
  kMkfile,   // in a file system of the view's own
  kSymlink,  // text: the link's target
  kReadOnly  // the mount at the path made read-only
};

// What a step does where its path is gone by the time the view is entered.
enum class WhenGone : unsigned char {
  kRefuse,    // the program does not run
  kLeaveOut,  // nothing is there to hide or keep: the step (and what works inside it) is left out
  kMake       // a hidden folder the caller makes where missing: made again (mode 0700), then covered
};

struct ViewStep {
  StepKind kind;
  size_t path = 0;            // index into View::strings_
  size_t text = 0;            // index into View::strings_ (kTmpfs, kSymlink)
  int slot = -1;              // kOpen, kBind, kNull; kTmpfs: the first of `beneath`
  int beneath = 0;            // kTmpfs: the slots from `slot` on, bound one on another beneath it
  bool checked = false;       // the path must still be what Plan found (dev, ino), reached without a link
  dev_t dev = 0;
  ino_t ino = 0;
  bool missing_ok = false;    // a path gone or changed meanwhile leaves the step out (a file of another program)
  WhenGone when_gone = WhenGone::kRefuse;  // a path gone meanwhile (one changed is refused)
  bool within_cover = false;  // works inside the stand-in of the last kTmpfs before it: left out with it
  bool read_only = false;     // kPin, kBind
};

namespace {

constexpr int kMaxSlots = 64;
constexpr const char* kOwnDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};

// ---- in the child: async-signal-safe from here to the end of Enter ----

void FdPath(int fd, char* buf) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  std::memcpy(buf, kPrefix, sizeof kPrefix - 1);
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  char* out = buf + sizeof kPrefix - 1;
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

int WriteText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

// The flags a read-only remount must keep: a mount copied into a user namespace has them locked.
unsigned long KeptMountFlags(const char* path) {
  struct statfs st;
  if (::statfs(path, &st) != 0) return 0;
  // statfs reports them with the values of the mount flags.
  const unsigned long kept = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME | MS_RELATIME;
  return static_cast<unsigned long>(st.f_flags) & kept;
}

int MakeReadOnly(const char* path) {
  if (::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | KeptMountFlags(path), nullptr) != 0) {
    return errno;
  }
  return 0;
}

// Binds what fd is opened as onto itself, read-only (the mounts beneath it as they are), without
// its path: another program may remove or replace that name meanwhile.
int PinReadOnly(int fd) {
  const int tree = static_cast<int>(
      ::syscall(SYS_open_tree, fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
  if (tree < 0) return errno;
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  int err = 0;
  if (::syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &attr, sizeof attr) != 0 ||
      ::syscall(SYS_move_mount, tree, "", fd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
    err = errno;
  }
  ::close(tree);
  return err;
}

// Binds the folders on the way to a hidden one onto its place, each onto the one before, beneath
// its stand-in: each folder's root is then covered by a mount in the view, so the kernel refuses to
// rename or remove the folder there (EBUSY, by whatever path), while the folder itself is no mount
// on its path (a rename between it and the folder above stays on one mount).
int BindBeneath(const ViewStep& step, const char* target, const int* slots) {
  char source[32];
  for (int i = step.slot; i < step.slot + step.beneath; ++i) {
    if (slots[i] < 0) continue;  // gone or changed meanwhile: nothing to hold there
    FdPath(slots[i], source);
    // A folder with locked mounts beneath it (in a user namespace) is bound with them.
    if (::mount(source, target, nullptr, MS_BIND, nullptr) != 0 &&
        (errno != EINVAL || ::mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0)) {
      return errno;
    }
  }
  return 0;
}

// Mounts the step's stand-in, pin or null device on target (a path, or the descriptor's path of fd;
// a read-only pin is always opened).
int MountStep(const ViewStep& step, const char* target, int fd, const char* text, const int* slots) {
  int rc = 0;
  if (step.kind == StepKind::kTmpfs) {
    if (int err = BindBeneath(step, target, slots); err != 0) return err;
    rc = ::mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, text);
  } else if (step.kind == StepKind::kPin && step.read_only) {
    return PinReadOnly(fd);
  } else if (step.kind == StepKind::kPin) {
    rc = ::mount(target, target, nullptr, MS_BIND | MS_REC, nullptr);
  } else if (slots[step.slot] >= 0) {
    char null_path[32];
    FdPath(slots[step.slot], null_path);
    rc = ::mount(null_path, target, nullptr, MS_BIND, nullptr);
  }
  return rc == 0 ? 0 : errno;
}

// Makes the folder at path and those on its way that are missing (mode 0700, as the caller made it).
int MakeFolders(const char* path) {
  char buf[PATH_MAX];
  const size_t len = std::strlen(path);
  if (len >= sizeof buf) return ENAMETOOLONG;
  std::memcpy(buf, path, len + 1);
  for (size_t i = 1; i <= len; ++i) {
    if (buf[i] != '/' && buf[i] != '\0') continue;
    const char kept = buf[i];
    buf[i] = '\0';
    if (::mkdir(buf, 0700) != 0 && errno != EEXIST) return errno;
    buf[i] = kept;
  }
  return 0;
}

// Opens the step's path as it is (a link itself, never followed); with `checked`, it must be what
// Plan found. *fd is -1 for a path the step goes without: gone (missing_ok, kLeaveOut) or changed
// (missing_ok). A folder made again (kMake) must be a folder.
int OpenTarget(const ViewStep& step, const char* path, int* fd) {
  *fd = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (*fd < 0 && errno == ENOENT && step.when_gone == WhenGone::kMake) {
    if (int err = MakeFolders(path); err != 0) return err;
    *fd = ::open(path, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0) return errno == ENOTDIR || errno == ELOOP ? EACCES : errno;
    return 0;
  }
  if (*fd < 0) {
    if (errno == ENOENT && (step.missing_ok || step.when_gone == WhenGone::kLeaveOut)) return 0;
    return errno;
  }
  struct stat st;
  if (::fstat(*fd, &st) != 0 || S_ISLNK(st.st_mode) || (step.checked && (st.st_dev != step.dev || st.st_ino != step.ino))) {
    ::close(*fd);
    *fd = -1;
    return step.missing_ok ? 0 : EACCES;
  }
  return 0;
}

}  // namespace

View::View() = default;
View::~View() = default;

int View::Enter() const {
  struct stat cwd_before;
  if (::stat(".", &cwd_before) != 0) return errno;
  const int spaces = CLONE_NEWNS | (ipc_namespace_ ? CLONE_NEWIPC : 0) | (uid_map_.empty() ? 0 : CLONE_NEWUSER);
  if (::unshare(spaces) != 0) return errno;
  if (!uid_map_.empty()) {
    // A process that is not dumpable (the harness makes itself so) has its /proc files owned by
    // root, whom the new namespace does not map: dumpable only while it writes its maps.
    const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (dumpable != 1 && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
    int err = WriteText("/proc/self/setgroups", "deny");
    if (err == 0 || err == ENOENT) err = WriteText("/proc/self/uid_map", uid_map_);
    if (err == 0) err = WriteText("/proc/self/gid_map", gid_map_);
    if (dumpable != 1) ::prctl(PR_SET_DUMPABLE, dumpable < 0 ? 0 : dumpable, 0, 0, 0);
    if (err != 0) return err;
  }
  // Nothing mounted here reaches the system's view.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  int slots[kMaxSlots];
  for (int& fd : slots) fd = -1;
  auto close_slots = [&] {
    for (int fd : slots) {
      if (fd >= 0) ::close(fd);
    }
  };
  char fd_path[32];
  const ViewStep* cover = nullptr;  // the last stand-in
  bool cover_gone = false;          // left out, its folder gone
  for (const ViewStep& step : steps_) {
    const char* path = strings_[step.path].c_str();
    const char* text = strings_[step.text].c_str();
    if (step.within_cover && cover_gone) continue;
    int err = 0;
    int fd = -1;
    switch (step.kind) {
      case StepKind::kOpen:
        err = OpenTarget(step, path, &slots[step.slot]);
        break;
      case StepKind::kTmpfs:
      case StepKind::kPin:
      case StepKind::kNull: {
        if (step.kind == StepKind::kTmpfs) {
          cover = &step;
          cover_gone = false;
        }
        if (!step.checked && !step.missing_ok) {
          err = MountStep(step, path, -1, text, slots);
          break;
        }
        const bool may_go = step.missing_ok || step.when_gone != WhenGone::kRefuse;
        // A path removed after it was opened takes no mount (ENOENT): gone all the same. One made
        // again may be removed again meanwhile: tried a few times.
        for (int attempt = 0; attempt < 3; ++attempt) {
          if ((err = OpenTarget(step, path, &fd)) != 0 || fd < 0) break;
          FdPath(fd, fd_path);
          err = MountStep(step, fd_path, fd, text, slots);
          if (err != ENOENT || !may_go) break;
          ::close(fd);
          fd = -1;
          if (step.when_gone != WhenGone::kMake) err = 0;
          if (err == 0) break;
        }
        if (err == 0 && fd < 0 && step.kind == StepKind::kTmpfs) cover_gone = true;
        break;
      }
      case StepKind::kBind:
        if (slots[step.slot] < 0) break;  // a source the step may go without
        FdPath(slots[step.slot], fd_path);
        if (::mount(fd_path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0) err = errno;
        if (err == 0 && step.read_only) err = MakeReadOnly(path);
        break;
      case StepKind::kDevpts:
        if (::mount("devpts", path, "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=620") != 0) {
          err = errno;
        }
        break;
      case StepKind::kMkdir:
        if (::mkdir(path, 0755) != 0 && errno != EEXIST) err = errno;
        break;
      case StepKind::kMkfile:
        if (int made = ::open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644); made >= 0) {
          ::close(made);
        } else {
          err = errno;
        }
        break;
      case StepKind::kSymlink:
        if (::symlink(text, path) != 0) err = errno;
        break;
      case StepKind::kReadOnly:
        err = MakeReadOnly(path);
        break;
    }
    if (fd >= 0) ::close(fd);
    // The folder removed after its stand-in went on takes that along (in every view): nothing is
    // left there to hide.
    if (err == ENOENT && step.within_cover && cover->when_gone == WhenGone::kLeaveOut) {
      cover_gone = true;
      err = 0;
    }
    if (err != 0) {
      close_slots();
      return err;
    }
  }
  close_slots();
  // The working folder anew through the view: where it lies beneath a hidden folder, its old
  // descriptor would still lead past the stand-in.
  char cwd[PATH_MAX];
  if (::syscall(SYS_getcwd, cwd, sizeof cwd) < 0) return errno;
  struct stat cwd_after;
  if (::chdir(cwd) != 0 || ::stat(".", &cwd_after) != 0 || cwd_after.st_dev != cwd_before.st_dev ||
      cwd_after.st_ino != cwd_before.st_ino) {
    return EACCES;
  }
  return 0;
}

Result<std::shared_ptr<const View>> View::Plan(const ViewRules& rules) {
  std::shared_ptr<View> view(new View());
  if (::geteuid() != 0) {
    view->uid_map_ = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
    view->gid_map_ = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  }
  view->ipc_namespace_ = rules.devices;
  std::vector<std::string>& strings = view->strings_;
  strings.push_back("");
  auto text = [&](std::string s) {
    strings.push_back(std::move(s));
    return strings.size() - 1;
  };
  auto add = [&](StepKind kind, const std::string& path) -> ViewStep& {
    ViewStep step{kind};
    step.path = text(path);
    view->steps_.push_back(step);
    return view->steps_.back();
  };
  // A step on a path that a program may have changed: it must still be what is found now.
  auto checked = [&](StepKind kind, const std::string& path) -> ViewStep* {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return nullptr;
    ViewStep& step = add(kind, path);
    step.checked = true;
    step.dev = st.st_dev;
    step.ino = st.st_ino;
    return &step;
  };
  auto slot = [&]() -> Result<int> {
    if (view->slots_ == kMaxSlots) return Errf("sandbox: too many paths to keep in view");
    return view->slots_++;
  };
  auto strictly_within = [](const std::string& path, const std::string& dir) {
    return path != dir && PathWithin(path, dir);
  };

  std::vector<std::string> hidden = rules.hidden;
  std::sort(hidden.begin(), hidden.end());
  hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
  struct Kept {
    std::string path;
    bool read_only;
    int slot;
  };
  std::vector<Kept> kept;
  // What stays in view beneath a hidden folder is opened first, before a stand-in covers it.
  for (const auto* list : {&rules.kept, &rules.kept_readonly}) {
    for (const std::string& path : *list) {
      if (std::none_of(hidden.begin(), hidden.end(), [&](const std::string& h) { return strictly_within(path, h); })) {
        continue;
      }
      VYX_ASSIGN_OR_RETURN(int s, slot());
      ViewStep* open = checked(StepKind::kOpen, path);
      if (open == nullptr) continue;
      open->slot = s;
      // The workspace must be there; what else is kept may go with the hidden folder above it.
      if (list == &rules.kept_readonly) open->when_gone = WhenGone::kLeaveOut;
      kept.push_back({path, list == &rules.kept_readonly, s});
    }
  }
  VYX_ASSIGN_OR_RETURN(const int null_slot, slot());
  add(StepKind::kOpen, "/dev/null").slot = null_slot;

  // The folders on the way to a hidden one stay where they are: bound beneath a stand-in below them.
  std::vector<std::string> ways = rules.ways;
  std::sort(ways.begin(), ways.end());
  ways.erase(std::unique(ways.begin(), ways.end()), ways.end());

  // The stand-ins, outer ones first; one beneath another is left out unless something kept in
  // view brings its place back. What is kept goes back after the deepest stand-in above it.
  std::vector<std::string> covers;
  for (const std::string& h : hidden) {
    bool masked = std::any_of(covers.begin(), covers.end(), [&](const std::string& c) {
      return strictly_within(h, c) && std::none_of(kept.begin(), kept.end(), [&](const Kept& k) {
               return strictly_within(k.path, c) && PathWithin(h, k.path);
             });
    });
    struct stat st;
    if (!masked && ::stat(h.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) covers.push_back(h);
  }
  auto is_remade = [&](const std::string& h) {
    return std::find(rules.remade.begin(), rules.remade.end(), h) != rules.remade.end();
  };
  // Each way is held beneath one stand-in below it: one made again where gone (never left out)
  // where there is one, else the first.
  std::vector<std::pair<std::string, std::string>> held;  // (stand-in, way)
  for (const std::string& way : ways) {
    const std::string* under = nullptr;
    for (const std::string& h : covers) {
      if (strictly_within(h, way) && (under == nullptr || (!is_remade(*under) && is_remade(h)))) under = &h;
    }
    if (under != nullptr) held.emplace_back(*under, way);
  }
  const size_t tmpfs_options = text("mode=0755");
  for (const std::string& h : covers) {
    // A way gone or changed by the time the program starts holds nothing to hide.
    std::vector<int> way_slots;
    for (const auto& [under, way] : held) {
      if (under != h) continue;
      VYX_ASSIGN_OR_RETURN(int s, slot());
      if (ViewStep* open = checked(StepKind::kOpen, way)) {
        open->slot = s;
        open->missing_ok = true;
      }
      way_slots.push_back(s);
    }
    ViewStep* cover = checked(StepKind::kTmpfs, h);
    if (cover == nullptr) continue;
    cover->text = tmpfs_options;
    if (!way_slots.empty()) {
      cover->slot = way_slots.front();
      cover->beneath = static_cast<int>(way_slots.size());
    }
    const bool remade = is_remade(h);
    cover->when_gone = remade ? WhenGone::kMake : WhenGone::kLeaveOut;
    const size_t first_inside = view->steps_.size();
    for (const Kept& k : kept) {
      bool deeper = std::any_of(covers.begin(), covers.end(), [&](const std::string& o) {
        return strictly_within(o, h) && strictly_within(k.path, o);
      });
      if (!strictly_within(k.path, h) || deeper) continue;
      // Its place in the stand-in: the folders on the way, then itself.
      std::vector<std::string> way;
      for (std::string dir = DirName(k.path); dir != h; dir = DirName(dir)) way.push_back(dir);
      for (auto it = way.rbegin(); it != way.rend(); ++it) add(StepKind::kMkdir, *it);
      struct stat kst;
      add(::stat(k.path.c_str(), &kst) == 0 && S_ISDIR(kst.st_mode) ? StepKind::kMkdir : StepKind::kMkfile, k.path);
      ViewStep& bind = add(StepKind::kBind, k.path);
      bind.slot = k.slot;
      bind.read_only = k.read_only;
    }
    for (const auto& [link, target] : rules.kept_links) {
      bool deeper = std::any_of(covers.begin(), covers.end(), [&](const std::string& o) {
        return strictly_within(o, h) && strictly_within(link, o);
      });
      if (!strictly_within(link, h) || deeper) continue;
      std::vector<std::string> way;
      for (std::string dir = DirName(link); dir != h; dir = DirName(dir)) way.push_back(dir);
      for (auto it = way.rbegin(); it != way.rend(); ++it) add(StepKind::kMkdir, *it);
      add(StepKind::kSymlink, link).text = text(target);
    }
    add(StepKind::kReadOnly, h);
    for (size_t i = first_inside; i < view->steps_.size(); ++i) view->steps_[i].within_cover = true;
  }
  for (const std::string& file : rules.hidden_files) {
    if (ViewStep* null = checked(StepKind::kNull, file)) {
      null->slot = null_slot;
      null->missing_ok = true;
    }
  }
  if (rules.devices) {
    for (const KernelPath& kernel : kKernelPaths) {
      ViewStep& step = add(kernel.null ? StepKind::kNull : StepKind::kPin, std::string(kernel.path));
      step.missing_ok = true;
      if (kernel.null) {
        step.slot = null_slot;
      } else {
        step.read_only = true;
      }
    }
    std::vector<int> device_slots;
    for (const char* name : kOwnDevices) {
      VYX_ASSIGN_OR_RETURN(int s, slot());
      ViewStep& open = add(StepKind::kOpen, JoinPath("/dev", name));
      open.slot = s;
      open.missing_ok = true;
      device_slots.push_back(s);
    }
    add(StepKind::kTmpfs, "/dev").text = tmpfs_options;
    for (size_t i = 0; i < std::size(kOwnDevices); ++i) {
      const std::string path = JoinPath("/dev", kOwnDevices[i]);
      add(StepKind::kMkfile, path);
      add(StepKind::kBind, path).slot = device_slots[i];
    }
    add(StepKind::kMkdir, "/dev/pts");
    add(StepKind::kDevpts, "/dev/pts");
    add(StepKind::kMkdir, "/dev/shm");
    add(StepKind::kTmpfs, "/dev/shm").text = text("mode=1777");
    const std::pair<const char*, const char*> links[] = {{"/dev/ptmx", "pts/ptmx"},
                                                         {"/dev/fd", "/proc/self/fd"},
                                                         {"/dev/stdin", "/proc/self/fd/0"},
                                                         {"/dev/stdout", "/proc/self/fd/1"},
                                                         {"/dev/stderr", "/proc/self/fd/2"}};
    for (const auto& [link, target] : links) add(StepKind::kSymlink, link).text = text(target);
  }
  return std::shared_ptr<const View>(std::move(view));
}

bool ViewsWork() {
  static const bool works = [] {
    // Every kind of step, on folders of a private view only.
    ViewRules rules;
    rules.hidden = {"/tmp"};
    rules.devices = true;
    auto view = View::Plan(rules);
    if (!view) return false;
    ProcessOptions probe;
    probe.argv = {"/bin/true"};
    probe.cwd = "/";
    probe.stdout_mode = probe.stderr_mode = ProcessOptions::Output::kNull;
    probe.child_setup = [view = *view]() { return view->Enter(); };
    auto p = Process::Start(std::move(probe));
    return p && (*p)->Wait().Success();
  }();
  return works;
}

}  // namespace base
