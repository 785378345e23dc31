#include "vyx-harness/tools/hidden_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/folder_records.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/secret_folders.h"
#include "base/text.h"
#include "vyx-harness/config/file.h"

namespace vyx::tools {

namespace {

// The settings home and the desktop's folders as worked out at one moment.
struct OwnFolders {
  HiddenPaths paths;
  std::string desktop, former;  // real paths of "tavlo" and "vyx-harness-ui" ("" without a configuration folder)
};

base::Mutex g_mu;
std::vector<std::string>& ExtraFolders() VYX_REQUIRES(g_mu) {
  static auto* dirs = new std::vector<std::string>();
  return *dirs;
}
std::optional<OwnFolders>& PinnedFolders() VYX_REQUIRES(g_mu) {
  static auto* pinned = new std::optional<OwnFolders>();
  return *pinned;
}

// The servers' data folders recorded in the settings home, read again when the records' folder
// has changed since, or changed so lately that a change within the same tick of a coarse clock
// could have been missed.
struct ServerRecords {
  std::string dir;
  struct timespec mtime {};
  ino_t ino = 0;
  std::vector<std::string> folders;
};
ServerRecords& RecordsCache() VYX_REQUIRES(g_mu) {
  static auto* cache = new ServerRecords();
  return *cache;
}

std::vector<std::string> RecordedServerFolders() VYX_REQUIRES(g_mu) {
  ServerRecords& cache = RecordsCache();
  const std::string dir = base::JoinPath(config::Home(), std::string(base::kServerDataRecords));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};
  const bool recent = st.st_mtim.tv_sec + 2 >= ::time(nullptr);
  if (recent || dir != cache.dir || st.st_ino != cache.ino || st.st_mtim.tv_sec != cache.mtime.tv_sec ||
      st.st_mtim.tv_nsec != cache.mtime.tv_nsec) {
    cache.dir = dir;
    cache.ino = st.st_ino;
    cache.mtime = st.st_mtim;
    cache.folders = base::RecordedFolders(dir);
  }
  return cache.folders;
}

std::string Absolute(const std::string& path) {
  if (path.empty()) return "";
  auto abs = base::AbsPath(path);
  return abs ? base::CleanPath(*abs) : "";
}

// The real path as far as it exists, the rest of the path appended unchanged.
std::string RealAsFar(const std::string& path) {
  auto real = base::RealPathWalkUp(path);
  return real ? *real : path;
}

OwnFolders WorkOutOwnFolders() {
  OwnFolders out;
  // Home() is the pinned real folder once pinned; the name it was reached by stays hidden too.
  base::SecretFolders own = base::OwnSecretFolders({config::NamedHome(), config::Home()});
  out.paths.hidden = std::move(own.hidden);
  out.paths.open = std::move(own.open);
  if (std::vector<std::string> desktop = base::DesktopConfigFolders(); desktop.size() == 2) {
    out.desktop = RealAsFar(Absolute(desktop[0]));
    out.former = RealAsFar(Absolute(desktop[1]));
  }
  return out;
}

}  // namespace

HiddenPaths ProcessHiddenPaths() {
  base::MutexLock lock(g_mu);
  HiddenPaths out = PinnedFolders() ? PinnedFolders()->paths : WorkOutOwnFolders().paths;
  for (const auto& dirs : {ExtraFolders(), RecordedServerFolders()}) {
    for (const std::string& dir : dirs) {
      if (std::find(out.hidden.begin(), out.hidden.end(), dir) == out.hidden.end()) out.hidden.push_back(dir);
    }
  }
  return out;
}

void PinHiddenPaths() {
  config::PinHome();
  base::MutexLock lock(g_mu);
  if (!PinnedFolders()) PinnedFolders() = WorkOutOwnFolders();
}

std::vector<std::string> MakeMissingHidden() {
  std::vector<std::string> make;
  {
    base::MutexLock lock(g_mu);
    if (!PinnedFolders()) return {};
    make.push_back(config::Home());
    struct stat st;
    const OwnFolders& own = *PinnedFolders();
    if (!own.desktop.empty() && ::stat(own.former.c_str(), &st) != 0) make.push_back(own.desktop);
  }
  for (const std::string& dir : make) {
    struct stat st;
    // Whatever stands there already (a link included) is left as it is.
    if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) continue;
    (void)base::MkdirAll(dir, 0700);  // see the header on a folder that cannot be made
  }
  return make;
}

base::Status HideFolder(const std::string& dir) {
  std::vector<std::string> paths;
  base::AddPathAndReal(&paths, dir);
  if (std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return !IsHiddenPath(p); })) {
    const std::string records = base::JoinPath(config::Home(), std::string(base::kServerDataRecords));
    for (const std::string& p : paths) {
      if (auto st = base::RecordFolder(records, p); !st) {
        return base::Err(base::Error::WithCause("记录服务器数据目录: " + st.error().Message(), st.error()));
      }
    }
  }
  base::MutexLock lock(g_mu);
  base::AddPathAndReal(&ExtraFolders(), dir);
  return base::Ok();
}

bool IsHiddenPath(const std::string& path, const std::vector<std::string>& also_open) {
  HiddenPaths paths = ProcessHiddenPaths();
  std::vector<std::string> open = paths.open;
  open.insert(open.end(), also_open.begin(), also_open.end());
  std::string clean = base::CleanPath(path);
  for (const std::string& p : {clean, RealAsFar(clean)}) {
    for (const std::string& hidden : paths.hidden) {
      if (!base::PathWithin(p, hidden)) continue;
      // An open folder counts only inside the hidden one: a workspace that holds the settings
      // home does not open it.
      bool opened = std::any_of(open.begin(), open.end(), [&](const std::string& o) {
        return base::PathWithin(o, hidden) && base::PathWithin(p, o);
      });
      if (!opened) return true;
    }
  }
  return false;
}

base::Status CheckWorkspace(const std::string& workspace, const std::string& own) {
  std::vector<std::string> own_paths;
  if (std::string abs = Absolute(own); !abs.empty()) own_paths = {abs, RealAsFar(abs)};
  if (!IsHiddenPath(Absolute(workspace), own_paths)) return base::Ok();
  return base::Err(base::Error(fmt::format("不能以 {} 作为工作区:它位于 harness 的设置目录、服务器数据目录或桌面配置目录中,"
                                           "那里的设置、令牌与会话记录不对命令和文件工具开放;请换一个项目目录",
                                           base::Quote(workspace)))
                       .WithPayload(HiddenPath{}));
}

bool HiddenFileIds::Holds(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return false;
  std::call_once(scanned_, [this] {
    int budget = kHiddenLinkScan;
    // Notes the files of the folder open at dir_fd (taken), and of its subfolders depth levels down.
    std::function<void(int, int)> scan = [&](int dir_fd, int depth) {
      DIR* d = ::fdopendir(dir_fd);
      if (d == nullptr) {
        ::close(dir_fd);
        return;
      }
      while (dirent* e = ::readdir(d)) {
        if (--budget < 0) break;
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat entry;
        if (::fstatat(::dirfd(d), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(entry.st_mode)) ids_.emplace(entry.st_dev, entry.st_ino);
        if (S_ISDIR(entry.st_mode) && depth > 0) {
          int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) scan(sub, depth - 1);
        }
      }
      ::closedir(d);
    };
    for (const std::string& dir : ProcessHiddenPaths().hidden) {
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) scan(fd, 1);
    }
  });
  return ids_.count({st.st_dev, st.st_ino}) > 0;
}

base::Error HiddenPathRefusal(const std::string& path) {
  return base::Error(fmt::format("access to {} is refused: it lies in the harness's own settings home, server data "
                                 "or desktop configuration, which no tool and no command may use",
                                 base::Quote(path)))
      .WithPayload(HiddenPath{});
}

std::vector<std::string> HiddenBelow(const std::string& root, const std::vector<std::string>& also_open) {
  std::vector<std::string> out;
  std::string clean = base::CleanPath(root);
  for (const std::string& r : {clean, RealAsFar(clean)}) {
    for (const std::string& hidden : ProcessHiddenPaths().hidden) {
      if (hidden == r || !base::PathWithin(hidden, r) || !IsHiddenPath(hidden, also_open)) continue;
      std::string rel = hidden.substr(r == "/" ? 1 : r.size() + 1);
      if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(rel);
    }
  }
  return out;
}

}  // namespace vyx::tools
