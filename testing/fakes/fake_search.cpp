/*
 * Talks to the Python search fake through files in a temporary folder instead of control requests:
 * routes.json tells it what to answer, and requests.log is read back as the record of what it
 * received. The folder must exist before the process starts and outlive it.
 */
#include "testing/fakes/fake_search.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"

namespace fakes {

FakeSearch::FakeSearch() {
  char tmpl[] = "/tmp/vyx-fake-search-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    start_error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // Puts an empty routes file in place before the fake is started with its path.
  Routes(nlohmann::json::object());
  peer_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/bin/python3", std::string(VYX_FAKES_DIR) + "/fake_search.py", "--port", "0",
                               "--routes", dir_ + "/routes.json", "--log", dir_ + "/requests.log",
                               "--exit-on-stdin-eof"},
      PeerProcess::Stream::kStdout, "PORT");
}

FakeSearch::~FakeSearch() {
  peer_.reset();  // before its folder goes
  if (!dir_.empty()) (void)base::RemoveAll(dir_);
}

std::string FakeSearch::BaseUrl() const { return peer_->Url(""); }

std::string FakeSearch::Fixture(const std::string& name) {
  return fmt::format("{}/search/{}", VYX_FAKES_DIR, name);
}

// The file is rewritten whole, so earlier routes are gone unless passed again.
void FakeSearch::Routes(const nlohmann::json& routes) { WriteFile("routes.json", routes.dump()); }

void FakeSearch::WriteFile(const std::string& name, const std::string& content) {
  if (auto st = base::WriteFileAtomic(dir_ + "/" + name, content, 0644); !st) {
    ADD_FAILURE() << "fake search: " << st.error().Message();
  }
}

std::vector<nlohmann::json> FakeSearch::Requests() const {
  std::vector<nlohmann::json> out;
  auto data = base::ReadFile(dir_ + "/requests.log");
  // An unreadable log, such as one not yet created, counts as no requests.
  if (!data) return out;
  for (const std::string& line : base::Split(*data, "\n")) {
    if (line.empty()) continue;
    // With exceptions off, a bad line comes back as a discarded value; it is reported and skipped,
    // and later lines are still read.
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
