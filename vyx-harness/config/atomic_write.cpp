/*
 * Forwards to base::WriteFileAtomic unchanged, giving config code one entry point for file
 * replacement.
 */
#include "vyx-harness/config/atomic_write.h"

#include "base/fs.h"

namespace vyx::config {

base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return base::WriteFileAtomic(path, data, mode);
}

}  // namespace vyx::config
