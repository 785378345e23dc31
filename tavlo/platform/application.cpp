/*
 * Runs a list of services around a main loop and passes calls by name to their methods. The
 * constructor gathers the methods into one table, which Call searches. Run starts the services in
 * list order, stays in RunLoop and then shuts them down in reverse. One process-wide atomic
 * pointer holds the current application.
 */
#include "tavlo/platform/application.h"

#include <atomic>

#include "base/log.h"

namespace tavlo::platform {
namespace {

std::atomic<Application*> current{nullptr};

}  // namespace

Application* Current() { return current.load(); }

Application::Application(AppOptions options) : options_(std::move(options)) {
  for (const Service& s : options_.services) {
    // The key has the form package.service.method; if two are equal, the later one replaces the
    // earlier.
    for (const Method& m : s.methods) bindings_[options_.binding_package + "." + s.name + "." + m.name] = m.call;
  }
}

Application::~Application() {
  Application* self = this;
  // Clears the pointer only while it still names this object, so destroying one application leaves
  // another that has become current in place.
  current.compare_exchange_strong(self, nullptr);
}

void Application::MakeCurrent() { current.store(this); }

base::Status Application::Run() {
  MakeCurrent();
  const auto& services = options_.services;
  for (size_t i = 0; i < services.size(); ++i) {
    if (!services[i].startup) continue;
    if (auto st = services[i].startup(); !st) {
      // Service i did not start, so only those before it are shut down: a failure at i = 2 stops
      // services 1 and 0.
      Shutdown(i);
      return base::Err(base::Wrap(st.error(), "start-up of service {}", services[i].name));
    }
  }
  RunLoop();
  Shutdown(services.size());
  return base::Ok();
}

void Application::Shutdown(size_t started) {
  for (size_t i = started; i-- > 0;) {
    const Service& s = options_.services[i];
    if (!s.shutdown) continue;
    // A failed shutdown is logged and the loop goes on, so the services started earlier still get
    // theirs.
    if (auto st = s.shutdown(); !st) base::Log("shutdown of service {}: {}", s.name, st.error().Message());
  }
}

base::Result<base::OrderedJson> Application::Call(std::string_view binding, const base::Json& args) const {
  auto it = bindings_.find(binding);
  if (it == bindings_.end()) return base::Errf("unknown bound method {}", binding);
  if (!args.is_array()) return base::Errf("{}: the arguments are not a list", binding);
  return it->second(args);
}

std::vector<std::string> Application::BindingNames() const {
  std::vector<std::string> names;
  for (const auto& [name, fn] : bindings_) names.push_back(name);
  return names;
}

}  // namespace tavlo::platform
