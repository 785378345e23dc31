// Records of a paused turn. A turn pauses instead of blocking when a call must be answered by the
// harness's caller: a client tool always, a question or (in approve-each mode) a tool approval when
// the tool host defers interactions. The caller resumes the turn with one ResumeInput per call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vyx-harness/tools/host.h"

namespace vyx::agent {

// One waiting call; kind is "function", "question" or "tool_approval".
struct PauseCall {
  std::string call_id;
  std::string name;
  std::string arguments;
  std::string kind;

  bool operator==(const PauseCall&) const = default;
};

// A turn that waits: its waiting calls in the order they paused, and the steps used so far.
struct PausedTurn {
  std::vector<PauseCall> calls;
  int steps = 0;
};

// The caller's answer to one waiting call.
struct ResumeInput {
  std::string call_id;
  std::string output;                     // a client tool's output
  std::optional<tools::Answers> answers;  // a question's answers; absent is written as null
  bool approved = false;
  std::string feedback;
  bool dismiss = false;
};

// The error by which Run, RunAs, RunWithImages and the goal loop report a pause: kind kPaused,
// payload PausedTurn, text "turn paused awaiting KIND:NAME, KIND:NAME".
base::Error PausedError(PausedTurn turn);
// The paused turn carried by err, or nullptr.
const PausedTurn* AsPausedTurn(const base::Error& err);

// The sentinel "resume input error" that every input error of Resume wraps.
const base::Error& ResumeInputError();

}  // namespace vyx::agent
