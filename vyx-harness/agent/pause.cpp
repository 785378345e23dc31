/*
 * Carries a paused turn inside an ordinary error and gets it back out, so that a pause travels up
 * the same return path as a failure.
 */
#include "vyx-harness/agent/pause.h"

#include "base/text.h"

namespace vyx::agent {

base::Error PausedError(PausedTurn turn) {
  std::vector<std::string> parts;
  for (const auto& call : turn.calls) parts.push_back(call.kind + ":" + call.name);
  // The message is built from parts, filled above, because turn is moved into the payload here.
  return base::Error("turn paused awaiting " + base::Join(parts, ", "), base::ErrorKind::kPaused)
      .WithPayload(std::move(turn));
}

const PausedTurn* AsPausedTurn(const base::Error& err) { return err.As<PausedTurn>(); }

const base::Error& ResumeInputError() {
  static const base::Error sentinel("resume input error");
  return sentinel;
}

}  // namespace vyx::agent
