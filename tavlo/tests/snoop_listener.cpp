/*
 * Runs a one-thread HTTP stub on loopback that records the raw bytes of each request and gives
 * every client the same 200. The constructor starts the thread only once the socket listens, so
 * after a failure port_ stays 0 and no thread runs. Serve takes connections one after another and
 * stores a request under mu_ before answering, so a client that has its answer can already be
 * found through Received or Saw. The destructor shuts the socket down to end the loop, then joins,
 * then closes.
 */
#include "tavlo/tests/snoop_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavlo::testing {

namespace {

// What a request's head and body add up to so far is complete: the blank line after the head,
// then Content-Length bytes.
bool Complete(const std::string& bytes) {
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t length = 0;
  size_t at = bytes.find("Content-Length:");
  if (at == std::string::npos) at = bytes.find("content-length:");
  // 15 is the length of "Content-Length:", and stoul skips the space after it. With end at 40 and
  // a length of 5, 49 bytes are needed. A match beyond end belongs to the body and is ignored.
  if (at != std::string::npos && at < end) length = std::stoul(bytes.substr(at + 15));
  return bytes.size() >= end + 4 + length;
}

void Answer(int fd) {
  const std::string body = R"({"status":"ok","proof":")" + std::string(64, '0') + R"("})";
  const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)!::write(fd, out.data(), out.size());
}

}  // namespace

SnoopListener::SnoopListener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  // Read back from the socket, since port 0 lets the system choose.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

SnoopListener::~SnoopListener() {
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void SnoopListener::Serve() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string bytes;
    char buf[4096];
    // One request per connection; a client that stops sending is given up after 2 s.
    while (!Complete(bytes)) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    {
      base::MutexLock lock(mu_);
      received_.push_back(bytes);
    }
    Answer(c);
    ::close(c);
  }
}

std::vector<std::string> SnoopListener::Received() const {
  base::MutexLock lock(mu_);
  return received_;
}

bool SnoopListener::Saw(const std::string& text) const {
  for (const std::string& r : Received()) {
    if (r.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavlo::testing
