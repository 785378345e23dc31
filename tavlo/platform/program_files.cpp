#include "tavlo/platform/program_files.h"

#include <optional>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/process.h"

namespace tavlo::platform {
namespace {

// Never destroyed: a detached thread (the updater's start-up clean-up) may still ask for the
// program while exit() runs the destructors of statics.
struct Launcher {
  base::Mutex mu;
  std::optional<std::string> path VYX_GUARDED_BY(mu);
};
Launcher& TheLauncher() {
  static auto* launcher = new Launcher();
  return *launcher;
}

}  // namespace

std::string Beside(const std::string& file, const std::string& name) { return base::JoinPath(base::DirName(file), name); }

base::Result<std::string> DesktopProgram() {
  Launcher& l = TheLauncher();
  {
    base::MutexLock lock(l.mu);
    if (l.path) return *l.path;
  }
  return base::CurrentExecutable();
}

void SetDesktopProgram(std::string launcher) {
  Launcher& l = TheLauncher();
  base::MutexLock lock(l.mu);
  l.path = std::move(launcher);
}

}  // namespace tavlo::platform
