/*
 * Runs a desktop app on its own thread for tests, which call its services by method name and wait
 * for the events it emits. Events are appended to one list under mu_, and the condition variable
 * wakes the waiting tests.
 */
#include "tavlo/tests/app_runner.h"

#include <fmt/format.h>

#include "base/log.h"

namespace tavlo::testing {

// The binding package of the desktop services (kept here so that the runner needs only the frame).
constexpr char kPackage[] = "tavlo/internal/desktop";

RunningApp::RunningApp(std::vector<platform::Service> services, std::function<void(const DesktopEvent&)> observe)
    : observe_(std::move(observe)),
      app_({"T", "", kPackage, std::move(services)}, [this](const std::string& name, const base::Json& datum) {
        // The observer runs before the lock is taken, so it may call Events(), which does not yet
        // hold this event.
        if (observe_) observe_({name, datum});
        base::MutexLock lock(mu_);
        events_.push_back({name, datum});
        cv_.NotifyAll();
      }) {
  loop_ = std::thread([this] {
    if (base::Status st = app_.Run(); !st) base::Log("test app: {}", st.error().Message());
  });
  while (platform::Current() != &app_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RunningApp::~RunningApp() {
  // Quit must come before the join, which waits for Run to return.
  app_.Quit();
  loop_.join();
}

base::Result<base::OrderedJson> RunningApp::Call(const std::string& method, const base::Json& args) {
  return app_.Call(fmt::format("{}.{}", kPackage, method), args);
}

bool RunningApp::WaitEvent(const std::function<bool(const DesktopEvent&)>& match, std::chrono::milliseconds limit) {
  base::MutexLock lock(mu_);
  // Starts at 0, so an event from before the call also matches; kept across wakeups, so no event
  // is tested twice.
  size_t seen = 0;
  auto found = [&]() VYX_REQUIRES(mu_) {
    for (; seen < events_.size(); ++seen) {
      if (match(events_[seen])) return true;
    }
    return false;
  };
  return cv_.WaitFor(mu_, limit, found);
}

std::vector<DesktopEvent> RunningApp::Events() {
  base::MutexLock lock(mu_);
  return events_;
}

}  // namespace tavlo::testing
