/*
 * Holds a thread through marker files alone: FromEnv fixes the folder, and Reach looks at the disk
 * afresh on each call.
 */
#include "vyx-harness/server/pause_points.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs.h"

namespace vyx::server {

PausePoints PausePoints::FromEnv() {
  PausePoints p;
  // Unset or blank, the variable leaves dir_ empty, which Reach takes as off.
  if (const char* dir = std::getenv("VYX_SERVER_PAUSE_DIR")) p.dir_ = dir;
  return p;
}

void PausePoints::Reach(std::string_view point) const {
  if (dir_.empty()) return;
  std::string armed = base::JoinPath(dir_, std::string(point));
  if (!base::FileExists(armed)) return;
  (void)base::WriteFileAtomic(armed + ".reached", "", 0600);
  // A steady clock, so setting the system time neither shortens nor stretches the wait.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (base::FileExists(armed) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vyx::server
