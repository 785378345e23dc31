// Reading files that the model names: only regular files are opened for reading (opening never
// blocks on a pipe or a device), reads are bounded by the caller and stop when the call is
// cancelled. Used by read and read_image. A RegularFile belongs to one thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace vyx::tools {

class RegularFile {
 public:
  // Opens path (following links). Errors: the system's "open PATH: ..." (kind kNotFound when
  // missing), or "PATH is not a regular file" (kind kInvalidArgument) for folders, pipes,
  // devices and sockets.
  static base::Result<RegularFile> Open(const std::string& path);
  // The same for a descriptor opened elsewhere (non-blocking, so that a pipe never blocks); path
  // names it in errors.
  static base::Result<RegularFile> FromFd(base::UniqueFd fd, std::string path);
  // The flags to open a candidate with.
  static constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), st_(other.st_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  // The size when opened.
  size_t Size() const { return static_cast<size_t>(st_.st_size); }
  // Reads up to n bytes; 0 at the end. Fails with the context's error once it is done.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n);
  // The whole rest of the file when it has at most max_bytes; more fails with an error of kind
  // kInvalidArgument whose message names the size: a file over the limit when opened is refused
  // before anything is read.
  base::Result<std::string> ReadAll(const base::Context& ctx, size_t max_bytes);

 private:
  RegularFile(int fd, const struct stat& st, std::string path) : fd_(fd), st_(st), path_(std::move(path)) {}
  int fd_;
  struct stat st_;
  std::string path_;
};

}  // namespace vyx::tools
