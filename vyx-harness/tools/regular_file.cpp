/*
 * Lets a path or an already open descriptor through only when fstat on that same descriptor
 * reports a regular file, so the file that was checked is the file later read. Open passes its
 * descriptor to FromFd, so both ways in share the check. ReadAll loops over Read, which asks the
 * context once per call before it reads.
 */
#include "vyx-harness/tools/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace vyx::tools {

base::Result<RegularFile> RegularFile::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), kOpenFlags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Err(base::PathError("open", path, errno));
  return FromFd(base::UniqueFd(fd), path);
}

base::Result<RegularFile> RegularFile::FromFd(base::UniqueFd fd, std::string path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Err(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Err(base::Error(path + " is not a regular file", base::ErrorKind::kInvalidArgument));
  }
  // Regular files never block; plain blocking reads from here on.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return RegularFile(fd.Release(), st, std::move(path));
}

RegularFile::~RegularFile() {
  // -1 marks a moved-from object, whose descriptor now belongs to the new one.
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> RegularFile::Read(const base::Context& ctx, char* buf, size_t n) {
  VYX_RETURN_IF_ERROR(ctx.Check());
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Err(base::PathError("read", path_, errno));
  }
}

base::Result<std::string> RegularFile::ReadAll(const base::Context& ctx, size_t max_bytes) {
  // A file already too large is refused before a byte is read (a growing one is caught below).
  if (Size() > max_bytes) return base::Err(base::Error(std::to_string(Size()), base::ErrorKind::kInvalidArgument));
  std::string data;
  // The spare byte lets the end be met without a resize: with size 10 and limit 100 the buffer
  // holds 11, ten bytes arrive and the next read returns 0.
  data.resize(std::min(Size(), max_bytes) + 1);
  size_t have = 0;
  constexpr size_t kStep = 1 << 20;
  while (true) {
    if (have == data.size()) {
      if (have > max_bytes) break;
      data.resize(std::min(data.size() * 2, max_bytes + 1));
    }
    VYX_ASSIGN_OR_RETURN(size_t got, Read(ctx, data.data() + have, std::min(kStep, data.size() - have)));
    if (got == 0) break;
    have += got;
  }
  // With limit 10, a file that grew to 12 after opening stops at have = 11 and is refused here.
  if (have > max_bytes) {
    return base::Err(base::Error(std::to_string(have), base::ErrorKind::kInvalidArgument));
  }
  data.resize(have);
  return data;
}

}  // namespace vyx::tools
