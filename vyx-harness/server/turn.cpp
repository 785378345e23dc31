/*
 * Holds the checks and bookkeeping on both sides of a turn. Before it runs, the input is matched
 * against the pause state; afterwards the outcome becomes a status with its output items, and two
 * client snapshots become token usage. Nothing is kept here between calls: results go into the
 * resource, the HTTP answer or the return value.
 */
#include "vyx-harness/server/turn.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "vyx-harness/server/api.h"

namespace vyx::server {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {
int64_t NonNegative(int64_t n) { return n < 0 ? 0 : n; }
}  // namespace

// Going from 100 prompt and 40 completion tokens to 160 and 55 gives 60 + 15 = 75. The total is
// summed from the clamped counts, so it agrees with them even when a counter went down.
Usage TurnUsage(const llm::StatsSnapshot& before, const llm::StatsSnapshot& after) {
  Usage u;
  u.input_tokens = NonNegative(after.prompt_tokens - before.prompt_tokens);
  u.output_tokens = NonNegative(after.completion_tokens - before.completion_tokens);
  u.total_tokens = u.input_tokens + u.output_tokens;
  u.input_tokens_details = UsageTokenKind{NonNegative(after.cached_tokens - before.cached_tokens), 0};
  u.output_tokens_details = UsageTokenKind{};
  return u;
}

// Input passes in two cases: no pause and no resume items, or a pause and nothing but resume
// items. The first refusal names only the first call_id.
bool ValidatePausedState(base::http::ServerResponse& w, bool paused, const ParsedInput& input) {
  std::string refusal;
  if (!paused && !input.resume.empty()) {
    refusal = fmt::format("no paused tool calls in this session; vyx:input_result items are only valid while paused "
                          "(call_id {} answers no call of this conversation: function_call_output and "
                          "vyx:input_result answer the paused calls of the response named by "
                          "previous_response_id)",
                          base::Quote(input.resume.front().call_id));
  } else if (paused && input.resume.empty()) {
    refusal =
        "this session is paused awaiting interaction; submit vyx:input_result (or function_call_output) items as "
        "input";
  } else if (paused && (!input.text.empty() || !input.images.empty() || !input.history.empty())) {
    refusal = "session is paused; new input must only contain vyx:input_result / function_call_output items";
  }
  if (refusal.empty()) return true;
  WriteError(w, 400, "invalid_request", refusal, "input");
  return false;
}

void FinalizeStatus(ResponseResource& resource, const std::string& final_text, const agent::PausedTurn* paused,
                    const base::Error* err, Bridge& bridge, bool request_ended) {
  // An error takes precedence over a pause, and a pause over the final text.
  if (err == nullptr && paused != nullptr) {
    auto [needs_input, requests] = bridge.PausedItems(*paused);
    resource.output = bridge.Finish("");
    resource.status = "completed";
    // A pause that needs no input from the client stays "completed".
    if (needs_input) {
      resource.status = "incomplete";
      resource.incomplete_details = ors::IncompleteDetails{"vyx:input_required", std::move(requests)};
    }
    return;
  }
  if (err == nullptr) {
    resource.status = "completed";
    resource.output = bridge.Finish(final_text);
    return;
  }
  // request_ended matters only together with an error; a turn that finished without one keeps its
  // status although the client has gone.
  if (err->Is(base::ErrorKind::kCanceled) || request_ended) {
    resource.status = "cancelled";
  } else if (err->Message().find("max tool steps") != std::string::npos) {
    // Recognized by the message text alone, so rewording that error where it is raised would turn
    // this outcome into "failed".
    resource.status = "incomplete";
    resource.incomplete_details = ors::IncompleteDetails{"max_tool_calls", {}};
  } else {
    resource.status = "failed";
    resource.error = ors::Error::Make("model_error", err->Message(), "");
  }
  // After an error final_text is not used; the output is what the bridge gives without it.
  resource.output = bridge.Finish("");
}

}  // namespace vyx::server
