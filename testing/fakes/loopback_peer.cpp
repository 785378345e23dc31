/*
 * Runs a child process and talks to it over loopback HTTP. The constructor reads the chosen stream
 * until PortIn finds the port, then hands the descriptor to a thread that discards the rest. A
 * port_ of 0 stands for failure throughout, with the reason in error_. Url and Control build on
 * port_, so they are of use only once Ok() is true.
 */
#include "testing/fakes/loopback_peer.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/http_client.h"

namespace fakes {

namespace {

// A safety net only: a peer that fails ends and is seen at once, while a browser's start on two
// loaded cores has taken over 30 s.
constexpr auto kStartGuard = std::chrono::seconds(120);

// The port of the first complete line "PREFIX <port>" in buf, or 0.
int PortIn(const std::string& buf, const std::string& prefix) {
  std::string marker = prefix + " ";
  for (size_t pos = buf.find(marker); pos != std::string::npos; pos = buf.find(marker, pos + 1)) {
    size_t end = buf.find('\n', pos);
    // A line without its newline yet gives 0, so the constructor reads on: of "PORT 81" followed
    // by "23\n", atoi would otherwise take 81 for 8123.
    if (end == std::string::npos) return 0;
    return std::atoi(buf.substr(pos + marker.size(), end - pos - marker.size()).c_str());
  }
  return 0;
}

}  // namespace

std::string SourceDir() {
  const char* dir = std::getenv("VYX_SOURCE_DIR");
  return dir ? dir : ".";
}

bool NpmPeersRequired() {
  const char* v = std::getenv("VYX_NPM_PEERS_REQUIRED");
  // Exactly "1" counts; unset, empty or "true" gives false.
  return v && std::string(v) == "1";
}

PeerProcess::PeerProcess(std::vector<std::string> argv, Stream stream, std::string prefix,
                         std::vector<std::string> extra_env) {
  base::ProcessOptions opts;
  opts.argv = std::move(argv);
  auto env = base::Environ();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  opts.env = env;
  opts.pipe_stdin = true;
  opts.stdout_mode = stream == Stream::kStdout ? base::ProcessOptions::Output::kPipe
                                               : base::ProcessOptions::Output::kNull;
  // Tracebacks on the other stream show in the test log.
  opts.stderr_mode = stream == Stream::kStderr ? base::ProcessOptions::Output::kPipe
                                               : base::ProcessOptions::Output::kInherit;
  auto proc = base::Process::Start(std::move(opts));
  if (!proc) {
    error_ = proc.error().Message();
    // proc_ stays null here, which the destructor checks before it signals.
    return;
  }
  proc_ = std::move(*proc);
  int fd = stream == Stream::kStdout ? proc_->StdoutFd() : proc_->StderrFd();
  std::string buf;
  // Fixed once, before the loop, so a peer that keeps printing other lines cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + kStartGuard;
  while (port_ == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // poll takes a negative time-out as no limit, so a deadline already passed is caught before
    // the call.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      error_ = "peer did not report its port in time; output so far: " + buf;
      return;
    }
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      error_ = "peer ended before reporting its port; output: " + buf;
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
    // Searches everything read so far, as the port line may be split over several reads.
    port_ = PortIn(buf, prefix);
  }
  drain_ = std::thread([fd] {
    char chunk[4096];
    while (::read(fd, chunk, sizeof chunk) > 0) {
    }
  });
}

PeerProcess::~PeerProcess() {
  if (proc_) {
    // The kill comes before the join: the drain thread leaves its loop only when read reports the
    // end of the stream or an error. A thread still joinable when drain_ is destroyed would
    // terminate the test program.
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  if (drain_.joinable()) drain_.join();
}

std::string PeerProcess::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

nlohmann::json PeerProcess::Control(const std::string& name, const std::string& method, const std::string& path,
                                    const std::string& body) const {
  base::http::ClientOptions options;
  // A proxy set in the environment must not receive requests meant for the loopback peer.
  options.proxy_from_env = false;
  base::http::Client client(options);
  base::http::Request req;
  req.method = method;
  req.url = Url(path);
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  auto res = client.Do(base::Context::Background(), req);
  if (!res) {
    ADD_FAILURE() << name << " " << path << ": " << res.error().Message();
    return nullptr;
  }
  if (res->status != 200) {
    ADD_FAILURE() << name << " " << path << ": status " << res->status << ": " << res->body;
    return nullptr;
  }
  // The false turns exceptions off, so bad text gives a discarded value to test for instead of a
  // throw.
  auto parsed = nlohmann::json::parse(res->body, nullptr, false);
  if (parsed.is_discarded()) ADD_FAILURE() << name << " " << path << ": not JSON: " << res->body;
  return parsed;
}

}  // namespace fakes
