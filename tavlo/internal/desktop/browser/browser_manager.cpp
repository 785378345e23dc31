/*
 * Exposes one process-wide browser panel to the page as a table of bound methods. Start-up creates
 * the browser::Manager under mu_, each forwarding method fetches it through Manager() at call
 * time, and shutdown closes it. Bind derives argument reading and JSON results from the lambdas'
 * signatures.
 */
#include "tavlo/internal/desktop/browser/browser_manager.h"

#include "base/log.h"
#include "tavlo/internal/desktop/bind.h"
#include "tavlo/plugins/console/js/page_scripts.h"

namespace tavlo::desktop {
BrowserManager& GetBrowserManager() {
  // Not deleted, so the this captured by the service's lambdas stays valid until the process ends.
  static BrowserManager* m = new BrowserManager;
  return *m;
}

browser::Manager* BrowserManager::Manager() {
  // The lock covers reading the pointer, not what the caller then does with the object.
  base::MutexLock lock(mu_);
  return m_.get();
}

platform::Service BrowserManager::AsService() {
  platform::Service s;
  s.name = "BrowserManager";
  s.startup = [this] {
    base::MutexLock lock(mu_);
    m_ = std::make_unique<browser::Manager>(
        [](std::string_view level, std::string_view message) { base::Log("{} {}", level, message); },
        platform::Current(), std::string(console::kConsoleHook));
    return base::Ok();
  };
  s.shutdown = [this] {
    // m_ stays set after Close, so Manager() goes on returning the closed object.
    if (auto* m = Manager()) m->Close();
    return base::Ok();
  };
  // Before the start-up made the panel's manager, a call does nothing.
  s.methods = {
      Bind("Available", [] { return true; }),
      Bind("Navigate",
           [this](const std::string& url) {
             auto* m = Manager();
             return m != nullptr && m->Navigate(url);
           }),
      Bind("Show",
           [this] {
             if (auto* m = Manager()) m->Show();
           }),
      Bind("Hide",
           [this] {
             if (auto* m = Manager()) m->Hide();
           }),
      Bind("SetRect",
           [this](int64_t x, int64_t y, int64_t w, int64_t h) {
             if (auto* m = Manager()) m->SetRect(int(x), int(y), int(w), int(h));
           }),
      Bind("SetBackground",
           [this](const std::string& colour) {
             if (auto* m = Manager()) m->SetBackground(colour);
           }),
      Bind("Reload",
           [this] {
             if (auto* m = Manager()) m->Reload();
           }),
      Bind("Manager", [] {}),
  };
  return s;
}

}  // namespace tavlo::desktop
