// HTTP server wrapper benchmark: N event streams open at once on 127.0.0.1. Each stream sends
// "open", stays quiet for a while, then sends "bye"; the client side is one thread polling every
// socket. Reports when the last stream got its first event and when all streams ended.
//
// Usage: http_streams_bench [streams=1000] [quiet_ms=2000]
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Opens a blocking loopback connection and ends the process on failure, so the caller gets a
// connected descriptor and has nothing to test.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int streams = argc > 1 ? std::atoi(argv[1]) : 1000;
  int quiet_ms = argc > 2 ? std::atoi(argv[2]) : 2000;
  // Each stream holds two descriptors in this process: the client's and the server's.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // A process may raise its soft limit up to the hard one without privileges; 1000 streams need a
  // little over 2000 descriptors.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  base::http::ServerOptions options;
  options.router = [quiet_ms](const base::http::ServerRequest&) {
    return base::http::Route{[quiet_ms](const base::http::ServerRequest&, base::http::ServerResponse& res) {
                               res.event_stream = [quiet_ms](base::http::EventStream& s) {
                                 s.Send("open");
                                 s.Ctx().WaitFor(std::chrono::milliseconds(quiet_ms));
                                 s.Send("bye");
                               };
                             },
                             0,
                             {}};
  };
  base::http::Server server(options);
  auto port = server.Start("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "server: %s\n", port.error().Message().c_str());
    return 1;
  }

  // The clock starts before the first connect, so both reported times include opening the
  // connections one after another.
  auto start = Clock::now();
  std::vector<pollfd> fds;
  std::vector<std::string> got(static_cast<size_t>(streams));
  const std::string request = "GET /stream HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < streams; ++i) {
    int fd = Connect(*port);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      std::perror("send");
      return 1;
    }
    fds.push_back(pollfd{fd, POLLIN, 0});
  }
  int opened = 0, ended = 0;
  Clock::duration last_open{};
  std::vector<bool> is_open(fds.size()), is_done(fds.size());
  while (ended < streams) {
    // A timeout (30 s without activity on a watched socket) and an error both end the run, so
    // quiet_ms has to stay well below 30000.
    if (poll(fds.data(), fds.size(), 30000) <= 0) {
      std::fprintf(stderr, "stalled: %d opened, %d ended\n", opened, ended);
      return 1;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // One recv per reported socket does not block, although the sockets are blocking; for a
      // stream not yet done, the next poll reports what is left.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      // Bytes are kept per stream because a marker may arrive split across two reads.
      if (n > 0) got[i].append(buf, size_t(n));
      if (!is_open[i] && got[i].find("data: open") != std::string::npos) {
        is_open[i] = true;
        ++opened;
        last_open = Clock::now() - start;
      }
      // A close or an error also ends a stream, so the loop can finish without its "bye"; is_done
      // keeps a later hang-up report from counting it twice.
      if (!is_done[i] && (n <= 0 || got[i].find("data: bye") != std::string::npos)) {
        is_done[i] = true;
        ++ended;
        // With events at 0, poll no longer wakes for leftover bytes or the end of file, which
        // would otherwise make it return at once each time.
        fds[i].events = 0;
      }
    }
  }
  double all = Seconds(Clock::now() - start);
  for (auto& p : fds) close(p.fd);
  std::printf("%d streams: all open after %.3f s, all ended after %.3f s (quiet %d ms each)\n",
              opened, Seconds(last_open), all, quiet_ms);
  // A stream that closed before its first event counts as ended but not as opened, which makes the
  // exit status 1.
  return opened == streams ? 0 : 1;
}
