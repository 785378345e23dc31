#include "tavlo/platform/program_files.h"

#include <optional>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/process.h"

namespace tavlo::platform {
namespace {

base::Mutex mu;
std::optional<std::string>& Set() VYX_REQUIRES(mu) {
  static std::optional<std::string> launcher;
  return launcher;
}

}  // namespace

std::string Beside(const std::string& file, const std::string& name) { return base::JoinPath(base::DirName(file), name); }

base::Result<std::string> DesktopProgram() {
  {
    base::MutexLock lock(mu);
    if (Set()) return *Set();
  }
  return base::CurrentExecutable();
}

void SetDesktopProgram(std::string launcher) {
  base::MutexLock lock(mu);
  Set() = std::move(launcher);
}

}  // namespace tavlo::platform
