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
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/mutex.h"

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

// A provider stand-in on 127.0.0.1 (the project's HTTP server) for the two rounds of the task:
// a request without a tool result gets the streamed tool call `read a.txt`, one with it the answer
// in four pieces. It adds up the time its handlers take (from the request's arrival to the last
// byte), the provider's own share of a task.
class Provider {
 public:
  Provider() {
    server_.Handle("POST", "/v1/chat/completions",
                   [this](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
                     auto arrived = Clock::now();
                     bool answer = req.body.find(R"("role":"tool")") != std::string::npos;
                     res.event_stream = [this, answer, arrived](base::http::EventStream& events) {
                       (void)events.Write(answer ? kAnswer : kToolCall);
                       auto took = std::chrono::duration<double, std::milli>(Clock::now() - arrived).count();
                       base::MutexLock lock(mu_);
                       spent_ms_ += took;
                     };
                   });
    auto port = server_.Start("127.0.0.1", 0);
    if (port) base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  bool Ok() const { return !base_.empty(); }
  std::string Url(const std::string& path) const { return base_ + path; }
  // The handlers' time since the last call.
  double TakeSpentMs() {
    base::MutexLock lock(mu_);
    return std::exchange(spent_ms_, 0.0);
  }

 private:
  // One chunk of a streamed chat completion with this delta and finish reason.
  static std::string Chunk(std::string_view delta, std::string_view finish) {
    std::string out = R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)";
    out += delta;
    out += R"(,"finish_reason":)";
    out += finish;
    out += "}]}\n\n";
    return out;
  }
  static std::string ToolCall() {
    std::string out = Chunk(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"file_path\":\"a.txt\"}"}}]})",
                            "null");
    out += Chunk("{}", R"("tool_calls")");
    out += "data: [DONE]\n\n";
    return out;
  }
  static std::string Answer() {
    std::string out;
    for (const char* piece : {"The file ", "says ", "hello", "."}) {
      out += Chunk(std::string(R"({"content":")") + piece + "\"}", "null");
    }
    out += Chunk("{}", R"("stop")");
    out += "data: [DONE]\n\n";
    return out;
  }

  const std::string kToolCall = ToolCall();
  const std::string kAnswer = Answer();
  base::http::Server server_;
  std::string base_;
  base::Mutex mu_;
  double spent_ms_ VYX_GUARDED_BY(mu_) = 0;
};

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
  Provider provider;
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
