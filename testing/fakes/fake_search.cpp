#include "testing/fakes/fake_search.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"

namespace fakes {

namespace {

constexpr auto kStartGuard = std::chrono::seconds(20);

// The first line of the fake's standard output ("PORT N"), waiting at most kStartGuard.
std::string ReadFirstLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kStartGuard;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

FakeSearch::FakeSearch() {
  char tmpl[] = "/tmp/vyx-fake-search-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    start_error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  Routes(nlohmann::json::object());
  base::ProcessOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_search.py", "--port", "0",
               "--routes", dir_ + "/routes.json", "--log", dir_ + "/requests.log",
               "--exit-on-stdin-eof"};
  opts.pipe_stdin = true;  // closes when this process goes away, however it ends
  opts.stdout_mode = base::ProcessOptions::Output::kPipe;
  opts.stderr_mode = base::ProcessOptions::Output::kInherit;
  auto started = base::Process::Start(std::move(opts));
  if (!started) {
    start_error_ = started.error().Message();
    return;
  }
  process_ = std::move(*started);
  std::string line = ReadFirstLine(process_->StdoutFd());
  if (line.rfind("PORT ", 0) != 0) {
    start_error_ = "fake search did not report its port: \"" + line + "\"";
    return;
  }
  port_ = std::atoi(line.c_str() + 5);
}

FakeSearch::~FakeSearch() {
  if (process_) {
    process_->Signal(SIGTERM);
    if (!process_->WaitFor(std::chrono::seconds(5))) {
      process_->Signal(SIGKILL);
      process_->Wait();
    }
  }
  if (!dir_.empty()) (void)base::RemoveAll(dir_);
}

std::string FakeSearch::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeSearch::Fixture(const std::string& name) {
  return fmt::format("{}/search/{}", VYX_FAKES_DIR, name);
}

void FakeSearch::Routes(const nlohmann::json& routes) { WriteFile("routes.json", routes.dump()); }

void FakeSearch::WriteFile(const std::string& name, const std::string& content) {
  if (auto st = base::WriteFileAtomic(dir_ + "/" + name, content, 0644); !st) {
    ADD_FAILURE() << "fake search: " << st.error().Message();
  }
}

std::vector<nlohmann::json> FakeSearch::Requests() const {
  std::vector<nlohmann::json> out;
  auto data = base::ReadFile(dir_ + "/requests.log");
  if (!data) return out;
  for (const std::string& line : base::Split(*data, "\n")) {
    if (line.empty()) continue;
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) {
      ADD_FAILURE() << "fake search: bad log line: " << line;
      continue;
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

}  // namespace fakes
