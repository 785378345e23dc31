#include "vyx-harness/tools/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>

#include "base/fs.h"
#include "base/text.h"

namespace vyx::tools {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows

std::atomic<bool> no_openat2{false};  // set once the kernel said it has none

void PushFront(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts = base::Split(path, "/");
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!it->empty() && *it != ".") todo.push_front(std::move(*it));
  }
}

base::Error Outside(std::string_view op, std::string_view shown) {
  return base::Error(fmt::format("{} {}: the path leads outside its folder", op, shown)).WithPayload(OutsideRoot{});
}

}  // namespace

int Openat2(int dir_fd, const std::string& path, int flags, uint64_t resolve) {
  if (no_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
  return fd;
}

namespace {

// One resolution: the chain of folders opened from the root, and what is left to walk.
class Walk {
 public:
  Walk(const BeneathRoot& root, std::string_view rel, std::string_view op, std::string_view shown)
      : root_(root), op_(op), shown_(shown) {
    PushFront(todo_, rel);
  }

  // Opens the last component with flags.
  base::Result<base::UniqueFd> Open(int flags) {
    if (todo_.empty()) return Reopen(Current(), ".", flags);
    while (true) {
      std::string name;
      VYX_ASSIGN_OR_RETURN(bool last, Next(&name, false));
      if (!last) continue;
      int fd;
      do {
        fd = ::openat(Current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0 && (flags & O_PATH) == 0) return base::UniqueFd(fd);
      if (fd >= 0) {
        base::UniqueFd opened(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return opened;
      } else if (int err = errno; !IsLink(name)) {
        return base::Err(base::PathError(op_, shown_, err));
      }
      VYX_RETURN_IF_ERROR(FollowLink(Current(), name));
      if (todo_.empty()) return Reopen(Current(), ".", flags);
    }
  }

  // Opens every folder but the last component, making missing ones when asked.
  base::Result<BeneathParent> Parent(bool make_dirs) {
    while (true) {
      if (todo_.empty()) return base::Err(base::PathError(op_, shown_, EISDIR));
      std::string name;
      VYX_ASSIGN_OR_RETURN(bool last, Next(&name, make_dirs));
      if (!last) continue;
      BeneathParent out;
      if (chain_.empty()) {
        int fd = ::fcntl(root_.fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return base::Err(base::PathError(op_, shown_, errno));
        out.dir = base::UniqueFd(fd);
      } else {
        out.dir = std::move(chain_.back());
      }
      out.name = std::move(name);
      return out;
    }
  }

 private:
  int Current() const { return chain_.empty() ? root_.fd : chain_.back().get(); }

  base::Result<base::UniqueFd> Reopen(int dir, const char* name, int flags) {
    int fd = ::openat(dir, name, flags | O_CLOEXEC);
    if (fd < 0) return base::Err(base::PathError(op_, shown_, errno));
    return base::UniqueFd(fd);
  }

  bool IsLink(const std::string& name) const {
    struct stat st;
    return ::fstatat(Current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  }

  // Takes the next component. Folders on the way are entered (links followed into the rest);
  // true with the name once only the last component is left.
  base::Result<bool> Next(std::string* name, bool make_dirs) {
    *name = std::move(todo_.front());
    todo_.pop_front();
    if (*name == "..") {
      if (chain_.empty()) return base::Err(Outside(op_, shown_));
      chain_.pop_back();
      return false;
    }
    if (todo_.empty()) return true;
    int fd = ::openat(Current(), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make_dirs) {
      if (::mkdirat(Current(), name->c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Err(base::PathError("mkdir", shown_, errno));
      }
      fd = ::openat(Current(), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return base::Err(base::PathError(op_, shown_, errno));
    base::UniqueFd entry(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return base::Err(base::PathError(op_, shown_, errno));
    if (S_ISLNK(st.st_mode)) {
      VYX_RETURN_IF_ERROR(FollowLink(fd, ""));
      return false;
    }
    if (!S_ISDIR(st.st_mode)) return base::Err(base::PathError(op_, shown_, ENOTDIR));
    chain_.push_back(std::move(entry));
    return false;
  }

  // Puts a link's target in front of what is left: relative to the current folder, or from the
  // root when it is absolute and names the root by one of its paths.
  base::Status FollowLink(int dir, const std::string& name) {
    if (++links_ > kMaxLinks) return base::Err(base::PathError(op_, shown_, ELOOP));
    std::string target(4096, '\0');
    ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return base::Err(base::PathError(op_, shown_, errno));
    target.resize(static_cast<size_t>(n));
    if (!base::IsAbsPath(target)) {
      PushFront(todo_, target);
      return base::Ok();
    }
    std::string clean = base::CleanPath(target);
    for (const std::string& alias : root_.aliases) {
      if (clean == alias || base::HasPrefix(clean, alias == "/" ? alias : alias + "/")) {
        chain_.clear();
        PushFront(todo_, std::string_view(clean).substr(alias.size()));
        return base::Ok();
      }
    }
    return base::Err(Outside(op_, shown_));
  }

  const BeneathRoot& root_;
  const std::string_view op_, shown_;
  std::deque<std::string> todo_;
  std::vector<base::UniqueFd> chain_;  // the folders entered below the root
  int links_ = 0;
};

}  // namespace

base::Result<base::UniqueFd> OpenBeneath(const BeneathRoot& root, std::string_view rel, int flags,
                                         std::string_view op, std::string_view shown) {
  // The kernel's walk first; links it will not take (absolute ones) and escapes go the long way,
  // which follows absolute links into the root and words the refusal.
  int fd = Openat2(root.fd, rel.empty() ? "." : std::string(rel), flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return base::UniqueFd(fd);
  if (errno != ENOSYS && errno != EXDEV && errno != ELOOP && errno != EAGAIN) {
    return base::Err(base::PathError(op, shown, errno));
  }
  return Walk(root, rel, op, shown).Open(flags);
}

base::Result<BeneathParent> OpenParentBeneath(const BeneathRoot& root, std::string_view rel, bool make_dirs,
                                              std::string_view shown) {
  return Walk(root, rel, "open", shown).Parent(make_dirs);
}

int OpenNoLinksBeneath(int root_fd, const std::string& rel, int flags) {
  if (rel.empty()) return ::openat(root_fd, ".", flags | O_CLOEXEC);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = Openat2(root_fd, rel, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0 || errno != EAGAIN) {
      if (fd >= 0 || errno != ENOSYS) return fd;
      break;
    }
  }
  // One component at a time; a link anywhere fails (ELOOP, or ENOTDIR on the way).
  base::UniqueFd cur;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    std::string name = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    int dir = cur.valid() ? cur.get() : root_fd;
    if (slash == std::string::npos) return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    cur.Reset(fd);
    start = slash + 1;
  }
}

}  // namespace vyx::tools
