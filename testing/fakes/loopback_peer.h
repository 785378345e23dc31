// PeerProcess starts a test peer (a fake or an npm tool server) as a child and finds the port it
// reports on a line "PREFIX <port>" of its standard output or error. The rest of that stream is
// drained in the background so the peer never blocks on it. The child is killed on destruction.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace testing::fakes {

// The source tree (from the VYX_SOURCE_DIR that the test runner sets).
inline std::string SourceDir() {
  const char* dir = std::getenv("VYX_SOURCE_DIR");
  return dir ? dir : ".";
}

class PeerProcess {
 public:
  enum class Stream { kStdout, kStderr };

  PeerProcess(std::vector<std::string> argv, Stream stream, std::string prefix,
              std::vector<std::string> extra_env = {}) {
    base::ProcessOptions opts;
    opts.argv = std::move(argv);
    auto env = base::Environ();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    opts.env = env;
    opts.stdout_mode = stream == Stream::kStdout ? base::ProcessOptions::Output::kPipe
                                                 : base::ProcessOptions::Output::kNull;
    opts.stderr_mode = stream == Stream::kStderr ? base::ProcessOptions::Output::kPipe
                                                 : base::ProcessOptions::Output::kInherit;
    auto proc = base::Process::Start(std::move(opts));
    if (!proc) {
      error_ = proc.error().Message();
      return;
    }
    proc_ = std::move(*proc);
    int fd = stream == Stream::kStdout ? proc_->StdoutFd() : proc_->StderrFd();
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
        error_ = "peer did not report its port in time; output so far: " + buf;
        return;
      }
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        error_ = "peer ended before reporting its port; output: " + buf;
        return;
      }
      buf.append(chunk, size_t(n));
      for (size_t pos = buf.find(prefix + " "); pos != std::string::npos; pos = buf.find(prefix + " ", pos + 1)) {
        size_t end = buf.find('\n', pos);
        if (end == std::string::npos) break;
        port_ = std::atoi(buf.substr(pos + prefix.size() + 1, end - pos - prefix.size() - 1).c_str());
        break;
      }
    }
    drain_ = std::thread([fd] {
      char chunk[4096];
      while (::read(fd, chunk, sizeof chunk) > 0) {
      }
    });
  }
  ~PeerProcess() {
    if (proc_) {
      proc_->Signal(SIGKILL);
      proc_->Wait();
    }
    if (drain_.joinable()) drain_.join();
  }

  bool Ok() const { return port_ != 0; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::unique_ptr<base::Process> proc_;
  std::thread drain_;
  std::string error_;
  int port_ = 0;
};

// Whether the npm test peers must be present (scripts/test sets VYX_NPM_PEERS_REQUIRED=1).
inline bool NpmPeersRequired() {
  const char* v = std::getenv("VYX_NPM_PEERS_REQUIRED");
  return v && std::string(v) == "1";
}

}  // namespace testing::fakes
