// Opening paths beneath a folder that is already open: each component is opened relative to the
// one before it (openat2 with RESOLVE_BENEATH where the kernel has it, else one component at a
// time without following links), so a folder renamed or swapped for a link while a call runs can
// never lead outside. Used by the file tools for the workspace and granted folders, and by the
// tree walk of glob and grep. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vyx::tools {

// The payload of the refusal of a path that leads outside its root (a link pointing out, ".."
// above it, or a component swapped meanwhile).
struct OutsideRoot {};

struct BeneathRoot {
  int fd = -1;  // the folder (O_PATH will do); owned by the caller
  // Absolute paths that name the folder (as given and real): an absolute link into one of them
  // stays beneath and is followed; any other absolute link leads outside.
  std::vector<std::string> aliases;
};

// Opens rel (relative to the root, lexically clean) with flags (O_CLOEXEC added), following the
// links that stay beneath. A path leading outside fails with the OutsideRoot payload; other
// failures read "OP SHOWN: why", with the kind of the system error (kNotFound for a missing one).
base::Result<base::UniqueFd> OpenBeneath(const BeneathRoot& root, std::string_view rel, int flags,
                                         std::string_view op, std::string_view shown);

// The folder that holds rel's last component, opened beneath root (missing folders made with mode
// 0755 when make_dirs is set), and that component's name, which is not looked at.
struct BeneathParent {
  base::UniqueFd dir;
  std::string name;
};
base::Result<BeneathParent> OpenParentBeneath(const BeneathRoot& root, std::string_view rel, bool make_dirs,
                                              std::string_view shown);

// openat2 with the resolve flags (O_CLOEXEC added), retried when interrupted; -1 with errno ENOSYS
// where the kernel has none.
int Openat2(int dir_fd, const std::string& path, int flags, uint64_t resolve);

// Opens rel beneath root_fd without following any symbolic link on the way, the last component
// included: the form of the tree walk, which never follows links. Returns the descriptor, or -1
// with errno set (ELOOP or EXDEV for a link or an escape).
int OpenNoLinksBeneath(int root_fd, const std::string& rel, int flags);

}  // namespace vyx::tools
