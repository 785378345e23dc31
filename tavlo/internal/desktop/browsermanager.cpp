/*
 * Builds the browser panel's service table from handlers that read the raw JSON arguments
 * themselves. Start-up creates the manager under mu_, and the handlers that just forward to it
 * share one wrapper for the null check. Navigate, Available and Manager stand outside that
 * wrapper, because their answer differs or needs no manager.
 */
#include "tavlo/internal/desktop/browsermanager.h"

#include "base/log.h"
#include "tavlo/internal/desktop/bind.h"
#include "tavlo/plugins/console/js/page_scripts.h"

namespace tavlo::desktop {
namespace {

using Json = base::Json;
using Out = base::Result<base::OrderedJson>;

}  // namespace

BrowserManager& GetBrowserManager() {
  static BrowserManager* m = new BrowserManager;
  return *m;
}

browser::Manager* BrowserManager::Manager() {
  base::MutexLock lock(mu_);
  return m_.get();
}

platform::Service BrowserManager::AsService() {
  platform::Service s;
  s.name = "BrowserManager";
  s.startup = [this] {
    // Manager() may read m_ on another thread, so the assignment takes the same lock.
    base::MutexLock lock(mu_);
    m_ = std::make_unique<browser::Manager>(
        [](std::string_view level, std::string_view message) { base::Log("{} {}", level, message); },
        platform::Current(), std::string(console::kConsoleHook));
    return base::Ok();
  };
  s.shutdown = [this] {
    if (auto* m = Manager()) m->Close();
    return base::Ok();
  };
  // Wraps a handler so that it runs only when a manager is held. Without one the answer is null
  // and the arguments go unread: SetRect with an empty list succeeds before start-up and fails
  // with "argument 1: expected a whole number" afterwards.
  auto each = [this](auto fn) {
    return [this, fn](const Json& args) -> Out {
      if (auto* m = Manager()) return fn(*m, args);
      return base::OrderedJson();
    };
  };
  s.methods = {
      {"Available", [](const Json&) -> Out { return base::OrderedJson(true); }},
      {"Navigate",
       [this](const Json& args) -> Out {
         // Read before the manager is looked up, so a missing URL is an error even before
         // start-up, when a valid one answers false.
         VYX_ASSIGN_OR_RETURN(std::string url, TextArg(args, 0));
         auto* m = Manager();
         return base::OrderedJson(m != nullptr && m->Navigate(url));
       }},
      {"Show", each([](browser::Manager& m, const Json&) -> Out {
         m.Show();
         return base::OrderedJson();
       })},
      {"Hide", each([](browser::Manager& m, const Json&) -> Out {
         m.Hide();
         return base::OrderedJson();
       })},
      {"SetRect", each([](browser::Manager& m, const Json& args) -> Out {
         // All four numbers are read before the call, so one bad argument leaves the rectangle
         // unchanged.
         VYX_ASSIGN_OR_RETURN(int64_t x, IntArg(args, 0));
         VYX_ASSIGN_OR_RETURN(int64_t y, IntArg(args, 1));
         VYX_ASSIGN_OR_RETURN(int64_t w, IntArg(args, 2));
         VYX_ASSIGN_OR_RETURN(int64_t h, IntArg(args, 3));
         m.SetRect(int(x), int(y), int(w), int(h));
         return base::OrderedJson();
       })},
      {"SetBackground", each([](browser::Manager& m, const Json& args) -> Out {
         VYX_ASSIGN_OR_RETURN(std::string colour, TextArg(args, 0));
         m.SetBackground(colour);
         return base::OrderedJson();
       })},
      {"Reload", each([](browser::Manager& m, const Json&) -> Out {
         m.Reload();
         return base::OrderedJson();
       })},
      {"Manager", [](const Json&) -> Out { return base::OrderedJson(); }},
  };
  return s;
}

}  // namespace tavlo::desktop
