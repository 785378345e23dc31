// BrowserManager, the browser panel's bound service: the page's panel calls forwarded to the one
// browser::Manager, which ServiceStartup makes (over the current application, logging plain lines
// on standard error) and ServiceShutdown closes. Without a manager every call does nothing and
// Navigate answers false.
#pragma once

#include <memory>

#include "base/mutex.h"
#include "tavlo/internal/browser/manager.h"
#include "tavlo/platform/application.h"

namespace tavlo::desktop {

class BrowserManager {
 public:
  platform::Service AsService();
  // The held manager, or nullptr before start-up (the tool server's browser).
  browser::Manager* Manager();

 private:
  base::Mutex mu_;
  std::unique_ptr<browser::Manager> m_ VYX_GUARDED_BY(mu_);
};

// The process-wide instance.
BrowserManager& GetBrowserManager();

}  // namespace tavlo::desktop
