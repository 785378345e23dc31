#include "vyx-harness/tools/artifacts.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace vyx::tools {

namespace {

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// The folder at path, opened without following a link there.
base::UniqueFd OpenFolder(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::shared_ptr<Artifacts> Artifacts::Create() {
  return std::shared_ptr<Artifacts>(new Artifacts("", base::UniqueFd()));
}

std::shared_ptr<Artifacts> Artifacts::Open(std::string dir) {
  base::UniqueFd fd = OpenFolder(dir);
  return std::shared_ptr<Artifacts>(new Artifacts(std::move(dir), std::move(fd)));
}

std::string Artifacts::Dir() const {
  base::MutexLock lock(mu_);
  return dir_;
}

base::Result<int> Artifacts::Folder() {
  if (closed_) return base::Errf("the artifacts folder {} was removed", dir_);
  if (dir_.empty()) {
    std::string dir = TempDir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string pattern = dir + "/vyx-artifacts-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
      return base::Errf("mkdirtemp {}: {}", dir, std::strerror(errno));
    }
    base::UniqueFd fd = OpenFolder(pattern);
    if (!fd.valid()) {
      int err = errno;
      ::rmdir(pattern.c_str());
      return base::Errf("open {}: {}", pattern, std::strerror(err));
    }
    dir_ = std::move(pattern);
    fd_ = std::move(fd);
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
    uint64_t n = seq_.fetch_add(1) + 1;
    std::string name = fmt::format("{}-{}.txt", kind, n);
    path = dir + "/" + name;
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
    p += w;
    left -= size_t(w);
  }
  if (::close(fd) != 0) return base::Errf("close {}: {}", path, std::strerror(errno));
  return path;
}

void Artifacts::Cleanup() {
  base::MutexLock lock(mu_);
  closed_ = true;
  if (dir_.empty() || !fd_.valid()) return;
  // Only while the path still names the folder this store made; a folder moved elsewhere by a
  // command stays where it was moved.
  struct stat ours, there;
  if (::fstat(fd_.get(), &ours) != 0 || ::lstat(dir_.c_str(), &there) != 0) return;
  if (ours.st_dev != there.st_dev || ours.st_ino != there.st_ino) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::Result<std::string> SaveArtifact(Artifacts* store, std::string_view kind, std::string_view text) {
  if (store == nullptr) return base::Err(base::Error("artifacts store unavailable"));
  return store->Save(kind, text);
}

}  // namespace vyx::tools
