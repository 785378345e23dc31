// A headless desktop application running its main loop on a thread of its own for the length of a
// test, recording every desktop event it emits.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "tavlo/platform/headless.h"

namespace tavlo::testing {

struct DesktopEvent {
  std::string name;
  base::Json datum;
};

class RunningApp {
 public:
  // Runs the services' start-ups, then the loop; returns once the application is current.
  // `observe`, when given, also sees every event as it is emitted, on the emitting thread.
  explicit RunningApp(std::vector<platform::Service> services,
                      std::function<void(const DesktopEvent&)> observe = nullptr);
  // Quits: the services' shutdowns run, then the loop's thread is joined.
  ~RunningApp();

  // Calls "Service.Method" of the desktop package with positional arguments.
  base::Result<base::OrderedJson> Call(const std::string& method, const base::Json& args);
  // Waits up to `limit` until some recorded event satisfies `match`; true when one did.
  bool WaitEvent(const std::function<bool(const DesktopEvent&)>& match, std::chrono::milliseconds limit);
  std::vector<DesktopEvent> Events();

 private:
  const std::function<void(const DesktopEvent&)> observe_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<DesktopEvent> events_ VYX_GUARDED_BY(mu_);
  platform::HeadlessApp app_;
  std::thread loop_;
};

}  // namespace tavlo::testing
