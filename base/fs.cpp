/*
 * Edits paths as text and puts whole files in place through POSIX calls. The atomic writes go
 * through WriteTemporary, which fills a hidden sibling of the target; a rename, a swap or a hard
 * link then gives it the real name, and the public writers differ mainly in that last step and in
 * what they sync. The functions taking a dir_fd do the work relative to an open folder, and
 * several path versions just pass AT_FDCWD with an empty shown_dir. Failures travel as Status or
 * Result values whose text mostly comes from PathError, so errno has to be taken before a cleanup
 * call can overwrite it.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/opened_dir.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/utf8.h"

namespace base {
namespace {

// The random part of an atomic write's temporary, in bytes (twice as many hex digits).
constexpr size_t kTempRandomBytes = 8;

// Repeats an open that a signal interrupted, and adds O_CLOEXEC to the given flags so that a
// program started later does not inherit the descriptor. The caller must close what it gets.
Result<int> OpenRetry(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(PathError("open", path, errno));
  return fd;
}

// name (relative to dir_fd) as error texts show it.
std::string Shown(std::string_view shown_dir, const std::string& name) {
  // The *at calls ignore dir_fd for an absolute name, so such a name is shown without the folder.
  if (shown_dir.empty() || IsAbsPath(name)) return name;
  return JoinPath(shown_dir, name);
}

// Syncs the folder that holds name; best effort, as the rename already happened.
void SyncDirOf(int dir_fd, const std::string& name) {
  // For a plain name DirName gives ".", which is dir_fd itself; for "sub/x" the folder "sub" below
  // it is synced.
  int fd = ::openat(dir_fd, DirName(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// What a temporary became: its name relative to the folder and the version written.
struct Temporary {
  std::string name;
  FileVersion version;
};

// Creates the temporary sibling of name (relative to dir_fd) exclusively, has `fill` write it,
// syncs it when it must last a crash and sets the mode. On failure nothing is left behind.
Result<Temporary> WriteTemporary(int dir_fd, std::string_view shown_dir, const std::string& name, const FillFile& fill,
                                 mode_t mode, const TempName& temp, Lasts lasts) {
  std::string base = BaseName(name);
  if (temp.max_base_runes > 0) base = utf8::FirstRunes(base, temp.max_base_runes);
  std::string prefix = "." + base + std::string(temp.infix);
  // The temporary has to be in the target's own folder, since a rename or hard link cannot cross
  // file systems: "sub/x" gives "sub/.x.new-". DirName("/x") is "/", which already ends in the
  // slash that other folders need added.
  if (name.find('/') != std::string::npos) {
    std::string dir = DirName(name);
    prefix = (dir == "/" ? "/" : dir + "/") + prefix;
  }
  std::string tmp;
  int fd = -1;
  // Only a name already taken (EEXIST) is worth another draw, and the eleventh taken name (attempt
  // 10) gives up; other errors return at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = prefix + RandomHex(kTempRandomBytes) + std::string(temp.suffix);
    do {
      // O_EXCL refuses whatever already has the name, a symbolic link included. Mode 0600 keeps
      // other users out until the content is complete and fchmod sets the final mode.
      fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno != EEXIST || attempt >= 10)) return Err(PathError("open", Shown(shown_dir, tmp), errno));
  }
  std::string shown = Shown(shown_dir, tmp);
  // Each later step runs only while st is good, so the first error is the one reported.
  Status st = fill(fd, shown);
  // The data must reach the disk before the new name does; otherwise a machine crash could leave
  // the target's name on a file with missing content.
  if (st && lasts == Lasts::kMachineCrash && ::fsync(fd) != 0) st = Err(PathError("sync", shown, errno));
  // Unlike the mode given to openat, fchmod is not narrowed by the umask.
  if (st && ::fchmod(fd, mode) != 0) st = Err(PathError("chmod", shown, errno));
  // Taken once all content is written. A rename or swap within the folder changes neither the
  // inode, the size nor the modification time, so this version still matches the file under its
  // final name.
  Result<FileVersion> version = st ? VersionOf(fd, shown) : Result<FileVersion>(Err(st.error()));
  // Some file systems report a failed write only at close. An earlier error is kept in preference
  // to this one.
  if (::close(fd) != 0 && version) version = Err(PathError("close", shown, errno));
  if (!version) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return Err(version.error());
  }
  return Temporary{std::move(tmp), *version};
}

// The returned function holds only a view, so the bytes must outlive its use; the callers here run
// it before they return.
FillFile Writes(std::string_view data) {
  return [data](int fd, const std::string& shown) { return WriteAll(fd, data, shown); };
}

}  // namespace

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than offered: if it takes 4 of 10, the next round offers the other
  // 6. Empty data makes no call at all.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteAllAt(int fd, std::string_view data, off_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    // pwrite does not move the descriptor's offset, so the position is advanced here: after 4 of
    // 10 bytes at offset 100, the remaining 6 go to 104.
    offset += n;
  }
  return Ok();
}

std::string ErrnoText(int err) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave buf unused, so the result has
  // to be read from the return value.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers a leading capital unless a second capital follows: "No such file" becomes "no such
  // file", while a text that begins with an acronym keeps it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Takes err as an argument rather than reading errno, so a caller can save the value first and
// clean up before building the error.
Error PathError(std::string_view op, std::string_view path, int err) {
  ErrorKind kind = err == ENOENT                                      ? ErrorKind::kNotFound
                   : err == EEXIST                                     ? ErrorKind::kAlreadyExists
                   : err == EMFILE || err == ENFILE || err == ENOMEM ? ErrorKind::kExhausted
                                                                       : ErrorKind::kNone;
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), kind);
}

// Builds the result one component at a time, without asking the file system; "link/.." therefore
// becomes "." wherever the link leads. For "/a/../b", out goes "/", "/a", "/", "/b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;  // dotdot: where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in the condition stays in range, because a "." that ends the path was
      // taken by the branch before.
      r += 2;
      // Removes the last component and the slash before it, but nothing below dotdot: "abc/def"
      // becomes "abc", "/abc" becomes "/", and "../x" becomes "..".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // A relative path with nothing left to remove keeps its "..", and dotdot moves past it so
        // that the next ".." cannot cancel it: "../.." stays as it is. A rooted path drops the
        // ".." instead.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // Each component but the first needs a slash before it; in a rooted path the leading "/"
      // already serves the first.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Cleans after joining, so ".." in b can back out of a: "a/" and "../b" give "b". An absolute b
// does not replace a: "a" and "/b" give "a/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  // With a null buffer glibc's getcwd allocates one of the right size, which has to be freed here.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return Err(PathError("getwd", ".", errno));
  std::string wd = cwd;
  ::free(cwd);
  return JoinPath(wd, path);
}

std::string DirName(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept in the part to clean so that "/foo" gives "/" and not ".". A trailing slash
  // counts as the last one, so "x/" gives "x".
  return CleanPath(path.substr(0, i + 1));
}

std::string BaseName(std::string_view path) {
  // Empty is tested twice: an empty path gives ".", while one that is empty only after its slashes
  // are stripped was all slashes and gives "/".
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

Result<std::string> RealPathWalkUp(std::string_view path) {
  // Any realpath failure counts as unresolved, not only a missing path. With a null buffer
  // realpath allocates the result, which is copied and freed.
  auto real = [](const std::string& p) -> std::optional<std::string> {
    char* r = ::realpath(p.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string s = r;
    ::free(r);
    return s;
  };
  // The path as given first, so that ".." after a symbolic link means what the system says.
  if (auto whole = real(std::string(path.empty() ? "." : path))) return *whole;
  VYX_ASSIGN_OR_RETURN(std::string abs, AbsPath(path));
  std::string dir = DirName(abs);
  std::string tail = BaseName(abs);
  // Moves one component at a time from dir to tail until dir resolves. With "link" pointing at
  // "real", "/t/link/missing/x" fails at "/t/link/missing", then "/t/link" resolves to "/t/real"
  // and the result is "/t/real/missing/x".
  while (true) {
    if (auto resolved = real(dir)) return JoinPath(*resolved, tail);
    std::string up = DirName(dir);
    // DirName("/") is "/" again, which is how the loop ends at the root.
    if (up == dir) return abs;
    tail = BaseName(dir) + "/" + tail;
    dir = up;
  }
}

namespace {

// Puts the temporary in name's place for a file that need only outlast a kill of the process: the
// two are swapped and the old file, now under the temporary's name, removed. A rename over the
// file would do the same, but file systems that take it for a replacement meant to last (ext4)
// start writing the new file to the disk at once, which makes a save cost milliseconds; a file
// swapped out before it was written never reaches the disk at all. A kill before the removal
// leaves the old file as a stale temporary. False when the two cannot be swapped: then a rename
// does it, or refuses.
bool SwapIn(int dir_fd, const std::string& tmp, const std::string& name) {
  // A swap needs both names to exist, so the first write of a file comes back false here and is
  // finished by the rename.
  if (!SwapFilesAt(dir_fd, tmp, name)) return false;
  ::unlinkat(dir_fd, tmp.c_str(), 0);
  return true;
}

// Renames the written temporary over name (both relative to dir_fd); the temporary is removed
// when the rename fails.
Status RenameOver(int dir_fd, std::string_view shown_dir, const std::string& tmp, const std::string& name) {
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    // Saved because the unlinkat below may change errno.
    int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return Err(Error(fmt::format("rename {} {}: {}", Shown(shown_dir, tmp), Shown(shown_dir, name), ErrnoText(err))));
  }
  return Ok();
}

// RenameOver (or SwapIn when the file need only outlast a kill), syncing the folder when the file
// must last a crash.
Status PutInPlace(int dir_fd, std::string_view shown_dir, const std::string& tmp, const std::string& name,
                  Lasts lasts = Lasts::kMachineCrash) {
  // A swap that fails falls through to the plain rename, still without syncing the folder.
  if (lasts == Lasts::kProcessKill && SwapIn(dir_fd, tmp, name)) return Ok();
  VYX_RETURN_IF_ERROR(RenameOver(dir_fd, shown_dir, tmp, name));
  if (lasts == Lasts::kMachineCrash) SyncDirOf(dir_fd, name);
  return Ok();
}

// Needs no cleanup of its own: WriteTemporary and RenameOver each remove the temporary when they
// fail. The version is returned only once the file is in place.
Result<FileVersion> Replace(int dir_fd, std::string_view shown_dir, const std::string& name, const FillFile& fill,
                            mode_t mode, const TempName& temp, Lasts lasts) {
  VYX_ASSIGN_OR_RETURN(Temporary tmp, WriteTemporary(dir_fd, shown_dir, name, fill, mode, temp, lasts));
  VYX_RETURN_IF_ERROR(PutInPlace(dir_fd, shown_dir, tmp.name, name, lasts));
  return tmp.version;
}

}  // namespace

Status WriteFileAtomicAt(int dir_fd, std::string_view shown_dir, const std::string& name, std::string_view data,
                         mode_t mode, const TempName& temp) {
  VYX_RETURN_IF_ERROR(Replace(dir_fd, shown_dir, name, Writes(data), mode, temp, Lasts::kMachineCrash));
  return Ok();
}

Result<StagedFile> StagedFile::Stage(const std::string& path, std::string_view data, mode_t mode) {
  // The path is kept as given, so a relative one is resolved again at Commit; the working folder
  // must not change in between.
  VYX_ASSIGN_OR_RETURN(Temporary tmp,
                       WriteTemporary(AT_FDCWD, "", path, Writes(data), mode, TempName{}, Lasts::kMachineCrash));
  return StagedFile(path, std::move(tmp.name));
}

// A moved-from string has no guaranteed content, so tmp_ is emptied explicitly; otherwise the old
// object's destructor could remove the temporary that the new one owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::exchange(other.tmp_, std::string())) {}

StagedFile::~StagedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status StagedFile::Commit() {
  if (tmp_.empty()) return Errf("commit {}: nothing staged", path_);
  // tmp_ is cleared before the outcome is known: the rename either uses up the temporary or
  // RenameOver removes it, so the destructor has nothing left to do.
  return PutInPlace(AT_FDCWD, "", std::exchange(tmp_, std::string()), path_);
}

// Uses the default TempName, the only pattern that TemporaryTarget, and so RemoveStaleTemporaries,
// recognises.
Result<FileVersion> ReplaceFileAt(int dir_fd, std::string_view shown_dir, const std::string& name,
                                  const FillFile& fill, mode_t mode, Lasts lasts) {
  return Replace(dir_fd, shown_dir, name, fill, mode, TempName{}, lasts);
}

Result<Replaced> ReplaceFileKeepingOldAt(int dir_fd, std::string_view shown_dir, const std::string& name,
                                         const FillFile& fill, mode_t mode) {
  VYX_ASSIGN_OR_RETURN(Temporary tmp, WriteTemporary(dir_fd, shown_dir, name, fill, mode, TempName{}, Lasts::kProcessKill));
  // After the swap the temporary's name holds the old file. It is left there, and the caller takes
  // over reusing or removing it.
  if (SwapFilesAt(dir_fd, tmp.name, name)) return Replaced{tmp.version, std::move(tmp.name)};
  // Reached also when name does not exist yet, in which case there is no old file to keep.
  VYX_RETURN_IF_ERROR(RenameOver(dir_fd, shown_dir, tmp.name, name));
  return Replaced{tmp.version, ""};
}

bool SwapFilesAt(int dir_fd, const std::string& tmp, const std::string& name) {
  if (::renameat2(dir_fd, tmp.c_str(), dir_fd, name.c_str(), RENAME_EXCHANGE) != 0) return false;
  struct stat st;
  // An exchange moves a folder too, where renaming a file over one would be refused. The check
  // does not follow links, so a link to a folder counts as a link and stays swapped.
  if (::fstatat(dir_fd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    ::renameat2(dir_fd, tmp.c_str(), dir_fd, name.c_str(), RENAME_EXCHANGE);  // a folder goes back
    return false;
  }
  return true;
}

Result<FileVersion> VersionOf(int fd, std::string_view shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(PathError("stat", shown, errno));
  return VersionOfStat(st);
}

FileVersion VersionOfStat(const struct stat& st) {
  // The seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
  return FileVersion{st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

Status CopyFirstBytes(int from, int to, off_t n, const std::string& shown) {
  // The position in the source is kept here, and both ways of copying use it, so from's own offset
  // is neither read nor moved. After a change to the buffer the copy goes on at this point and
  // repeats nothing.
  off_t in = 0;
  bool in_kernel = true;
  std::vector<char> buf;
  while (in < n) {
    size_t want = static_cast<size_t>(n - in);
    ssize_t got = -1;
    if (in_kernel) {
      got = ::copy_file_range(from, &in, to, nullptr, want, 0);
      if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;  // file systems that cannot: through a buffer
        continue;
      }
    } else {
      // The 65536-byte buffer is made only when the kernel copy turned out to be impossible.
      if (buf.empty()) buf.resize(1 << 16);
      got = ::pread(from, buf.data(), std::min(want, buf.size()), in);
      if (got > 0) {
        VYX_RETURN_IF_ERROR(WriteAll(to, std::string_view(buf.data(), static_cast<size_t>(got)), shown));
        in += got;
      }
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err(PathError("copy", shown, errno));
    // Zero means the end of the source; without this return the loop would never finish.
    if (got == 0) return Err(Error(fmt::format("copy {}: the file ended after {} of {} bytes", shown, in, n)));
  }
  return Ok();
}

Status SyncFileAndDir(int fd, int dir_fd, const std::string& shown) {
  if (::fsync(fd) != 0) return Err(PathError("sync", shown, errno));
  ::fsync(dir_fd);
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const TempName& temp) {
  return WriteFileAtomicAt(AT_FDCWD, "", path, data, mode, temp);
}

Status WriteFileExclusiveAt(int dir_fd, std::string_view shown_dir, const std::string& name, std::string_view data,
                            mode_t mode) {
  VYX_ASSIGN_OR_RETURN(Temporary written,
                       WriteTemporary(dir_fd, shown_dir, name, Writes(data), mode, TempName{}, Lasts::kMachineCrash));
  const std::string& tmp = written.name;
  // After a link the temporary is a second name of the published file and has to go; after the
  // exclusive rename it no longer exists and the call does nothing.
  ScopeExit remove_tmp([&] { ::unlinkat(dir_fd, tmp.c_str(), 0); });
  // linkat fails with EEXIST instead of replacing, so the check and the publishing are one step
  // and only one of several racing writers can succeed.
  if (::linkat(dir_fd, tmp.c_str(), dir_fd, name.c_str(), 0) != 0) {
    int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != EXDEV) {
      return Err(PathError("link", Shown(shown_dir, name), err));
    }
    // File systems without hard links: an exclusive rename publishes just as whole.
    if (::renameat2(dir_fd, tmp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
      return Err(PathError("link", Shown(shown_dir, name), errno));
    }
  }
  SyncDirOf(dir_fd, name);
  return Ok();
}

Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileExclusiveAt(AT_FDCWD, "", path, data, mode);
}

Result<UniqueFd> OpenOwnDirAt(int dir_fd, const std::string& name, std::string_view shown, mode_t mode, bool create) {
  // EEXIST is let through, as the open below decides whether what is there is acceptable.
  if (create && ::mkdirat(dir_fd, name.c_str(), mode) != 0 && errno != EEXIST) {
    return Err(PathError("mkdir", shown, errno));
  }
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // With O_NOFOLLOW and O_DIRECTORY a link or a plain file at the last part of the name fails with
  // one of these two. Links in earlier parts of the name are still followed.
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
    return Err(Error(fmt::format("{} is not a folder of its own (a symbolic link there is never followed); "
                                 "nothing is read or written there",
                                 shown)));
  }
  if (fd < 0) return Err(PathError("open", shown, errno));
  return UniqueFd(fd);
}

std::string TemporaryTarget(std::string_view name) {
  constexpr size_t kHex = 2 * kTempRandomBytes;
  const std::string_view mark = TempName{}.infix;
  // The shortest match is a dot, one character of target, the 5 of ".new-" and 16 digits, 23 in
  // all, so an empty target is refused here.
  if (name.size() < 1 + 1 + mark.size() + kHex || name[0] != '.') return "";
  std::string_view random = name.substr(name.size() - kHex);
  if (!std::all_of(random.begin(), random.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return "";
  }
  // For ".a.new-ffffffffffffffff" this leaves "a.new-", and cutting the mark gives "a".
  std::string_view rest = name.substr(1, name.size() - 1 - kHex);
  if (!rest.ends_with(mark)) return "";
  rest.remove_suffix(mark.size());
  return std::string(rest);
}

int RemoveStaleTemporaries(int dir_fd, const std::function<bool(std::string_view target)>& owned,
                           std::chrono::seconds age) {
  // closedir closes the descriptor it was given, and reading moves its offset, so the borrowed
  // dir_fd is not used directly.
  int dfd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // a descriptor of its own
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  ScopeExit close_dir([d] { ::closedir(d); });
  const auto cutoff = std::chrono::system_clock::now() - age;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string target = TemporaryTarget(e->d_name);
    // "." and ".." are dropped here too, as TemporaryTarget gives "" for them.
    if (target.empty() || !owned(target)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // With an age of 60 seconds, a file changed 120 seconds ago is removed and one changed 10
    // seconds ago stays.
    if (changed >= cutoff) continue;
    // Counts only successful removals; another process may have removed the file first.
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

int RemoveStaleTemporaries(const std::string& dir, const std::function<bool(std::string_view target)>& owned,
                           std::chrono::seconds age) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int removed = RemoveStaleTemporaries(fd, owned, age);
  ::close(fd);
  return removed;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  VYX_ASSIGN_OR_RETURN(int fd, OpenRetry(path, O_RDONLY));
  ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st;
  // The size is passed on only when it says something. Pipes have none, and files under /proc
  // report 0 though they hold data, so for these 0 is passed.
  bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  return ReadAllFrom(fd, path, max_bytes, sized ? static_cast<size_t>(st.st_size) : 0);
}

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as missing, and so does a path that cannot be
  // reached for lack of permission.
  return ::stat(path.c_str(), &st) == 0;
}

Result<bool> HoldsEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Err(PathError("open", dir, errno));
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Folder listings include these two names even when nothing else is there.
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool PathWithin(const std::string& path, const std::string& dir) {
  // The general test would look for a slash at index 1 and refuse "/a", hence the case for the
  // root.
  if (dir == "/") return HasPrefix(path, "/");
  // The slash after the prefix keeps "/ab" from counting as inside "/a".
  return path == dir || (HasPrefix(path, dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing folder ends the recursion. As stat follows links, a link to a folder is accepted
  // as well.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Err(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // Parents are made first: "a/b/c" recurses to "a/b" and then "a", whose parent "." is not
  // attempted. The mode applies to each new folder, less the umask.
  if (parent != path && parent != "." && parent != "/") VYX_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat inside IsDir may change errno.
    int err = errno;
    // Another writer may have made it meanwhile.
    if (err == EEXIST && IsDir(path)) return Ok();
    return Err(PathError("mkdir", path, err));
  }
  return Ok();
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // On POSIX systems the value of this error code is an errno, so PathError can word it.
  if (ec) return Err(PathError("unlinkat", path, ec.value()));
  return Ok();
}

std::string HomeDir() {
  // An empty HOME counts as unset.
  if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  // Holds the strings that pw points to, so pw_dir has to be copied into the result before
  // returning. An entry too long for it makes the lookup fail, which gives "".
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace base
