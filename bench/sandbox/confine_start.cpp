// Start cost of a confined program alone, without the harness around it: RUNS times the rules
// worked out (Confine) and /bin/true started and waited for, under one backend and policy, with a
// settings home in the home folder hidden and the workspace in a temporary folder, as the harness
// has them. Prints the mean wall time per start in milliseconds; confine_start.py alternates builds.
// Two more backends give the floors a confined start is measured against: "bare" starts /bin/true
// unconfined, "floor" in the namespaces and mounts of a view alone (worked out once, entered in
// each child: no rules worked out per start, no Landlock, no system call filter).
//
// Usage: confine_start system|landlock|bubblewrap|bare|floor off|write-workspace|read-workspace [runs=40]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/sandbox_view.h"

namespace {

std::string Real(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string out = real != nullptr ? real : path;
  std::free(real);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: confine_start system|landlock|bubblewrap|bare|floor off|write-workspace|read-workspace [runs]\n");
    return 2;
  }
  const std::string_view backend = argv[1], policy = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 40;
  const bool floor = backend == "floor", bare = backend == "bare";
  const base::Sandbox* sandbox = backend == "landlock"     ? base::LandlockSandbox()
                                 : backend == "bubblewrap" ? base::BubblewrapSandbox()
                                                           : base::SystemSandbox();
  if (sandbox == nullptr) {
    std::fprintf(stderr, "confine_start: no %s here\n", argv[1]);
    return 1;
  }
  const char* home = std::getenv("HOME");
  std::string settings = std::string(home != nullptr ? home : "/root") + "/.vyx-bench-confine";
  std::string workspace = "/tmp/vyx-bench-confine-XXXXXX";
  if (!base::MkdirAll(settings, 0700) || ::mkdtemp(workspace.data()) == nullptr) {
    std::fprintf(stderr, "confine_start: cannot make the folders\n");
    return 1;
  }
  base::SandboxRules rules;
  rules.workspace = rules.workspace_real = workspace;
  rules.write_limit = policy == "write-workspace";
  rules.read_limit = policy == "read-workspace";
  rules.hidden = {settings};
  std::shared_ptr<const base::View> view;
  if (floor) {
    // What the view mounts for these rules: the settings' stand-in, under a limit its own /dev, and
    // under the read limit the home roots' stand-ins.
    base::ViewRules view_rules;
    view_rules.hidden = {Real(settings)};
    view_rules.devices = rules.write_limit || rules.read_limit;
    for (std::string_view root : rules.read_limit ? base::SandboxHomeRoots() : std::vector<std::string_view>{}) {
      if (base::IsDir(std::string(root))) view_rules.hidden.push_back(Real(std::string(root)));
    }
    auto planned = base::View::Plan(view_rules);
    if (!planned) {
      std::fprintf(stderr, "confine_start: %s\n", planned.error().what());
      return 1;
    }
    view = *planned;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    base::ProcessOptions options;
    options.argv = {"/bin/true"};
    options.cwd = workspace;
    options.stdout_mode = options.stderr_mode = base::ProcessOptions::Output::kNull;
    if (floor) options.child_setup = [view] { return view->Enter(); };
    if (auto confined = floor || bare ? base::Ok() : sandbox->Confine(rules, &options); !confined) {
      std::fprintf(stderr, "confine_start: %s\n", confined.error().what());
      return 1;
    }
    auto process = base::Process::Start(std::move(options));
    if (!process || !(*process)->Wait().Success()) {
      std::fprintf(stderr, "confine_start: /bin/true did not run\n");
      return 1;
    }
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%.2f\n", took.count() / runs);
  ::rmdir(workspace.c_str());
  ::rmdir(settings.c_str());
  return 0;
}
