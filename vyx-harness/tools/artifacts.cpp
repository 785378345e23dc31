/*
 * Saves long tool output as numbered text files in one folder per store. Save asks Folder for the
 * descriptor under mu_, then creates and writes the file relative to it without the lock, so slow
 * writes don't hold up other saves. Folder does the lazy work: for a store from Create, the first
 * call sweeps abandoned sibling folders, makes a new one and locks it. The flock on a folder's
 * descriptor is what tells the sweep of another store that its owner is alive. Cleanup sets
 * closed_, after which Folder refuses and Paths returns nothing.
 */
#include "vyx-harness/tools/artifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fs.h"

namespace vyx::tools {

namespace {

// A folder whose store is gone is older than this; a store locks its folder right after making it.
constexpr auto kStaleAge = std::chrono::minutes(1);

// The folder at path, opened without following a link there.
base::UniqueFd OpenFolder(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

base::UniqueFd OpenFolderAt(int parent, const char* name) {
  return base::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes the folders in parent that no store holds locked and that are not new.
void SweepStale(const std::string& parent_path, int parent) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so it works on a
  // duplicate; Folder still needs parent for mkdirat.
  int dup = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
  DIR* dir = dup < 0 ? nullptr : ::fdopendir(dup);
  if (dir == nullptr) {
    if (dup >= 0) ::close(dup);
    return;
  }
  auto now = std::chrono::system_clock::now();
  // Names are gathered first and removed after closedir, so the directory doesn't change while it
  // is being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    base::UniqueFd fd = OpenFolderAt(parent, name.c_str());
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) continue;
    // Covers the gap between another store's mkdirat and its flock: a folder modified 30 seconds
    // ago is skipped even if unlocked, one modified 90 seconds ago goes on to the lock test.
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) < kStaleAge) continue;
    // LOCK_NB makes this fail at once, rather than wait, while a live store holds the lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) stale.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(parent_path) / name, ec);
  }
}

}  // namespace

std::string ArtifactsParent(const std::string& settings_home) {
  auto real = base::RealPathWalkUp(settings_home);
  return base::JoinPath(real ? *real : settings_home, "artifacts");
}

std::shared_ptr<Artifacts> Artifacts::Create(std::string parent) {
  return std::shared_ptr<Artifacts>(new Artifacts(std::move(parent), "", base::UniqueFd()));
}

std::shared_ptr<Artifacts> Artifacts::Open(std::string dir) {
  base::UniqueFd fd = OpenFolder(dir);
  return std::shared_ptr<Artifacts>(new Artifacts("", std::move(dir), std::move(fd)));
}

std::shared_ptr<Artifacts> Artifacts::At(std::string dir) {
  base::UniqueFd fd = OpenFolder(dir);
  // A missing dir is no error here: the descriptor stays invalid and Folder makes the folder at
  // the first save.
  return std::shared_ptr<Artifacts>(new Artifacts("", std::move(dir), std::move(fd), true));
}

std::string Artifacts::Dir() const {
  base::MutexLock lock(mu_);
  return dir_;
}

std::vector<std::string> Artifacts::Paths() const {
  base::MutexLock lock(mu_);
  if (dir_.empty() || closed_ || !fd_.valid()) return {};
  std::vector<std::string> out = {dir_};
  auto real = base::RealPathWalkUp(dir_);
  if (real && *real != dir_) out.push_back(*real);
  return out;
}

base::Result<int> Artifacts::Folder() {
  if (closed_) return base::Errf("the artifacts folder {} was removed", dir_);
  if (dir_.empty()) {
    VYX_RETURN_IF_ERROR(base::MkdirAll(parent_, 0700));
    base::UniqueFd parent = OpenFolder(parent_);
    if (!parent.valid()) return base::Errf("open {}: {}", parent_, std::strerror(errno));
    SweepStale(parent_, parent.get());
    std::string name;
    for (int tries = 0;; tries++) {
      name = base::RandomHex(6);
      if (::mkdirat(parent.get(), name.c_str(), 0700) == 0) break;
      // Only a taken name is worth another try; with tries counting from 0, the ninth collision
      // gives up.
      if (errno != EEXIST || tries == 8) return base::Errf("mkdir {}/{}: {}", parent_, name, std::strerror(errno));
    }
    base::UniqueFd fd = OpenFolderAt(parent.get(), name.c_str());
    if (!fd.valid()) {
      // Kept because unlinkat may overwrite errno before the message is built.
      int err = errno;
      ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
      return base::Errf("open {}/{}: {}", parent_, name, std::strerror(err));
    }
    // Held until the descriptor closes with the store: the sweep of other stores leaves it.
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    // Set only once the folder is both made and open, so a failed attempt leaves dir_ empty and
    // the next save starts over.
    dir_ = base::JoinPath(parent_, name);
    fd_ = std::move(fd);
  }
  if (!fd_.valid() && make_dir_) {
    // EEXIST is fine, since the folder may be there already; OpenFolder then refuses anything that
    // is a link or not a directory.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return base::Errf("mkdir {}: {}", dir_, std::strerror(errno));
    fd_ = OpenFolder(dir_);
  }
  if (!fd_.valid()) return base::Errf("open {}: the artifacts folder could not be opened", dir_);
  return fd_.get();
}

base::Result<std::string> Artifacts::Save(std::string_view kind, std::string_view text) {
  // The descriptor stays open until the store ends, so the writing needs no lock.
  int folder = -1;
  std::string dir;
  {
    base::MutexLock lock(mu_);
    VYX_ASSIGN_OR_RETURN(folder, Folder());
    dir = dir_;
  }
  std::string path;
  int fd = -1;
  while (true) {
    // Each attempt takes a new number, also across kinds: if bash-1.txt and bash-2.txt exist, the
    // first bash save gets bash-3.txt and a following grep save starts at grep-4.txt.
    uint64_t n = seq_.fetch_add(1) + 1;
    std::string name = fmt::format("{}-{}.txt", kind, n);
    path = dir + "/" + name;
    // O_EXCL makes creation fail on an existing name, which the loop answers with the next number;
    // any other error ends it.
    fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return base::Errf("open {}: {}", path, std::strerror(errno));
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Errf("write {}: {}", path, std::strerror(e));
    }
    // write may accept less than asked: with 10 bytes left and 4 written, the next round sends the
    // remaining 6.
    p += w;
    left -= size_t(w);
  }
  if (::close(fd) != 0) return base::Errf("close {}: {}", path, std::strerror(errno));
  return path;
}

void Artifacts::Cleanup() {
  base::MutexLock lock(mu_);
  // Set before the early return, so a store that never made a folder is ended too.
  closed_ = true;
  if (dir_.empty() || !fd_.valid()) return;
  // Only while the path still names the folder this store made; a folder moved elsewhere by a
  // command stays where it was moved.
  struct stat ours, there;
  // lstat, not stat: a link now standing at dir_ is compared as itself and so doesn't match, even
  // if it points to the folder.
  if (::fstat(fd_.get(), &ours) != 0 || ::lstat(dir_.c_str(), &there) != 0) return;
  if (ours.st_dev != there.st_dev || ours.st_ino != there.st_ino) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::Result<std::string> SaveArtifact(Artifacts* store, std::string_view kind, std::string_view text) {
  // An error here need not fail the tool: the bash tool's FormatResult just omits the path line
  // and still shows the tail.
  if (store == nullptr) return base::Err(base::Error("artifacts store unavailable"));
  return store->Save(kind, text);
}

}  // namespace vyx::tools
