#include "testing/fakes/fake_provider.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace fakes {

namespace {

constexpr auto kStartGuard = std::chrono::seconds(20);

// Reads the first line of the fake's standard output ("PORT N"), waiting at most kStartGuard.
std::string ReadFirstLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartGuard;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

}  // namespace

FakeProvider::FakeProvider() {
  base::ProcessOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_provider.py", "--port", "0"};
  opts.stdout_mode = base::ProcessOptions::Output::kPipe;
  opts.stderr_mode = base::ProcessOptions::Output::kInherit;  // tracebacks show in the test log
  auto started = base::Process::Start(std::move(opts));
  if (!started) {
    start_error_ = started.error().Message();
    return;
  }
  process_ = std::move(*started);
  std::string line = ReadFirstLine(process_->StdoutFd());
  if (line.rfind("PORT ", 0) != 0) {
    start_error_ = "fake provider did not report its port: \"" + line + "\"";
    return;
  }
  port_ = std::atoi(line.c_str() + 5);
}

FakeProvider::~FakeProvider() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  if (!process_->WaitFor(std::chrono::seconds(5))) {
    process_->Signal(SIGKILL);
    process_->Wait();
  }
}

std::string FakeProvider::BaseUrl() const { return Url("/v1"); }

std::string FakeProvider::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

nlohmann::json FakeProvider::Control(const std::string& method, const std::string& path,
                                     const std::string& body) {
  base::http::Request req;
  req.method = method;
  req.url = Url(path);
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  auto res = client_.Do(base::Context::Background(), req);
  if (!res) {
    ADD_FAILURE() << "fake provider " << path << ": " << res.error().Message();
    return nullptr;
  }
  if (res->status != 200) {
    ADD_FAILURE() << "fake provider " << path << ": status " << res->status << ": " << res->body;
    return nullptr;
  }
  auto parsed = nlohmann::json::parse(res->body, nullptr, false);
  if (parsed.is_discarded())
    ADD_FAILURE() << "fake provider " << path << ": not JSON: " << res->body;
  return parsed;
}

void FakeProvider::Script(const nlohmann::json& replies) {
  Control("POST", "/_script", replies.dump());
}

void FakeProvider::SetModels(int status, const nlohmann::json& body) {
  Control("POST", "/_models", nlohmann::json{{"status", status}, {"body", body}}.dump());
}

nlohmann::json FakeProvider::Requests() { return Control("GET", "/_requests", ""); }

void FakeProvider::Reset() { Control("POST", "/_reset", "{}"); }

}  // namespace fakes
