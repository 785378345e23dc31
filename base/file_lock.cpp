/*
 * Takes exclusive flock locks and retries the calls that a signal interrupts. LockFile opens the
 * parent folder and hands over to LockFileAt, which opens or makes the file, locks it and then
 * checks that the name still leads to the same inode. RemoveLockFileAt unlinks the file while its
 * lock is held, and that check is how a taker that had already opened the old file notices.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"

namespace base {

namespace {

// Inode numbers are unique only within one device, so both are compared.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<std::optional<UniqueFd>> LockFileAt(int dir_fd, const std::string& name, std::string_view shown_dir,
                                           bool wait) {
  const std::string shown = JoinPath(shown_dir, name);
  for (;;) {
    int fd;
    do {
      fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(PathError("open", shown, errno));
    UniqueFd file(fd);
    int locked;
    do {
      locked = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    if (locked != 0) return Err(PathError("lock", shown, errno));
    // Its holder removes the file before letting the lock go: a lock taken on a file no longer
    // under the name is nobody's, and the name is tried again.
    struct stat held, named;
    if (::fstat(fd, &held) != 0) return Err(PathError("stat", shown, errno));
    // If A unlinks the file while B waits for it, B gets the lock of the old inode, finds the name
    // missing or on another inode, and goes round again.
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, held)) {
      return std::optional<UniqueFd>(std::move(file));
    }
  }
}

Result<bool> LockOpenFile(int fd, std::string_view shown) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return Err(PathError("lock", shown, errno));
}

Result<UniqueFd> LockFile(const std::string& path, bool wait) {
  const std::string dir = DirName(path);
  UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return Err(PathError("open", dir, errno));
  VYX_ASSIGN_OR_RETURN(std::optional<UniqueFd> held, LockFileAt(dir_fd.get(), BaseName(path), dir, wait));
  if (!held) return Err(Error(fmt::format("{} is locked by another process", path), ErrorKind::kAlreadyExists));
  return std::move(*held);
}

void RemoveLockFileAt(int dir_fd, const std::string& name, UniqueFd held) {
  struct stat mine, named;
  if (!held.valid() || ::fstat(held.get(), &mine) != 0) return;
  // Unlinks only while the name leads to the held inode, so a newer file under that name stays.
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, mine)) {
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

}  // namespace base
