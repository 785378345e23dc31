// Ports on 127.0.0.1 held for a test by a bound socket that never listens, for as long as the
// object lives. The kernel hands a held port to no other bind of port 0 and to no outgoing
// connection, so no program of a busy machine takes it meanwhile, as it may take a port found free
// and let go again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testutil {

class HeldPort {
 public:
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:" and the port.
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 protected:
  // reuse sets SO_REUSEADDR on the socket. Aborts when no port can be had: no test can go on then.
  explicit HeldPort(bool reuse) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || (reuse && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("holding a port of 127.0.0.1");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that refuses connections: nothing may listen there while it is held.
class RefusingPort : public HeldPort {
 public:
  RefusingPort() : HeldPort(false) {}
};

// A port kept for a server that a test starts there later (and may start again). The held socket
// allows address reuse, so a server that sets SO_REUSEADDR too (vyxh server and every server of
// base::http, Python's HTTP servers) binds and listens on it: on Linux sockets that allow reuse
// share a port as long as at most one of them listens. Until a server listens, connections are
// refused.
class ServerPort : public HeldPort {
 public:
  ServerPort() : HeldPort(true) {}
};

}  // namespace testutil
