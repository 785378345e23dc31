// tools/call of tavlo_terminal_list against the desktop's tool server on 127.0.0.1: at the server
// alone (one client, kept connection) and through a running `tavlo console-shim` (a line written
// to its standard input, the answer line read back). Targets: under 0.5 ms and under 2 ms.
// With --starts N, first the whole life of a shim as vyxh starts it (spawn, one call, end of its
// input, exit), N times for each program given, alternating between them run by run.
//
//   console_bench [--starts N] TAVLO_PROGRAM... [calls=2000]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/process.h"
#include "tavlo/plugins/console/server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct NoTerminals : tavlo::console::TerminalAPI {
  base::Status KillTerm(const std::string&) override { return base::Ok(); }
  std::vector<tavlo::console::TermInfo> ListTerms() override { return {{"t1", "/tmp", true}}; }
  base::Result<std::string> NewTerm(const std::string&) override { return base::Errf("none"); }
  base::Result<tavlo::console::TermRead> ReadTerm(const std::string&, int64_t) override { return base::Errf("none"); }
  base::Status WriteTerm(const std::string&, const std::string&) override { return base::Ok(); }
};

const char kCall[] = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tavlo_terminal_list"}})";

void Report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("%-14s calls=%zu median=%.1fus p99=%.1fus\n", what, us.size(), us[us.size() / 2],
              us[us.size() * 99 / 100]);
}

double Ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// The processor time of the reaped children so far.
double ChildrenCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return Ms(u.ru_utime) + Ms(u.ru_stime);
}

// Reads from fd until pending holds a whole line, which it removes; false at the end of input.
bool ReadLine(int fd, std::string& pending) {
  char buf[65536];
  while (pending.find('\n') == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, size_t(n));
  }
  pending.erase(0, pending.find('\n') + 1);
  return true;
}

base::Result<std::unique_ptr<base::Process>> StartShim(const std::string& program, const std::string& endpoint,
                                                       const std::string& token) {
  base::ProcessOptions po;
  po.argv = {program, "console-shim", endpoint, token};
  po.pipe_stdin = true;
  po.stderr_mode = base::ProcessOptions::Output::kInherit;
  return base::Process::Start(po);
}

struct Life {
  std::vector<double> wall, cpu;
};

// One shim's life: spawned, one call relayed, its input closed, its exit reaped.
bool OneLife(const std::string& program, const std::string& endpoint, const std::string& token, Life& life) {
  const double cpu0 = ChildrenCpuMs();
  auto t0 = Clock::now();
  auto shim = StartShim(program, endpoint, token);
  if (!shim) {
    std::fprintf(stderr, "%s\n", shim.error().Message().c_str());
    return false;
  }
  const std::string line = std::string(kCall) + "\n";
  std::string pending;
  if (write((*shim)->StdinFd(), line.data(), line.size()) != ssize_t(line.size())) return false;
  if (!ReadLine((*shim)->StdoutFd(), pending)) return false;
  (*shim)->CloseStdin();
  if ((*shim)->Wait().code != 0) return false;
  life.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  life.cpu.push_back(ChildrenCpuMs() - cpu0);
  return true;
}

void ReportLife(const std::string& program, Life life) {
  std::sort(life.wall.begin(), life.wall.end());
  std::sort(life.cpu.begin(), life.cpu.end());
  const size_t n = life.wall.size();
  std::printf("shim life  %s\n  runs=%zu wall min=%.2fms median=%.2fms p90=%.2fms  cpu median=%.2fms\n", program.c_str(), n,
              life.wall[0], life.wall[n / 2], life.wall[n * 9 / 10], life.cpu[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 0;
  std::vector<std::string> programs;
  int calls = 2000;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--starts" && i + 1 < argc) {
      starts = std::atoi(argv[++i]);
    } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) {
      calls = std::atoi(a.c_str());
    } else {
      programs.push_back(a);
    }
  }
  if (programs.empty()) {
    std::fprintf(stderr, "usage: console_bench [--starts N] TAVLO_PROGRAM... [calls=2000]\n");
    return 2;
  }
  const std::string token(48, 'b');
  tavlo::console::Deps deps;
  deps.terminal = std::make_shared<NoTerminals>();
  auto server = tavlo::console::Server::New(deps, token);
  base::http::ServerOptions o;
  o.router = server->Router();
  base::http::Server http(o);
  auto port = http.Start("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().Message().c_str());
    return 1;
  }
  const std::string endpoint = tavlo::console::Endpoint(*port);

  if (starts > 0) {
    std::vector<Life> lives(programs.size());
    for (int i = 0; i < starts; i++) {
      for (size_t p = 0; p < programs.size(); p++) {
        if (!OneLife(programs[p], endpoint, token, lives[p])) return 1;
      }
    }
    for (size_t p = 0; p < programs.size(); p++) ReportLife(programs[p], lives[p]);
  }

  base::http::ClientOptions co;
  co.proxy_from_env = false;
  base::http::Client client(co);
  std::vector<double> direct;
  for (int i = 0; i < calls; i++) {
    base::http::Request r{"POST", endpoint, {{"Authorization", "Bearer " + token}}, kCall};
    auto t0 = Clock::now();
    auto res = client.Do(base::Context::Background(), r);
    direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!res || res->status != 200) return 1;
  }
  Report("server", direct);

  auto shim = StartShim(programs[0], endpoint, token);
  if (!shim) {
    std::fprintf(stderr, "%s\n", shim.error().Message().c_str());
    return 1;
  }
  std::vector<double> relayed;
  const std::string line = std::string(kCall) + "\n";
  std::string pending;
  for (int i = 0; i < calls; i++) {
    auto t0 = Clock::now();
    if (write((*shim)->StdinFd(), line.data(), line.size()) != ssize_t(line.size())) return 1;
    if (!ReadLine((*shim)->StdoutFd(), pending)) return 1;
    relayed.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (*shim)->CloseStdin();
  (void)(*shim)->Wait();
  Report("through shim", relayed);
  return 0;
}
