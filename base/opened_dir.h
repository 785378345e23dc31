// Folders a program opens once and keeps its own files in, where others (the commands it runs)
// may write too: a folder is reached by its descriptor rather than its path again, no link is
// taken on the way to a file or at the file itself, and a pipe put in a file's place stalls
// nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/unique_fd.h"

namespace base {

// OpenOwnDirAt for each "/"-separated component of rel in turn (rel relative and lexically clean;
// "" gives the folder itself again): no component may be a link. shown names the folder rel names.
Result<UniqueFd> OpenOwnDirsAt(int dir_fd, std::string_view rel, std::string_view shown, mode_t mode, bool create);

// Opens the regular file `name` (one component) of the open folder dir_fd for reading, without
// following a link there: a symbolic link, a folder, a pipe or a device is refused ("SHOWN is a
// symbolic link ..., nothing was read", kind kLink / "SHOWN is not a regular file ...", kind
// kInvalidArgument), never opened for reading, so a planted link or pipe can neither lead the
// reader elsewhere nor stall it. A missing file gives an error of kind kNotFound. The file's
// status goes to *st.
Result<UniqueFd> OpenOwnFileAt(int dir_fd, const std::string& name, std::string_view shown, struct stat* st);

// Reads such a file whole; beyond max_bytes an error naming the limit.
Result<std::string> ReadOwnFileAt(int dir_fd, const std::string& name, std::string_view shown,
                                  size_t max_bytes = size_t(1) << 30);

// Reads fd to its end; size (when known, else 0) sizes the buffer. Beyond max_bytes an error
// naming the limit; errors name path.
Result<std::string> ReadAllFrom(int fd, std::string_view path, size_t max_bytes, size_t size);

// A folder opened once by its path and reached by that descriptor from then on, so that a later
// rename of the path, or a link put in its place, moves nothing read or written through it. A
// folder missing at construction is opened at its first use (made first when asked). Thread-safe.
class OpenedDir {
 public:
  explicit OpenedDir(std::string path);
  OpenedDir(const OpenedDir&) = delete;
  OpenedDir& operator=(const OpenedDir&) = delete;

  // The path as given, for messages.
  const std::string& Path() const { return path_; }
  // The descriptor (O_PATH; valid as long as this object lives), or the reason it cannot be had.
  // With create a missing folder is made (with its missing parents, 0755) before it is opened.
  Result<int> Fd(bool create = false) const;

 private:
  const std::string path_;
  mutable Mutex mu_;
  mutable UniqueFd fd_ VYX_GUARDED_BY(mu_);
};

}  // namespace base
