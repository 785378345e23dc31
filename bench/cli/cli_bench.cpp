// Whole-process figures of vyxh: start-up of `vyxh version` (wall time and peak memory), the
// full-screen chat's first frame in a pseudo-terminal, and one single task of two model rounds (a
// tool call that reads a file, then the answer) against the fake model provider, compared with
// the provider's own time for the same two rounds asked directly.
//
//   cli_bench [--vyxh PATH]... [--runs N]
//
// Given several binaries (an old build and a new one), it alternates between them run by run and
// prints a block of figures for each.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "bench/cli/probe_run.h"
#include "bench/cli/provider_stand_in.h"


namespace {

using bench::Run;
using bench::Spawn;
using bench::Summarise;
using bench::Summary;
using Clock = std::chrono::steady_clock;

// The full-screen chat (vyxh without arguments) in a pseudo-terminal of 120x40: milliseconds
// from the fork that execs it until its first frame is in (the screen taken over, then a whole
// frame, which ends by showing the editor's cursor); a negative value when none came in 10 s.
double FirstFrame(const std::string& vyxh, const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* args[] = {const_cast<char*>(vyxh.c_str()), nullptr};
  winsize size{40, 120, 0, 0};
  int master = -1;
  auto start = Clock::now();
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::chdir(cwd.c_str()) == 0) ::execve(args[0], args, envp.data());
    ::_exit(127);
  }
  std::string out;
  double ms = -1;
  while (ms < 0) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[65536];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    size_t entered = out.find("\x1b[?1049h");
    if (entered != std::string::npos && out.find("\x1b[?25h", entered) != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return ms;
}

void PrintRow(const char* name, const Summary& s) {
  std::printf("%-26s wall min %7.2f  median %7.2f  p90 %7.2f ms   cpu median %6.2f ms   peak %5.1f MB%s\n", name,
              s.min, s.median, s.p90, s.cpu_median, static_cast<double>(s.max_rss_kb) / 1024.0,
              s.failures ? fmt::format("   ({} failed)", s.failures).c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  int runs = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--vyxh") binaries.push_back(argv[i + 1]);
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (binaries.empty()) binaries.push_back(VYXH_PATH);
  const size_t n = binaries.size();
  std::string tmp = "/tmp/vyx-cli-bench-" + std::to_string(::getpid());
  std::string work = tmp + "/work";
  (void)base::MkdirAll(work);
  (void)base::MkdirAll(tmp + "/home");
  (void)base::WriteFileAtomic(work + "/a.txt", "hello\n", 0644);

  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + tmp + "/home", "VYX_HOME=" + tmp + "/home/.vyx",
                                  "LANG=C.UTF-8"};
  // With several binaries every measurement alternates between them run by run, the first one
  // rotating, so a change of the machine's load falls on all of them alike.
  auto each = [&](int run, auto&& measure) {
    for (size_t k = 0; k < n; ++k) measure((k + static_cast<size_t>(run)) % n);
  };
  auto header = [&](size_t b) {
    if (n > 1) std::printf("== %s\n", binaries[b].c_str());
  };

  // Start-up: the version command, with /bin/true as the floor of spawning a process here.
  std::vector<Run> floor_runs;
  std::vector<std::vector<Run>> version_runs(n);
  for (int i = 0; i < runs; ++i) floor_runs.push_back(Spawn({"/bin/true"}, env, work));
  for (int i = 0; i < runs; ++i) {
    each(i, [&](size_t b) { version_runs[b].push_back(Spawn({binaries[b], "version"}, env, work)); });
  }
  PrintRow("spawn /bin/true", Summarise(floor_runs));

  // The full-screen chat; its update probe (release builds) is pointed at a closed port.
  std::vector<std::string> tui_env = env;
  tui_env.push_back("TERM=xterm-256color");
  tui_env.push_back("VYX_DOWNLOAD_BASE=http://127.0.0.1:9/");
  std::vector<std::vector<double>> frames(n);
  std::vector<int> no_frame(n);
  for (int i = 0; i < runs; ++i) {
    each(i, [&](size_t b) {
      double ms = FirstFrame(binaries[b], tui_env, work);
      if (ms < 0) {
        ++no_frame[b];
      } else {
        frames[b].push_back(ms);
      }
    });
  }

  // One task of two model rounds against the provider stand-in.
  bench::ProviderStandIn provider;
  if (!provider.Ok()) {
    std::fprintf(stderr, "the provider stand-in did not start\n");
    return 1;
  }
  std::vector<std::string> task_env = env;
  task_env.push_back("OPENAI_BASE_URL=" + provider.Url("/v1"));
  task_env.push_back("OPENAI_API_KEY=bench");
  task_env.push_back("VYX_MODEL=bench-model");
  std::vector<std::vector<Run>> task_runs(n);
  std::vector<std::vector<double>> spent(n), overhead(n);
  for (int i = 0; i < runs; ++i) {
    each(i, [&](size_t b) {
      provider.StartTask(1);
      (void)provider.TakeSpentMs();
      Run r = Spawn({binaries[b], "read a.txt and tell me what it says"}, task_env, work);
      double provider_ms = provider.TakeSpentMs();
      task_runs[b].push_back(r);
      spent[b].push_back(provider_ms);
      overhead[b].push_back(r.ms - provider_ms);
    });
  }

  for (size_t b = 0; b < n; ++b) {
    header(b);
    PrintRow("vyxh version", Summarise(version_runs[b]));
    std::vector<double>& f = frames[b];
    std::sort(f.begin(), f.end());
    if (!f.empty()) {
      std::printf("%-26s wall min %7.2f  median %7.2f  p90 %7.2f ms%s\n", "full-screen first frame", f.front(),
                  f[f.size() / 2], f[std::min(f.size() - 1, f.size() * 9 / 10)],
                  no_frame[b] ? fmt::format("   ({} without a frame)", no_frame[b]).c_str() : "");
    }
    std::sort(spent[b].begin(), spent[b].end());
    std::sort(overhead[b].begin(), overhead[b].end());
    PrintRow("vyxh task (2 rounds)", Summarise(task_runs[b]));
    std::printf("%-28s median %7.2f ms\n", "provider's own (2 rounds)", spent[b][spent[b].size() / 2]);
    std::printf("%-28s median %7.2f ms   min %7.2f ms\n", "overhead per task", overhead[b][overhead[b].size() / 2],
                overhead[b].front());
  }
  (void)base::RemoveAll(tmp);
  return 0;
}
