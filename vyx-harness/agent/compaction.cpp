// Compaction and the context-pressure notices that steer the root agent towards sub-agents.
#include "vyx-harness/agent/compaction.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/llm/tokens.h"

namespace vyx::agent {
namespace {

// Shrinks an agent's history to a model-written summary and queues notices that push a root agent
// towards its subagent tool. Compaction renders the history as text, has the model summarise it,
// cleans the reply and swaps the history under mu_. Compact claims running_ first, while
// MaybeAutoCompact goes straight to CompactLocked, or to the pressure notice when the estimate is
// below the threshold. The notices keep their counters and sent flags in turn_.
constexpr int kDelegateThresholds[2] = {4, 10};
constexpr int kFanoutMinimum = 3;

constexpr std::string_view kPausedCallsError =
    "paused tool calls present; resume or dismiss them before compacting";
constexpr std::string_view kRunningError = "agent is running; compact at an idle boundary instead";

}  // namespace

const std::string_view kSummarizeInstruction =
    "You compact conversation transcripts. Write a faithful, information-dense summary in the "
    "language of the conversation; keep the task state, decisions, file paths, commands run and "
    "their outcomes, open questions and the next step. Output only the summary.";

std::pair<std::string, int> BuildTranscript(const std::vector<llm::Message>& messages) {
  std::string out;
  int rendered = 0;
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    std::string content = m.content;
    // A message without text, such as an assistant turn that made tool calls alone, still leaves a
    // trace, for example "<assistant parts=0>".
    if (content.empty()) content = fmt::format("<{} parts={}>", m.role, m.content_parts.size());
    out += m.role;
    out += ": ";
    out += content;
    out += "\n";
    rendered++;
  }
  return {std::move(out), rendered};
}

std::string NormalizeSummary(std::string_view text) {
  std::string s = base::TrimSpace(text);
  if (base::HasPrefix(s, "<summary>")) {
    s = base::TrimSpace(std::string_view(s).substr(9));
    // The search runs from the end, so a closing tag quoted inside the summary survives. With no
    // closing tag the rest of the text is kept.
    size_t end = s.rfind("</summary>");
    if (end != std::string::npos) s = base::TrimSpace(std::string_view(s).substr(0, end));
  }
  static constexpr std::string_view kPrefixes[] = {"summary:", "Summary:", "SUMMARY:", "总结：",
                                                   "总结:",    "摘要：",   "摘要:"};
  for (std::string_view prefix : kPrefixes) {
    if (base::HasPrefix(s, prefix)) {
      // Sizes are in bytes, so the multi-byte prefixes are cut whole. Stopping at the first match
      // keeps a later "Summary:" line as content.
      s = base::TrimSpace(std::string_view(s).substr(prefix.size()));
      break;
    }
  }
  return s;
}

base::Result<std::string> SummarizeTranscript(const base::Context& ctx, llm::Client& client,
                                              const std::string& transcript) {
  std::vector<llm::Message> messages(2);
  messages[0].role = "system";
  messages[0].content = std::string(kSummarizeInstruction);
  messages[1].role = "user";
  messages[1].content = transcript;
  auto reply = client.Chat(ctx, messages, {});
  if (!reply) return base::Err(base::Wrap(reply.error(), "compact"));
  // Reasoning stands in when the content is empty. Content of blanks alone does not trigger this
  // and ends as the empty-summary error.
  std::string text = reply->content.empty() ? reply->reasoning : reply->content;
  std::string summary = NormalizeSummary(text);
  if (summary.empty()) return base::Errf("compact: empty summary");
  return summary;
}

std::string DelegateStageNotice(int stage, int count) {
  if (stage == 1) {
    return fmt::format(
        "you have made {} inline read/search calls in this root conversation; their results occupy "
        "this context permanently. Do the remaining gathering in a subagent instead (subagent tool). "
        "Write the subagent brief with three parts: (1) the exact question to answer, (2) the scope — "
        "which files/paths to search and with which tools, (3) what to return — a synthesized answer, "
        "not raw dumps. Keep only the synthesis in this conversation",
        count);
  }
  return fmt::format(
      "inline gathering continued after being advised to delegate ({} inline read/search calls now). "
      "Delegation is the intended path for gathering: send the next gathering step as a subagent task; "
      "if you already have enough material, stop reading and write the final answer now",
      count);
}

// ---- Agent ----

int64_t Agent::CompactTokens() const {
  base::MutexLock lock(mu_);
  // A positive setting is used as it is, zero selects the default of 100000, and a negative one
  // yields 0, which MaybeAutoCompact reads as off.
  if (compact_threshold_ > 0) return compact_threshold_;
  if (compact_threshold_ == 0) return kDefaultCompactThreshold;
  return 0;
}

base::Result<std::string> Agent::Compact(const base::Context& ctx) {
  if (IsRunning()) return base::Err(base::Error(std::string(kRunningError)));
  {
    base::MutexLock lock(mu_);
    // The test and the claim share one lock scope, so two callers that both passed the check above
    // cannot both go on.
    if (running_ || claimed_) return base::Err(base::Error(std::string(kRunningError)));
    running_ = true;
  }
  // Created after the claim, so the early returns above never clear a flag that belongs to another
  // run, while success and failure below both release it.
  base::ScopeExit release([this] {
    base::MutexLock lock(mu_);
    running_ = false;
  });
  return CompactLocked(ctx);
}

// Takes mu_ itself for the rewrite, so it is entered without that lock, and the slow model call
// runs outside it.
base::Result<std::string> Agent::CompactLocked(const base::Context& ctx) {
  if (!PausedCalls().empty()) return base::Err(base::Error(std::string(kPausedCallsError)));
  auto [transcript, rendered] = BuildTranscript(History());
  if (rendered == 0) return base::Errf("nothing to compact");
  auto client = Client();
  if (!client) return base::Errf("compact: no model client");
  // A failed call or an empty summary returns here, before history_ is touched.
  VYX_ASSIGN_OR_RETURN(std::string summary, SummarizeTranscript(ctx, *client, transcript));
  {
    base::MutexLock lock(mu_);
    // The system message already in the history wins over system_, so the conversation keeps the
    // one it started with.
    std::string system = (!history_.empty() && history_[0].role == "system") ? history_[0].content : system_;
    std::vector<llm::Message> fresh(2);
    fresh[0].role = "system";
    fresh[0].content = std::move(system);
    fresh[1].role = "user";
    fresh[1].content = std::string(kSummaryMarker) + summary;
    history_ = std::move(fresh);
    HistoryRewritten();
  }
  // Sent after mu_ is released and cut to one line: "we greeted\nand more" is reported as "we
  // greeted".
  Emit("compact", FirstLineOf(summary));
  return summary;
}

void Agent::MaybeAutoCompact(const base::Context& ctx) {
  int64_t threshold = CompactTokens();
  if (threshold == 0) return;
  int64_t estimate = 0;
  {
    // The scope ends before CompactLocked, which locks mu_ again.
    base::MutexLock lock(mu_);
    estimate = llm::EstimateMessagesTokens(history_);
  }
  if (estimate < threshold) {
    NotePressure(estimate, threshold);
    return;
  }
  auto summary = CompactLocked(ctx);
  // Failure is reported but not returned, so the caller goes on with the old history.
  if (!summary) Emit("notice", "auto-compact failed (continuing uncompacted): " + summary.error().Message());
}

bool Agent::NudgesApply() const { return wiring_.root && registry_->Has("subagent"); }

void Agent::NotePressure(int64_t estimate, int64_t threshold) {
  if (turn_.pressure_reminded || !NudgesApply()) return;
  // Fires from 60 percent: with a threshold of 100000 the first estimate that passes is 60000.
  // Multiplying before dividing keeps small thresholds exact, so 50 gives 30.
  if (estimate < threshold * 6 / 10) return;
  turn_.pressure_reminded = true;
  EnqueueNotice(fmt::format(
      "this conversation's context is filling (estimated ~{}k of the ~{}k compact threshold). Every "
      "further inline read/search call spends root context you will not get back: delegate the "
      "remaining gathering to a subagent now, and synthesize from what is already here",
      estimate / 1000, threshold / 1000));
}

void Agent::TrackDelegateNudge(const llm::ToolCall& call) {
  if (!NudgesApply() || !IsGatheringTool(call.Name())) return;
  turn_.inline_calls++;
  // The stage test comes first because it guards the array index. Call 4 raises the stage to 1 and
  // call 10 to 2, after which no more notices follow in this turn_.
  if (turn_.deleg_remind_stage < 2 && turn_.inline_calls >= kDelegateThresholds[turn_.deleg_remind_stage]) {
    turn_.deleg_remind_stage++;
    EnqueueNotice(DelegateStageNotice(turn_.deleg_remind_stage, turn_.inline_calls));
  }
}

void Agent::NoteFanout(const std::vector<llm::ToolCall>& calls) {
  if (turn_.fanout_reminded || !NudgesApply()) return;
  int count = 0;
  for (const auto& call : calls) {
    // Other tools in the batch do not count: two reads beside five other calls stay below the
    // minimum of three.
    if (IsGatheringTool(call.Name())) count++;
  }
  if (count < kFanoutMinimum) return;
  turn_.fanout_reminded = true;
  EnqueueNotice(fmt::format(
      "you are fanning out {} parallel read/search calls inside this conversation. Break that "
      "pattern: one subagent (subagent tool) can do this gathering in its own context — brief it "
      "with the question to answer, the scope to search, and what to return, then keep only the "
      "synthesis here",
      count));
}

}  // namespace vyx::agent
