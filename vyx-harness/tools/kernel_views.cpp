/*
 * Keeps file access out of the kernel's /proc and /sys views with two kinds of check.
 * RefuseKernelPath judges a path by its text and by where its links lead, while OnKernelView
 * judges an open descriptor by the type of its file system. OpenOutsideKernelViews opens first and
 * then checks the descriptor, which also covers a view mounted under another name.
 */
#include "vyx-harness/tools/kernel_views.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "vyx-harness/tools/beneath.h"

namespace vyx::tools {
namespace {

bool Under(const std::string& path, std::string_view root) {
  // The slash test keeps a sibling such as "/process" from counting as part of "/proc".
  return path == root || (base::HasPrefix(path, root) && path.size() > root.size() && path[root.size()] == '/');
}

bool KernelPath(const std::string& path) { return Under(path, "/proc") || Under(path, "/sys"); }

}  // namespace

base::Error KernelViewRefusal(std::string_view path) {
  return base::Error(fmt::format("access to {} is refused: it lies in the kernel's /proc or /sys, which the file "
                                 "tools never open, whatever the policy",
                                 base::Quote(path)))
      .WithPayload(KernelView{});
}

base::Status RefuseKernelPath(std::string_view path, const std::string& resolved) {
  if (KernelPath(base::CleanPath(resolved))) return base::Err(KernelViewRefusal(path));
  if (auto real = base::RealPathWalkUp(resolved); real && KernelPath(*real)) return base::Err(KernelViewRefusal(path));
  return base::Ok();
}

bool OnKernelView(int fd) {
  struct statfs fs;
  int r;
  do {
    r = ::fstatfs(fd, &fs);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BINFMTFS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
      return true;
    default:
      return false;
  }
}

base::Status RefuseKernelFd(std::string_view path, int fd) {
  if (OnKernelView(fd)) return base::Err(KernelViewRefusal(path));
  return base::Ok();
}

base::Result<base::UniqueFd> OpenOutsideKernelViews(std::string_view path, const std::string& resolved, int flags,
                                                    std::string_view op) {
  int fd = Openat2(AT_FDCWD, resolved, flags, RESOLVE_NO_MAGICLINKS);
  // ENOSYS means that the kernel lacks openat2. Plain open knows no magic-link restriction, so
  // there the refusal rests on the descriptor check below.
  if (fd < 0 && errno == ENOSYS) {
    do {
      fd = ::open(resolved.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  } else if (fd < 0 && errno == ELOOP) {
    // Refused for a magic link on the way (only /proc has them) or for a loop of plain links: a
    // look without the restriction tells which, and opens nothing for reading or writing.
    if (int probe = Openat2(AT_FDCWD, resolved, O_PATH, 0); probe >= 0) {
      ::close(probe);
      return base::Err(KernelViewRefusal(path));
    }
    // The failed probe has set errno itself, so the first failure is put back for the message
    // below.
    errno = ELOOP;
  }
  if (fd < 0) return base::Err(base::PathError(op, resolved, errno));
  // Takes ownership before the check, so a refusal closes the descriptor on return.
  base::UniqueFd opened(fd);
  VYX_RETURN_IF_ERROR(RefuseKernelFd(path, fd));
  return opened;
}

}  // namespace vyx::tools
