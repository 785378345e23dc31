/*
 * Opens folders and files relative to a directory descriptor and reads files whole up to a byte
 * limit. ReadOwnFileAt passes the descriptor checked by OpenOwnFileAt to ReadAllFrom, while
 * OpenOwnDirsAt walks down one folder at a time. OpenedDir keeps one folder's descriptor, opened
 * at the first attempt that succeeds and guarded by a mutex.
 */
#include "base/opened_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/text.h"

namespace base {

Result<std::string> ReadAllFrom(int fd, std::string_view path, size_t max_bytes, size_t size) {
  std::string out;
  // size only guides the first allocation. The loop reads to end of file and checks the real
  // count, so a file that grew meanwhile still meets the limit.
  if (size > 0) out.reserve(std::min(size, max_bytes) + 1);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return Errf("read {}: file larger than {} bytes", path, max_bytes);
  }
  return out;
}

Result<UniqueFd> OpenOwnDirsAt(int dir_fd, std::string_view rel, std::string_view shown, mode_t mode, bool create) {
  // The walk owns a duplicate, so dir_fd stays open for the caller; a rel without names returns
  // that duplicate.
  int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Err(PathError("open", shown, errno));
  UniqueFd cur(fd);
  // All names are checked before any folder is opened, so "a/../b" with create set fails without
  // making "a".
  std::vector<std::string> names;
  for (std::string& name : Split(rel, "/")) {
    if (name == "..") return Err(Error(fmt::format("{}: \"..\" is not taken here", shown)));
    if (!name.empty() && name != ".") names.push_back(std::move(name));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // A folder on the way is named in a refusal by shown, cut to it.
    std::string at(shown);
    for (size_t up = i + 1; up < names.size(); ++up) at = DirName(at);
    VYX_ASSIGN_OR_RETURN(cur, OpenOwnDirAt(cur.get(), names[i], at, mode, create));
  }
  return cur;
}

Result<UniqueFd> OpenOwnFileAt(int dir_fd, const std::string& name, std::string_view shown, struct stat* st) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; it is cleared once the
    // file proves regular.
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) {
    return Err(Error(fmt::format("{} is a symbolic link; a link there is never followed, nothing was read", shown),
                     ErrorKind::kInvalidArgument));
  }
  if (fd < 0) return Err(PathError("open", shown, errno));
  UniqueFd file(fd);
  if (::fstat(fd, st) != 0) return Err(PathError("stat", shown, errno));
  if (!S_ISREG(st->st_mode)) {
    return Err(Error(fmt::format("{} is not a regular file; nothing was read", shown), ErrorKind::kInvalidArgument));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

Result<std::string> ReadOwnFileAt(int dir_fd, const std::string& name, std::string_view shown, size_t max_bytes) {
  struct stat st;
  VYX_ASSIGN_OR_RETURN(UniqueFd file, OpenOwnFileAt(dir_fd, name, shown, &st));
  return ReadAllFrom(file.get(), shown, max_bytes, static_cast<size_t>(st.st_size));
}

// A failure here is dropped: fd_ stays invalid and the next Fd() tries again.
OpenedDir::OpenedDir(std::string path) : path_(std::move(path)) { (void)Fd(); }

// The descriptor returned still belongs to this object, so callers must not close it. Once it is
// open, create has no effect.
Result<int> OpenedDir::Fd(bool create) const {
  MutexLock lock(mu_);
  if (!fd_.valid()) {
    if (create) VYX_RETURN_IF_ERROR(MkdirAll(path_, 0755));
    int fd;
    do {
      fd = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(PathError("open", path_, errno));
    fd_.Reset(fd);
  }
  return fd_.get();
}

}  // namespace base
