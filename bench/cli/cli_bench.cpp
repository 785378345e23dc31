// Whole-process figures of vyxh: start-up of `vyxh version` (wall time and peak memory), and one
// single task of two model rounds (a tool call that reads a file, then the answer) against the fake
// model provider, compared with the provider's own time for the same two rounds asked directly.
//
//   cli_bench [--vyxh PATH] [--runs N]
#include <spawn.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double ms = 0;
  double cpu_ms = 0;  // user and system time of the program
  long max_rss_kb = 0;
  int status = -1;
};

// Runs argv in cwd with env through the memory probe, output to the null device: wall time (the
// probe's own start included, a fraction of a millisecond) and the program's peak memory.
Run Spawn(const std::vector<std::string>& command, const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<std::string> argv;
  argv.reserve(command.size() + 1);
  argv.emplace_back(RSS_PROBE_PATH);
  for (const auto& a : command) argv.push_back(a);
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
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  Run run;
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(report[1]);
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    char buf[64] = {};
    ssize_t n = ::read(report[0], buf, sizeof buf - 1);
    long cpu_us = 0;
    if (n > 0 && std::sscanf(buf, "%ld %d %ld", &run.max_rss_kb, &run.status, &cpu_us) == 3) {
      run.cpu_ms = static_cast<double>(cpu_us) / 1000.0;
    }
  }
  ::close(report[0]);
  return run;
}

struct Summary {
  double min = 0, median = 0, p90 = 0, cpu_median = 0;
  long max_rss_kb = 0;
  int failures = 0;
};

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
  std::sort(cpu.begin(), cpu.end());
  if (ms.empty()) return s;
  s.cpu_median = cpu[cpu.size() / 2];
  s.min = ms.front();
  s.median = ms[ms.size() / 2];
  s.p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  return s;
}

// The fake provider as a child process, driven through its control routes.
class Provider {
 public:
  explicit Provider(const std::string& source_dir) {
    base::ProcessOptions o;
    o.argv = {"/usr/bin/python3", source_dir + "/testing/fakes/fake_provider.py", "--port", "0"};
    o.stderr_mode = base::ProcessOptions::Output::kNull;
    auto p = base::Process::Start(std::move(o));
    if (!p) return;
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (::read(proc_->StdoutFd(), &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("PORT ", 0) == 0) base_ = "http://127.0.0.1:" + line.substr(5);
  }
  ~Provider() {
    if (proc_) {
      proc_->Signal(SIGTERM);
      proc_->Wait();
    }
  }
  bool Ok() const { return !base_.empty(); }
  std::string Url(const std::string& path) const { return base_ + path; }

  void Post(const std::string& path, const std::string& body) const {
    base::http::Request req{"POST", Url(path), {{"Content-Type", "application/json"}}, body};
    auto r = client_.Do(base::Context::Background(), req);
    if (!r || r->status != 200) std::fprintf(stderr, "control call %s failed\n", path.c_str());
  }

  // Two rounds: a read tool call, then the answer.
  void ScriptTwoRounds() const {
    nlohmann::json replies = nlohmann::json::array(
        {{{"tool_calls", {{{"id", "call_1"}, {"name", "read"}, {"arguments", R"({"file_path":"a.txt"})"}}}}},
         {{"content", "The file says hello."}, {"chunks", 4}}});
    Post("/_script", replies.dump());
  }

  // The two rounds asked directly, streamed and read to the end, as the harness would.
  double DirectTwoRounds() const {
    ScriptTwoRounds();
    std::string body = R"({"model":"fake-model","stream":true,"messages":[{"role":"user","content":"x"}]})";
    auto start = Clock::now();
    for (int i = 0; i < 2; ++i) {
      base::http::Request req{"POST", Url("/v1/chat/completions"), {{"Content-Type", "application/json"}}, body};
      auto r = client_.Stream(base::Context::Background(), req, nullptr, [](std::string_view) { return true; });
      if (!r) std::fprintf(stderr, "direct round failed: %s\n", r.error().what());
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  std::unique_ptr<base::Process> proc_;
  std::string base_;
  base::http::Client client_;
};

void PrintRow(const char* name, const Summary& s) {
  std::printf("%-26s wall min %7.2f  median %7.2f  p90 %7.2f ms   cpu median %6.2f ms   peak %5.1f MB%s\n", name,
              s.min, s.median, s.p90, s.cpu_median, static_cast<double>(s.max_rss_kb) / 1024.0,
              s.failures ? fmt::format("   ({} failed)", s.failures).c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::string vyxh = VYXH_PATH;
  int runs = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--vyxh") vyxh = argv[i + 1];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmp = "/tmp/vyx-cli-bench-" + std::to_string(::getpid());
  std::string work = tmp + "/work";
  (void)base::MkdirAll(work);
  (void)base::MkdirAll(tmp + "/home");
  (void)base::WriteFileAtomic(work + "/a.txt", "hello\n", 0644);

  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + tmp + "/home", "VYX_HOME=" + tmp + "/home/.vyx",
                                  "LANG=C.UTF-8"};

  // Start-up: the version command, with /bin/true as the floor of spawning a process here.
  std::vector<Run> floor_runs, version_runs;
  for (int i = 0; i < runs; ++i) floor_runs.push_back(Spawn({"/bin/true"}, env, work));
  for (int i = 0; i < runs; ++i) version_runs.push_back(Spawn({vyxh, "version"}, env, work));
  PrintRow("spawn /bin/true", Summarise(floor_runs));
  PrintRow("vyxh version", Summarise(version_runs));

  // One task of two model rounds against the fake provider.
  Provider provider(VYX_SOURCE_DIR);
  if (!provider.Ok()) {
    std::fprintf(stderr, "the fake provider did not start\n");
    return 1;
  }
  std::vector<std::string> task_env = env;
  task_env.push_back("OPENAI_BASE_URL=" + provider.Url("/v1"));
  task_env.push_back("OPENAI_API_KEY=bench");
  task_env.push_back("VYX_MODEL=fake-model");
  std::vector<Run> task_runs;
  std::vector<double> direct, overhead;
  int task_runs_n = std::max(1, runs / 2);
  for (int i = 0; i < task_runs_n; ++i) {
    double provider_ms = provider.DirectTwoRounds();
    provider.ScriptTwoRounds();
    Run r = Spawn({vyxh, "read a.txt and tell me what it says"}, task_env, work);
    task_runs.push_back(r);
    direct.push_back(provider_ms);
    overhead.push_back(r.ms - provider_ms);
    provider.Post("/_reset", "{}");
  }
  std::sort(direct.begin(), direct.end());
  std::sort(overhead.begin(), overhead.end());
  PrintRow("vyxh task (2 rounds)", Summarise(task_runs));
  std::printf("%-28s median %7.2f ms\n", "provider alone (2 rounds)", direct[direct.size() / 2]);
  std::printf("%-28s median %7.2f ms   min %7.2f ms\n", "overhead per task", overhead[overhead.size() / 2],
              overhead.front());
  (void)base::RemoveAll(tmp);
  return 0;
}
