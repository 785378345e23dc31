/*
 * Runs a command through the probe program and turns a series of such runs into order statistics.
 * The probe reports on descriptor 3, which is a pipe back to this process. A Run keeps status -1
 * until a report is parsed, so a failed pipe or spawn counts as a failure in Summarise.
 */
#include "bench/cli/probe_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace bench {

Run Spawn(const std::vector<std::string>& command, const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<std::string> argv;
  argv.reserve(command.size() + 1);
  argv.emplace_back(RSS_PROBE_PATH);
  for (const auto& a : command) argv.push_back(a);
  // These point into the strings of argv, so argv must be complete before they are taken.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int report[2];
  if (::pipe(report) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, report[1], 3);
  // The probe's execv does not search PATH, so a relative command[0] resolves against this
  // directory.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  Run run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(report[1]);
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char buf[64] = {};
    // The one short line fits in the pipe's buffer, so the probe can exit before it is read.
    ssize_t n = ::read(report[0], buf, sizeof buf - 1);
    long cpu_us = 0;
    if (n > 0 && std::sscanf(buf, "%ld %d %ld", &run.max_rss_kb, &run.status, &cpu_us) == 3) {
      // A report of "5120 0 250000" gives 5120 KiB, status 0 and 250 ms.
      run.cpu_ms = static_cast<double>(cpu_us) / 1000.0;
    }
  }
  ::close(report[0]);
  return run;
}

Summary Summarise(std::vector<Run> runs) {
  Summary s;
  std::vector<double> ms, cpu;
  for (const Run& r : runs) {
    if (r.status != 0) ++s.failures;
    ms.push_back(r.ms);
    cpu.push_back(r.cpu_ms);
    s.max_rss_kb = std::max(s.max_rss_kb, r.max_rss_kb);
  }
  std::sort(ms.begin(), ms.end());
  // Sorted apart from ms, so the two medians may come from different runs.
  std::sort(cpu.begin(), cpu.end());
  if (ms.empty()) return s;
  s.cpu_median = cpu[cpu.size() / 2];
  s.min = ms.front();
  s.median = ms[ms.size() / 2];
  // With 20 runs this is index 18, with 5 runs index 4, the slowest.
  s.p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  return s;
}

}  // namespace bench
