// libFuzzer target: raw bytes sent to the HTTP server on 127.0.0.1, cut into writes as the first
// bytes steer, then the sending side closed. Whatever arrives, the server answers with a
// well-formed status line or closes without a word, and goes on serving: a plain request on a new
// connection still gets its answer.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/http_server.h"
#include "testing/fuzz/fuzz_input.h"

namespace {

// Lives as long as the process; held here so that the leak check sees it reachable.
base::http::Server* server = nullptr;

int ServerPort() {
  static const int port = [] {
    base::http::ServerOptions options;
    options.max_body_bytes = 1024;
    options.header_timeout = std::chrono::seconds(2);
    options.request_timeout = std::chrono::seconds(2);
    server = new base::http::Server(options);
    server->Handle("POST", "/echo", [](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
      res.body = std::to_string(req.body.size());
    });
    server->Handle("GET", "/ok", [](const base::http::ServerRequest&, base::http::ServerResponse& res) {
      res.body = "ok";
    });
    auto bound = server->Start("127.0.0.1", 0);
    if (!bound) std::abort();
    return *bound;
  }();
  return port;
}

int Connect() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ServerPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0) std::abort();
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Interrupted (libFuzzer's time-out alarm), the connection goes on being made: wait for it.
    if (errno != EINTR) std::abort();
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) std::abort();
  }
  timeval wait{10, 0};  // a guard only: the server's own time-outs are 2 s
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends the pieces, closes the sending side and reads until the server closes.
std::string Exchange(const std::vector<std::string_view>& pieces) {
  int fd = Connect();
  // libFuzzer's time-out alarm interrupts calls now and then: those are made again.
  for (std::string_view p : pieces) {
    ssize_t sent;
    while ((sent = send(fd, p.data(), p.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent < 0) break;
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [steer, bytes] = fuzz::SplitInput(fuzz::Text(data, size));
  std::string answer = Exchange(fuzz::Pieces(bytes, steer));
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) std::abort();
  std::string ok = Exchange({"GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  if (!ok.starts_with("HTTP/1.1 200 ") || !ok.ends_with("\r\n\r\nok")) std::abort();
  return 0;
}
