// Loaded into a program under test with LD_PRELOAD: a file whose full path matches a rule fails with
// "no space left on device" as on a full disk, both when the program creates it and when it writes
// into it (a file that exists included; the write family of system calls, through their C library
// wrappers). The environment variable FAILING_WRITES names a file of rules, one extended regular
// expression a line, read again at each creation or write, so a test changes them while the
// program runs. A rule "rename REGEX" fails instead a rename whose new full path matches, the same
// way (a folder that cannot grow); a rule "open REGEX" fails every open of a matching path with
// "too many open files" (a process out of descriptors for a moment). A rule "kill N REGEX" kills
// the process (SIGKILL, as a crash or an out-of-memory killer does) just before its Nth call that
// changes a matching file (counted from when the rule first appears): an open that may create or
// write it, a write into it, a rename from or to it, a link, removal, sync or truncation of it, so
// that a test sweeping N over 1, 2, 3 ... stops the program at every point of a save. Test code
// only.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <regex.h>
#include <stdarg.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace {

// The rules file's text, read by system calls of its own: the open below must not come back here.
std::string Rules() {
  const char* path = ::getenv("FAILING_WRITES");
  if (path == nullptr) return "";
  int fd = int(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  return text;
}

// The path of name opened at dir_fd; with an empty name, the path of the file dir_fd itself.
std::string FullPath(int dir_fd, const char* name) {
  if (name[0] == '/') return name;
  char dir[PATH_MAX];
  if (dir_fd == AT_FDCWD) {
    if (::getcwd(dir, sizeof dir) == nullptr) return name;
  } else {
    std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
    ssize_t n = ::readlink(link.c_str(), dir, sizeof dir - 1);
    if (n < 0) return name;
    dir[n] = '\0';
  }
  return name[0] == '\0' ? std::string(dir) : std::string(dir) + "/" + name;
}

bool Creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// What a rule refuses: creating and writing a file, renaming to it, or opening it at all; or the
// change of a file that a kill rule counts.
enum class Act { kWrite, kRename, kOpen, kChange };

// The rule's act and its expression.
Act ActOf(std::string* rule) {
  for (auto [prefix, act] :
       {std::pair{"rename ", Act::kRename}, std::pair{"open ", Act::kOpen}, std::pair{"kill ", Act::kChange}}) {
    if (rule->rfind(prefix, 0) == 0) {
      rule->erase(0, std::string(prefix).size());
      return act;
    }
  }
  return Act::kWrite;
}

// The changes of matching files counted so far (the process's own: it dies at the rule's count).
unsigned long changes_seen = 0;

// Whether a rule refuses the act on the file; for a change, whether a kill rule's count is reached
// (each matching change counted once).
bool Refused(int dir_fd, const char* name, Act act = Act::kWrite) {
  std::string rules = Rules();
  if (rules.empty()) return false;
  std::string path = FullPath(dir_fd, name);
  for (size_t start = 0; start < rules.size();) {
    size_t end = rules.find('\n', start);
    if (end == std::string::npos) end = rules.size();
    std::string rule = rules.substr(start, end - start);
    start = end + 1;
    if (ActOf(&rule) != act) continue;
    unsigned long count = 0;
    if (act == Act::kChange) {
      char* rest = nullptr;
      count = ::strtoul(rule.c_str(), &rest, 10);
      rule.erase(0, size_t(rest - rule.c_str()));
      rule.erase(0, rule.find_first_not_of(' '));
    }
    regex_t re;
    if (rule.empty() || ::regcomp(&re, rule.c_str(), REG_EXTENDED | REG_NOSUB) != 0) continue;
    bool match = ::regexec(&re, path.c_str(), 0, nullptr, 0) == 0;
    ::regfree(&re);
    if (match && act == Act::kChange) return ++changes_seen == count;
    if (match) return true;
  }
  return false;
}

// Kills the process when a kill rule's count is reached at this change of the file.
void Changing(int dir_fd, const char* name) {
  const int saved = errno;
  if (Refused(dir_fd, name, Act::kChange)) ::raise(SIGKILL);
  errno = saved;
}

void ChangingFd(int fd) {
  const int saved = errno;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) Changing(AT_FDCWD, FullPath(fd, "").c_str());
  errno = saved;
}

bool Changes(int flags) { return Creates(flags) || (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0; }

// Sets errno as a full disk (or a process out of descriptors) does and gives true for an open that
// a rule refuses.
bool Refuse(int dir_fd, const char* name, int flags) {
  if (Changes(flags)) Changing(dir_fd, name);
  if (Refused(dir_fd, name, Act::kOpen)) {
    errno = EMFILE;
    return true;
  }
  if (!Creates(flags) || !Refused(dir_fd, name)) return false;
  errno = ENOSPC;
  return true;
}

// Sets errno as a full disk does and gives true for a write into a file that a rule refuses.
// Pipes, sockets and terminals are never refused; errno is kept otherwise.
bool RefuseWrite(int fd) {
  ChangingFd(fd);
  const int saved = errno;
  struct stat st;
  bool refused = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Refused(AT_FDCWD, FullPath(fd, "").c_str());
  errno = refused ? ENOSPC : saved;
  return refused;
}

template <typename Fn>
Fn Next(const char* symbol) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, symbol));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using RenameFn = int (*)(const char*, const char*);
using RenameAtFn = int (*)(int, const char*, int, const char*);
using RenameAt2Fn = int (*)(int, const char*, int, const char*, unsigned);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const iovec*, int);
using PwritevFn = ssize_t (*)(int, const iovec*, int, off_t);
using CopyFileRangeFn = ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned);
using UnlinkFn = int (*)(const char*);
using UnlinkAtFn = int (*)(int, const char*, int);
using LinkAtFn = int (*)(int, const char*, int, const char*, int);
using FdFn = int (*)(int);
using TruncateFn = int (*)(int, off_t);

// Sets errno as a full disk does and gives true for a rename that a rule refuses.
bool RefuseRename(int from_dir, const char* from, int dir_fd, const char* to) {
  Changing(from_dir, from);
  if (!Refused(dir_fd, to, Act::kRename)) return false;
  errno = ENOSPC;
  return true;
}

}  // namespace

// The mode follows the flags only when they create a file.
#define MODE_AFTER(flags)                                           \
  mode_t mode = 0;                                                  \
  if (Creates(flags)) {                                             \
    va_list ap;                                                     \
    va_start(ap, flags);                                            \
    mode = mode_t(va_arg(ap, int));                                 \
    va_end(ap);                                                     \
  }

extern "C" {

int open(const char* name, int flags, ...) {
  MODE_AFTER(flags);
  if (Refuse(AT_FDCWD, name, flags)) return -1;
  return Next<OpenFn>("open")(name, flags, mode);
}

int open64(const char* name, int flags, ...) {
  MODE_AFTER(flags);
  if (Refuse(AT_FDCWD, name, flags)) return -1;
  return Next<OpenFn>("open64")(name, flags, mode);
}

int openat(int dir_fd, const char* name, int flags, ...) {
  MODE_AFTER(flags);
  if (Refuse(dir_fd, name, flags)) return -1;
  return Next<OpenAtFn>("openat")(dir_fd, name, flags, mode);
}

int openat64(int dir_fd, const char* name, int flags, ...) {
  MODE_AFTER(flags);
  if (Refuse(dir_fd, name, flags)) return -1;
  return Next<OpenAtFn>("openat64")(dir_fd, name, flags, mode);
}

ssize_t write(int fd, const void* data, size_t n) {
  if (RefuseWrite(fd)) return -1;
  return Next<WriteFn>("write")(fd, data, n);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t at) {
  if (RefuseWrite(fd)) return -1;
  return Next<PwriteFn>("pwrite")(fd, data, n, at);
}

ssize_t pwrite64(int fd, const void* data, size_t n, off_t at) {
  if (RefuseWrite(fd)) return -1;
  return Next<PwriteFn>("pwrite64")(fd, data, n, at);
}

ssize_t writev(int fd, const iovec* parts, int count) {
  if (RefuseWrite(fd)) return -1;
  return Next<WritevFn>("writev")(fd, parts, count);
}

ssize_t pwritev(int fd, const iovec* parts, int count, off_t at) {
  if (RefuseWrite(fd)) return -1;
  return Next<PwritevFn>("pwritev")(fd, parts, count, at);
}

ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t n, unsigned flags) {
  if (RefuseWrite(out)) return -1;
  return Next<CopyFileRangeFn>("copy_file_range")(in, in_at, out, out_at, n, flags);
}

int rename(const char* from, const char* to) {
  if (RefuseRename(AT_FDCWD, from, AT_FDCWD, to)) return -1;
  return Next<RenameFn>("rename")(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (RefuseRename(from_dir, from, to_dir, to)) return -1;
  return Next<RenameAtFn>("renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (RefuseRename(from_dir, from, to_dir, to)) return -1;
  return Next<RenameAt2Fn>("renameat2")(from_dir, from, to_dir, to, flags);
}

int unlink(const char* name) {
  Changing(AT_FDCWD, name);
  return Next<UnlinkFn>("unlink")(name);
}

int unlinkat(int dir_fd, const char* name, int flags) {
  if ((flags & AT_REMOVEDIR) == 0) Changing(dir_fd, name);
  return Next<UnlinkAtFn>("unlinkat")(dir_fd, name, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  Changing(to_dir, to);
  return Next<LinkAtFn>("linkat")(from_dir, from, to_dir, to, flags);
}

int fsync(int fd) {
  ChangingFd(fd);
  return Next<FdFn>("fsync")(fd);
}

int fdatasync(int fd) {
  ChangingFd(fd);
  return Next<FdFn>("fdatasync")(fd);
}

int ftruncate(int fd, off_t length) {
  ChangingFd(fd);
  return Next<TruncateFn>("ftruncate")(fd, length);
}

}  // extern "C"
