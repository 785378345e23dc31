// Atomic replacement of a file, used for settings, sessions, memory files and the file tools.
// Safe from any thread; concurrent writers of one path never share a temporary, the last rename wins.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vyx::config {

// Writes data to a sibling "." + name + ".new-" + random part created exclusively, gives it exactly
// `mode` and renames it over path. On failure path is untouched, no temporary is left, and the error
// is the file system's own.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vyx::config
