// Whole-file replacement for the desktop's own files. The one atomic write of base with mode 0600
// and the desktop's temporary name ("." + base name cut to 64 characters + "-" + random + ".tmp"):
// the file is synced before the rename, so a power loss leaves the old file or the new one, never
// an empty one. Takes no lock; callers serialise their own writers. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlo::atomicfile {

base::Status Write(const std::string& path, std::string_view bytes);

}  // namespace tavlo::atomicfile
