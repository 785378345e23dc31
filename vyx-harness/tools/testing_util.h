// Helpers for the tests of the file tools: a temporary folder, small file helpers and a scripted
// host. Test code only.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"
#include "testing/files.h"
#include "vyx-harness/tools/host.h"

namespace vyx::tools::testing {

// A temporary folder of its own, removed at the end (real path, so that tests compare what the
// policy computes).
using TempDir = ::testutil::TempDir;

inline void WriteText(const std::string& path, const std::string& text) {
  (void)base::MkdirAll(base::DirName(path));
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets a file's modification time (seconds since the epoch) without following links.
inline void SetMtime(const std::string& path, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A host whose answers are set by the test and which records what it was asked.
class ScriptedHost : public Host {
 public:
  struct Escalation {
    std::string tool, target, mode, reason;
  };

  EscalationDecision escalation;
  ApproveDecision plan;
  base::Result<Answers> answers = Answers{};

  std::vector<Escalation> escalations;
  std::vector<std::string> plans;
  std::vector<std::vector<Question>> asked;

  EscalationDecision ApproveEscalation(const base::Context&, std::string_view tool, std::string_view target,
                                       std::string_view mode, std::string_view reason) override {
    base::MutexLock lock(mu_);
    escalations.push_back({std::string(tool), std::string(target), std::string(mode), std::string(reason)});
    return escalation;
  }
  ApproveDecision ApprovePlan(const base::Context&, std::string_view p) override {
    base::MutexLock lock(mu_);
    plans.emplace_back(p);
    return plan;
  }
  ApproveDecision ApproveTool(const base::Context&, std::string_view, std::string_view) override { return {true, ""}; }
  base::Result<Answers> AskUser(const base::Context&, const std::vector<Question>& questions) override {
    base::MutexLock lock(mu_);
    asked.push_back(questions);
    return answers;
  }
  void NotifyEvent(std::string_view, std::string_view) override {}
  bool RefusesUnasked() const override { return refuses_unasked; }
  bool refuses_unasked = false;  // stands for a host without a person to ask

 private:
  base::Mutex mu_;
};

}  // namespace vyx::tools::testing
