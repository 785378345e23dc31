// HTTP server wrapper benchmark: taking in large request bodies. A server on 127.0.0.1 with one
// route that keeps up to 64 MiB of a body and answers its size; a child process sends it N bodies
// of M MiB with a Content-Length, one after another, each on a connection of its own. Reports the
// median wall time per body (first byte sent to the answer read) and the processor time of this
// process (the server alone: the sender is the child) per body.
//
// Usage: body_intake_bench [bodies=20] [mib=60]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The sender: each body on a connection of its own; its wall time per body goes to `out`.
void SendBodies(int port, int bodies, size_t bytes, int out) {
  const std::string head = "POST /in HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(bytes) + "\r\n\r\n";
  const std::string body(bytes, 'x');
  for (int i = 0; i < bodies; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    auto start = Clock::now();
    for (const std::string* part : {&head, &body}) {
      for (size_t sent = 0; sent < part->size();) {
        ssize_t n = send(fd, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) _exit(1);
        sent += size_t(n);
      }
    }
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    if (write(out, &secs, sizeof secs) != sizeof secs) _exit(1);
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int bodies = argc > 1 ? std::atoi(argv[1]) : 20;
  size_t bytes = (argc > 2 ? size_t(std::atoi(argv[2])) : 60) << 20;

  base::http::ServerOptions options;
  options.router = [](const base::http::ServerRequest&) {
    return base::http::Route{[](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
                               res.body = std::to_string(req.body.size());
                             },
                             size_t(64) << 20,
                             {}};
  };
  base::http::Server server(options);
  auto port = server.Start("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "start: %s\n", port.error().Message().c_str());
    return 1;
  }
  int times[2];
  if (pipe(times) != 0) return 1;
  double cpu_before = CpuSeconds();
  pid_t child = fork();
  if (child == 0) SendBodies(*port, bodies, bytes, times[1]);
  close(times[1]);
  std::vector<double> walls;
  for (double secs; read(times[0], &secs, sizeof secs) == sizeof secs;) walls.push_back(secs);
  int status = 0;
  waitpid(child, &status, 0);
  double cpu = CpuSeconds() - cpu_before;
  if (walls.size() != size_t(bodies) || status != 0) {
    std::fprintf(stderr, "the sender failed after %zu bodies\n", walls.size());
    return 1;
  }
  std::sort(walls.begin(), walls.end());
  std::printf("%d bodies of %zu MiB  wall median %.1f ms  server CPU %.1f ms a body\n", bodies, bytes >> 20,
              walls[walls.size() / 2] * 1000, cpu / bodies * 1000);
  server.Stop();
  return 0;
}
