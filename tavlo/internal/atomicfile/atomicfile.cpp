/*
 * Passes each write to base's atomic writer with a fixed mode and temporary-name pattern.
 */
#include "tavlo/internal/atomicfile/atomicfile.h"

#include "base/fs.h"

namespace tavlo::atomicfile {

base::Status Write(const std::string& path, std::string_view bytes) {
  return base::WriteFileAtomic(path, bytes, 0600, base::TempName{64, "-", ".tmp"});
}

}  // namespace tavlo::atomicfile
