// One desktop window per profile (desktop configuration folder). Two windows on one profile would
// each start a tool server and rewrite its file, and the first one's exit would stop the managed
// server both use; so a second start hands over to the first (which shows its window) and ends.
//
// The first start holds an exclusive lock on "window.lock" in the folder for its whole life (the
// kernel drops it whatever way the process ends) and listens on the local socket "window.sock"
// beside it (mode 0600). A later start that finds the lock taken connects, writes "activate" and
// waits for "ok". Any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tavlo::platform {

// Held by the first start: answers later starts until it is destroyed.
class InstanceClaim {
 public:
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  // From now on every later start calls on_activate (on a thread of the claim's own) after it was
  // answered. Called once.
  void Serve(std::function<void()> on_activate);

 private:
  friend base::Result<std::unique_ptr<InstanceClaim>> ClaimProfile(const std::string& dir);
  InstanceClaim(base::UniqueFd lock, base::UniqueFd listener);

  base::UniqueFd lock_;
  base::UniqueFd listener_;
  base::UniqueFd wake_[2];  // written at destruction: ends the serving thread
  std::thread thread_;
};

// The claim of dir (made when missing), or nullptr when another start holds it and took over the
// hand-over. A start whose holder does not answer (it is still coming up, or going away) tries
// again for up to 10 s, so a relaunch after an update waits for the old program's end. Fails when
// the folder cannot be used or the holder never answers nor lets go.
base::Result<std::unique_ptr<InstanceClaim>> ClaimProfile(const std::string& dir);

}  // namespace tavlo::platform
