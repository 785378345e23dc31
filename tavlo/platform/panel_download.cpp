/*
 * Settles a finished download in its folder without replacing anything there. PlaceDownload opens
 * the folder once, checks the directory it actually got against the forbidden ones, and creates
 * names relative to that descriptor, so swapping the path afterwards does not redirect the file.
 * Each candidate name is tried by a rename that refuses to replace, or by an exclusive copy where
 * such a rename is impossible. A taken name leads to the next number. DownloadFolder and
 * DownloadName only work on text and touch no file.
 */
#include "tavlo/platform/panel_download.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace tavlo::platform {
namespace {

// Leaves room for the number: " (999)" adds 6 bytes, so 206 at most, below the 255 that common
// Linux file systems allow.
constexpr size_t kMaxNameBytes = 200;
// Names tried before a download gives up: "x (999).ext" is the last.
constexpr int kMaxNumbered = 999;

// The character after the prefix must be a slash: "/a/bc" is not within "/a/b". The root already
// ends in one, so it is let through separately.
bool Within(const std::string& path, const std::string& dir) {
  return path == dir || (base::HasPrefix(path, dir) && (dir == "/" || path[dir.size()] == '/'));
}

// The path an open descriptor stands for now, as the kernel names it.
std::string OpenedPath(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the length comes from n.
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Copies staged into a new file name of dir_fd, created exclusively (never through a link):
// false with errno EEXIST when the name is taken.
base::Result<bool> CopyExclusive(const std::string& staged, int dir_fd, const std::string& name, const std::string& shown) {
  base::UniqueFd in(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Err(base::PathError("open", staged, errno));
  base::UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) {
    // Not an error: the caller goes on to the next number.
    if (errno == EEXIST) return false;
    return base::Err(base::PathError("open", shown, errno));
  }
  std::string chunk(size_t(1) << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::PathError("read", staged, errno));
    if (n == 0) break;
    VYX_RETURN_IF_ERROR(base::WriteAll(out.get(), std::string_view(chunk.data(), size_t(n)), shown));
  }
  ::unlink(staged.c_str());
  return true;
}

}  // namespace

std::string DownloadFolder(const std::string& xdg, const std::string& home) {
  if (xdg.empty() || base::CleanPath(xdg) == base::CleanPath(home)) return base::JoinPath(home, "Downloads");
  return xdg;
}

std::string DownloadName(std::string_view suggested) {
  // Both kinds of slash count, whatever the platform: "../a\.env" is cut to ".env", and the next
  // step leaves "env".
  if (size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  while (!suggested.empty() && (suggested.front() == '.' || suggested.front() == ' ')) suggested.remove_prefix(1);
  // Sanitized before the cut, so the limit holds for the bytes really used.
  std::string name(base::utf8::TruncateBytes(base::utf8::Sanitize(suggested), kMaxNameBytes));
  for (char& c : name) {
    // Without the cast, bytes of non-ASCII UTF-8 text would be negative where char is signed, and
    // would all turn into "_".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  return name.empty() ? "download" : name;
}

std::string NumberedName(const std::string& name, int n) {
  size_t dot = name.rfind('.');
  // A dot in front starts no extension: ".env" becomes ".env (2)", while "a.tar.gz" becomes "a.tar
  // (2).gz".
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

base::Result<std::string> PlaceDownload(const std::string& staged, const std::string& folder, const std::string& name,
                                        const std::vector<std::string>& off_limits) {
  VYX_RETURN_IF_ERROR(base::MkdirAll(folder, 0755));
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::Err(base::PathError("open", folder, errno));
  const std::string opened = OpenedPath(dir.get());
  for (const std::string& off : off_limits) {
    auto real = base::RealPathWalkUp(off);
    // The opened path has its links resolved, so a forbidden folder is compared in resolved form
    // as well as in the form given.
    for (const std::string& p : {base::CleanPath(off), real ? *real : base::CleanPath(off)}) {
      if (!opened.empty() && Within(opened, p)) {
        return base::Errf("下载目录 {} 位于桌面或 harness 自己的目录中,不保存下载", base::Quote(folder));
      }
    }
  }
  // The plain name goes first, then 1 to 999: 1000 tries in all.
  for (int n = 0; n <= kMaxNumbered; n++) {
    const std::string candidate = n == 0 ? name : NumberedName(name, n);
    const std::string shown = base::JoinPath(folder, candidate);
    if (::renameat2(AT_FDCWD, staged.c_str(), dir.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) return shown;
    if (errno == EEXIST) continue;
    // Another file system (or one that cannot rename without replacing): a copy made exclusively.
    if (errno != EXDEV && errno != EINVAL) return base::Err(base::PathError("rename", shown, errno));
    VYX_ASSIGN_OR_RETURN(bool copied, CopyExclusive(staged, dir.get(), candidate, shown));
    if (copied) return shown;
  }
  return base::Errf("下载目录 {} 中 {} 的编号名已用尽", base::Quote(folder), base::Quote(name));
}

}  // namespace tavlo::platform
