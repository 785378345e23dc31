// The user's sockets in the temporary folders (sandbox_view.h). Finding them reads every folder at
// the top of those that this user could empty or move, and a machine's /tmp may hold a thousand:
// so each is watched (inotify) from before it is read, and read again only when an event says
// what it holds may have changed; another user's folder is watched for a change of its owner or
// mode. What cannot be watched is looked at again at every listing. (Watching the temporary folder
// itself for its entries' owner and mode would have the kernel walk every name it ever held: 30 ms
// on a busy /tmp.)
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/sandbox_view.h"
#include "base/unique_fd.h"

namespace base {
namespace {

// On a temporary folder: its entries come or go; it goes itself.
constexpr uint32_t kTempEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// On a folder within that this user could empty or move: its entries come or go.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// On another user's: its owner or mode changes.
constexpr uint32_t kOthersEvents = IN_ATTRIB | IN_ONLYDIR;

// A folder this user could empty or move: its own, or one open to all.
bool Movable(const struct stat& st) {
  return st.st_uid == ::geteuid() || (st.st_mode & S_ISVTX) != 0;
}

// Whether a failed look at an entry says something of the entry (gone, replaced, not readable),
// not of the system.
bool AboutTheEntry(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == EPERM;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Calls each(entry) for the entries of the folder open as fd (its own position, from the start)
// while each returns true. False when the folder could not be read to where each stopped.
template <typename Each>
bool ForEachEntry(int fd, Each each) {
  alignas(dirent64) char buf[16384];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) return n == 0;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      if (!each(*e)) return true;
      at += e->d_reclen;
    }
  }
}

// Whether the folder open as fd holds a socket at its top; nullopt when it could not be read.
std::optional<bool> HoldsSocket(int fd) {
  bool holds = false;
  const bool read = ForEachEntry(fd, [&](const dirent64& e) {
    holds = e.d_type == DT_SOCK;
    return !holds;
  });
  if (!read) return std::nullopt;
  return holds;
}

class SocketListing {
 public:
  std::vector<std::string> List(const std::vector<std::string>& temps) {
    MutexLock lock(mu_);
    if (!inotify_.valid()) inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    TakeEvents();
    for (auto it = temps_.begin(); it != temps_.end();) {
      if (std::find(temps.begin(), temps.end(), it->first) != temps.end()) {
        ++it;
        continue;
      }
      Forget(it->first, &it->second);
      it = temps_.erase(it);
    }
    std::set<std::string> done;
    std::vector<std::string> out;
    for (const std::string& path : temps) {
      if (!done.insert(path).second) continue;
      Temp& temp = temps_[path];
      Refresh(path, &temp);
      for (const std::string& name : temp.sockets) out.push_back(JoinPath(path, name));
      for (const auto& [name, folder] : temp.folders) {
        if (folder.holds) out.push_back(JoinPath(path, name));
      }
    }
    return out;
  }

 private:
  struct Folder {
    int watch = -1;  // -1: not watched, looked at again at every listing
    bool movable = false;
    bool holds = false;
  };
  struct Temp {
    UniqueFd dir;
    int watch = -1;
    bool listed = false;            // every entry known, and watched since
    std::set<std::string> changed;  // entries to look at again
    std::set<std::string> sockets;  // at its top
    std::map<std::string, Folder> folders;
  };

  void TakeEvents() VYX_REQUIRES(mu_) {
    if (!inotify_.valid()) return;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        // Events that cannot be read are events lost.
        for (auto& [path, temp] : temps_) temp.listed = false;
      }
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if ((e->mask & IN_Q_OVERFLOW) != 0) {
          // Events were lost: everything is read again.
          for (auto& [path, temp] : temps_) temp.listed = false;
          continue;
        }
        auto watched = watched_.find(e->wd);
        if (watched == watched_.end()) continue;
        const auto [path, name] = watched->second;
        if ((e->mask & IN_IGNORED) != 0) watched_.erase(watched);
        auto temp = temps_.find(path);
        if (temp == temps_.end()) continue;
        if (name.empty() && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          temp->second.listed = false;
        } else if (name.empty()) {
          if (e->len > 0) temp->second.changed.insert(e->name);
        } else {
          temp->second.changed.insert(name);
          if ((e->mask & IN_IGNORED) != 0) {
            if (auto folder = temp->second.folders.find(name);
                folder != temp->second.folders.end() && folder->second.watch == e->wd) {
              folder->second.watch = -1;
            }
          }
        }
      }
    }
  }

  void Refresh(const std::string& path, Temp* temp) VYX_REQUIRES(mu_) {
    if (!temp->listed) {
      ListWhole(path, temp);
      return;
    }
    // Unwatched: this user's folders are read again, another user's looked at for its owner and
    // mode.
    auto movable_now = [&](const std::string& name) {
      struct stat st;
      return ::fstatat(temp->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && Movable(st);
    };
    for (const auto& [name, folder] : temp->folders) {
      if (folder.watch < 0 && (folder.movable || movable_now(name))) temp->changed.insert(name);
    }
    std::set<std::string> changed;
    changed.swap(temp->changed);
    for (const std::string& name : changed) LookAt(path, name, temp);
  }

  void ListWhole(const std::string& path, Temp* temp) VYX_REQUIRES(mu_) {
    Forget(path, temp);
    temp->dir.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!temp->dir.valid()) return;
    if (inotify_.valid())
      temp->watch =
          ::inotify_add_watch(inotify_.get(), FdPath(temp->dir.get()).c_str(), kTempEvents);
    if (temp->watch >= 0) watched_[temp->watch] = {path, ""};
    // Watched before it is read: what changes after shows as an event.
    temp->listed = temp->watch >= 0;
    UniqueFd listing(::openat(temp->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    const bool read = listing.valid() && ForEachEntry(listing.get(), [&](const dirent64& e) {
                        const std::string_view name = e.d_name;
                        if (name != "." && name != ".." && e.d_type != DT_REG && e.d_type != DT_LNK)
                          names.emplace_back(name);
                        return true;
                      });
    for (const std::string& name : names) LookAt(path, name, temp);
    // Listed in part: read whole again at the next listing.
    if (!read) temp->listed = false;
  }

  // What the entry is now: a socket, a folder (one this user could empty or move is read), or
  // neither.
  void LookAt(const std::string& path, const std::string& name, Temp* temp) VYX_REQUIRES(mu_) {
    // An error of the system (descriptors, memory) says nothing of the entry: what is known of it
    // stays, and it is looked at again at the next listing.
    struct stat st;
    const bool found = ::fstatat(temp->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && !AboutTheEntry(errno)) {
      temp->changed.insert(name);
      return;
    }
    temp->sockets.erase(name);
    if (!found || !S_ISDIR(st.st_mode)) {
      Unwatch(path, name, temp);
      if (found && S_ISSOCK(st.st_mode)) temp->sockets.insert(name);
      return;
    }
    UniqueFd fd(
        ::openat(temp->dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && !AboutTheEntry(errno)) {
      temp->changed.insert(name);
      return;
    }
    if (fd.valid() && ::fstat(fd.get(), &st) != 0) fd.Reset();
    Folder& seen = temp->folders[name];
    seen.movable = Movable(st);
    const int watch = fd.valid() && inotify_.valid()
                          ? ::inotify_add_watch(inotify_.get(), FdPath(fd.get()).c_str(),
                                                seen.movable ? kFolderEvents : kOthersEvents)
                          : -1;
    if (seen.watch != watch) RemoveWatch(seen.watch, path, name);
    seen.watch = watch;
    if (watch >= 0) watched_[watch] = {path, name};
    if (!fd.valid() || !seen.movable) {
      seen.holds = false;
      return;
    }
    if (const std::optional<bool> holds = HoldsSocket(fd.get())) {
      seen.holds = *holds;
    } else {
      // Not read: what it held before stands until it is read at the next listing.
      temp->changed.insert(name);
    }
  }

  // The entry is no folder of the listing any more.
  void Unwatch(const std::string& path, const std::string& name, Temp* temp) VYX_REQUIRES(mu_) {
    auto folder = temp->folders.find(name);
    if (folder == temp->folders.end()) return;
    RemoveWatch(folder->second.watch, path, name);
    temp->folders.erase(folder);
  }

  // Unless the same folder is watched under another name by now (moved).
  void RemoveWatch(int watch, const std::string& path, const std::string& name) VYX_REQUIRES(mu_) {
    if (auto w = watched_.find(watch); w != watched_.end() && w->second == std::pair{path, name}) {
      ::inotify_rm_watch(inotify_.get(), watch);
      watched_.erase(w);
    }
  }

  void Forget(const std::string& path, Temp* temp) VYX_REQUIRES(mu_) {
    while (!temp->folders.empty()) Unwatch(path, temp->folders.begin()->first, temp);
    RemoveWatch(temp->watch, path, "");
    temp->watch = -1;
    temp->listed = false;
    temp->sockets.clear();
    temp->changed.clear();
  }

  Mutex mu_;
  UniqueFd inotify_ VYX_GUARDED_BY(mu_);
  std::map<std::string, Temp> temps_ VYX_GUARDED_BY(mu_);
  std::map<int, std::pair<std::string, std::string>> watched_
      VYX_GUARDED_BY(mu_);  // (temp, entry; "" for the temp)
};

}  // namespace

std::vector<std::string> TempSockets(const std::vector<std::string>& temps) {
  static auto* listing = new SocketListing();
  return listing->List(temps);
}

}  // namespace base
