// tools/call of tavlo_terminal_list against the desktop's tool server on 127.0.0.1: at the server
// alone (one client, kept connection) and through a running `tavlo console-shim` (a line written
// to its standard input, the answer line read back). Targets: under 0.5 ms and under 2 ms.
//
//   console_bench TAVLO_PROGRAM [calls=2000]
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: console_bench TAVLO_PROGRAM [calls=2000]\n");
    return 2;
  }
  int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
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

  base::ProcessOptions po;
  po.argv = {argv[1], "console-shim", endpoint, token};
  po.pipe_stdin = true;
  po.stderr_mode = base::ProcessOptions::Output::kInherit;
  auto shim = base::Process::Start(po);
  if (!shim) {
    std::fprintf(stderr, "%s\n", shim.error().Message().c_str());
    return 1;
  }
  std::vector<double> relayed;
  std::string line = std::string(kCall) + "\n", pending;
  char buf[65536];
  for (int i = 0; i < calls; i++) {
    auto t0 = Clock::now();
    if (write((*shim)->StdinFd(), line.data(), line.size()) != ssize_t(line.size())) return 1;
    while (pending.find('\n') == std::string::npos) {
      ssize_t n = read((*shim)->StdoutFd(), buf, sizeof buf);
      if (n <= 0) return 1;
      pending.append(buf, size_t(n));
    }
    relayed.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    pending.erase(0, pending.find('\n') + 1);
  }
  (*shim)->CloseStdin();
  (void)(*shim)->Wait();
  Report("through shim", relayed);
  return 0;
}
