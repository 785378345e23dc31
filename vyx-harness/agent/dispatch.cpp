// Tool-call dispatch: parallel groups of read-only calls, approvals, plan-mode refusals, pauses,
// result pruning and repeat nudges.
#include <atomic>
#include <semaphore>
#include <thread>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/llm/tokens.h"
#include "vyx-harness/tools/bash.h"

namespace vyx::agent {
namespace {

// Takes a batch of tool calls and ends each one in either an appended result or a pause returned
// to the caller. DispatchBatch walks the calls in order, gathers neighbouring parallel-safe ones
// into a group that runs on threads, and joins that group before any other call starts.
// DispatchCall chooses between pausing, refusing and running. Refusals end in FinishCall and runs
// in ExecToolCall; both prune the text, emit events and append the result. Group tasks go through
// DispatchCall concurrently, so what they share is guarded by a lock.
constexpr std::string_view kAbortedText =
    "[aborted before dispatch] the turn was cancelled before this tool call started, so it never "
    "ran and had no effect; re-issue it now if its outcome is still needed";

std::string PlanModeRefusal(const std::string& name) {
  return "[plan mode] 计划模式下禁止执行改动类工具（" + name +
         "）。继续用只读工具（read/grep/glob 等）把计划落到真实代码库上，"
         "然后把决策完备的计划经 exit_plan_mode 呈交审批；不要用正文或 "
         "ask_user_question 征求\"可以开始吗\"——用户在对话里的同意不构成批准，"
         "批准只发生在 exit_plan_mode 的评审里（被拒会带回反馈，修改后重新呈交）";
}

}  // namespace

// A listed tool may overlap with its neighbours in a batch and finish in any order, so a tool
// whose effect another call must see has to stay out. A name missing from the set runs alone.
bool IsParallelSafe(std::string_view name) {
  static const std::set<std::string_view> kSet = {"read", "read_image", "glob", "grep", "web_search",
                                                  "skill", "job_list", "list_agents", "get_goal"};
  return kSet.contains(name);
}

bool IsPlanBlockedBuiltin(std::string_view name) {
  static const std::set<std::string_view> kSet = {"write", "edit", "bash", "ralph", "workflow"};
  return kSet.contains(name);
}

bool IsGatheringTool(std::string_view name) {
  static const std::set<std::string_view> kSet = {"read", "grep", "glob", "web_search"};
  return kSet.contains(name);
}

// The counter is atomic and shared by the whole process, so concurrent callers get different ids.
// It starts again at call_gen_1 in a new process.
std::string NextGeneratedCallID() {
  static std::atomic<int64_t> counter{0};
  return fmt::format("call_gen_{}", ++counter);
}

namespace {
// These two strings frame every text built by DeniedResultText, and ResultForUser recognises a
// denial by finding both.
constexpr std::string_view kDeniedPrefix = "[denied] 用户在审批模式下拒绝了本次工具调用";
constexpr std::string_view kDeniedAdvice = "；请换一种方式继续，或向用户说明并询问";
}  // namespace

std::string DeniedResultText(const std::string& feedback) {
  std::string text(kDeniedPrefix);
  if (!feedback.empty()) text += "，反馈: " + feedback;
  return text + std::string(kDeniedAdvice);
}

// Shapes a result for the "result" event only; the text appended for the model stays whole. A
// sandbox note replaces all the output before it, and a denial loses its closing advice, which is
// meant for the model.
std::string ResultForUser(std::string_view text) {
  // A command the sandbox refused: what was refused, which the output's first line would not tell.
  if (size_t note = text.find("\n" + std::string(tools::kSandboxDenialPrefix)); note != std::string_view::npos) {
    // The match begins at the newline, so adding 1 makes rest start at the note itself.
    std::string_view rest = text.substr(note + 1);
    size_t nl = rest.find('\n');
    if (nl != std::string_view::npos && rest.substr(nl + 1).starts_with(tools::kSandboxRefusedPrefix)) {
      return "[sandbox] " + std::string(rest.substr(nl + 1));
    }
    return std::string(rest);
  }
  // Both ends must match, so output that merely starts like a denial is not cut. A long denial
  // that was pruned still matches, because pruning keeps the head and the tail.
  if (!text.starts_with(kDeniedPrefix) || !text.ends_with(kDeniedAdvice)) return std::string(text);
  return std::string(text.substr(0, text.size() - kDeniedAdvice.size()));
}

// Sizes are in bytes. Text of up to 8192 bytes is returned unchanged; 10000 ASCII bytes keep the
// first 4096 and the last 1024, and the note reports 4880 characters left out. The limit must stay
// above kHead plus kTail, or the two pieces could overlap and the subtraction below would wrap.
std::string PruneResultText(const std::string& text, std::string_view tool) {
  constexpr size_t kLimit = 8192, kHead = 4096, kTail = 1024;
  if (text.size() <= kLimit) return text;
  std::string_view head = base::utf8::TruncateBytes(text, kHead);
  std::string_view tail = base::utf8::TailBytes(text, kTail);
  // The note promises characters, so count the code points left out rather than bytes.
  size_t omitted = base::utf8::RuneCount(std::string_view(text).substr(head.size(), text.size() - head.size() - tail.size()));
  // Only built-in tools page or save their whole output; the model is told what it can do.
  std::string_view how = tools::FindBuiltin(tool) != nullptr
                             ? "page through with the tool's offset/limit parameters, or read the full-output file "
                               "when the result names one"
                             : "this tool has no paging and keeps no full copy: call it again with narrower "
                               "arguments if the middle matters";
  return std::string(head) + fmt::format("\n…[middle omitted: {} characters — {}]…\n", omitted, how) +
         std::string(tail);
}

// The client check comes first, so a client tool named ask_user_question is still a "function".
// "tool_approval" is merely the default kind; DispatchCall decides whether approval is needed at
// all.
std::string Agent::PauseKindOf(const std::string& name) const {
  if (registry_->IsClient(name)) return "function";
  if (name == "ask_user_question") return "question";
  return "tool_approval";
}

bool Agent::PlanBlocked(const std::string& name) const {
  if (IsPlanBlockedBuiltin(name)) return true;
  base::MutexLock lock(mu_);
  return plan_extra_.contains(name);
}

// Counts identical calls made back to back; any different call resets the count, so A, A, B, A
// ends at 1. Only counts of exactly 3, 5 and 8 queue a notice, which keeps each nudge to once per
// streak.
void Agent::TrackRepeat(const llm::ToolCall& call) {
  // The NUL keeps name and arguments apart, so "ab" with "c" differs from "a" with "bc". Arguments
  // are compared as raw text, so a change in spacing makes a new key.
  std::string key = call.Name() + std::string(1, '\0') + call.Arguments();
  if (key == turn_.repeat_key) {
    turn_.repeat_count++;
  } else {
    turn_.repeat_key = std::move(key);
    turn_.repeat_count = 1;
  }
  const std::string& name = call.Name();
  switch (turn_.repeat_count) {
    case 3:
      EnqueueNotice(fmt::format(
          "you just called {} {} times in a row with identical arguments. If it keeps failing or "
          "changes nothing, repeating it unchanged will not help — analyze the latest result above "
          "and change the arguments or the approach",
          name, turn_.repeat_count));
      break;
    case 5:
      EnqueueNotice(fmt::format(
          "this is the {}th identical {} call in a row. Do not issue the same call again — it will "
          "keep producing the same result. Change strategy, use a different tool, or report the "
          "blocker",
          turn_.repeat_count, name));
      break;
    case 8:
      EnqueueNotice(fmt::format(
          "the identical {} call has now been made {} times. Stop repeating it: move on to different "
          "work, or ask the user how to proceed with ask_user_question",
          name, turn_.repeat_count));
      break;
    default:
      break;
  }
}

// For read, grep, bash, read, the first two run together, then bash, then the last read. A pause
// does not stop later calls from being dispatched, and pauses from one group are stored in the
// order its tasks finish.
std::vector<PauseCall> Agent::DispatchBatch(const base::Context& ctx,
                                            const std::vector<llm::ToolCall>& calls) {
  base::Mutex pause_mu;
  std::vector<PauseCall> paused;
  std::vector<const llm::ToolCall*> group;

  auto add_pause = [&](std::optional<PauseCall> p) {
    if (!p) return;
    base::MutexLock lock(pause_mu);
    paused.push_back(std::move(*p));
  };

  auto run_group = [&] {
    if (group.empty()) return;
    std::vector<const llm::ToolCall*> batch;
    // Swapping leaves group empty for the next run of calls. The pointers stay valid because they
    // refer to elements of calls, which is not changed here.
    batch.swap(group);
    if (batch.size() == 1) {
      add_pause(DispatchCall(ctx, *batch[0]));
      return;
    }
    const int cap = MaxParallelTools();
    // The cap must be at least 1, since with 0 the first acquire would wait forever. The semaphore
    // is declared before tasks so that the threads are joined before it is destroyed.
    std::counting_semaphore<> slots(cap);
    std::vector<std::jthread> tasks;
    tasks.reserve(batch.size());
    for (const llm::ToolCall* call : batch) {
      // The slot is taken before the thread is created, so with a cap of 4 the fifth call waits
      // here until an earlier one finishes.
      slots.acquire();
      tasks.emplace_back([&, call] {
        base::ScopeExit release([&] { slots.release(); });
        add_pause(DispatchCall(ctx, *call));
      });
    }
    tasks.clear();  // joins every task of the group
  };

  for (const auto& call : calls) {
    TrackRepeat(call);
    TrackDelegateNudge(call);
    // When every call needs approval, calls go one at a time so that the host is not asked from
    // several threads at once. After cancellation there is no point in starting threads either.
    if (IsParallelSafe(call.Name()) && !ctx.IsDone() && !ApproveEach()) {
      group.push_back(&call);
      continue;
    }
    // Earlier reads must finish before a call that may change what they are reading.
    run_group();
    add_pause(DispatchCall(ctx, call));
  }
  // Runs the parallel-safe calls at the end of the batch, which no later call has flushed.
  run_group();
  return paused;
}

// An empty return means that a result was appended; a PauseCall means that none was. The "running"
// event goes out before that choice, so paused and refused calls are announced too.
std::optional<PauseCall> Agent::DispatchCall(const base::Context& ctx, const llm::ToolCall& call) {
  const std::string& name = call.Name();
  const std::string& args = call.Arguments();
  Emit("tool", name + " " + llm::CompactArgs(args, 100));
  const std::string& event_id = call.id;
  EmitToolEvent(ToolEvent{event_id, name, "running", args, "", "", "", ""});

  auto host = Host();
  const bool defers = tools::Defers(host.get());
  const std::string kind = PauseKindOf(name);
  auto pause = [&] { return PauseCall{event_id, name, args, kind}; };

  if (kind == "function" || (kind == "question" && defers)) return pause();

  // Plan mode refuses a changing tool before anyone is asked to approve it.
  if (InPlan() && PlanBlocked(name)) {
    FinishCall(call, CallOutcome{event_id, tools::TextResult(PlanModeRefusal(name)), "denied", true});
    return std::nullopt;
  }
  const bool approve_each = ApproveEach();
  // A host that defers gets the approval as a pause and must not reach the direct ApproveTool
  // request below.
  if (kind == "tool_approval" && defers && approve_each) return pause();
  if (approve_each && host) {
    tools::ApproveDecision decision = host->ApproveTool(ctx, name, args);
    if (!decision.approved) {
      FinishCall(call, CallOutcome{event_id, tools::TextResult(DeniedResultText(decision.feedback)),
                                   "denied", true});
      return std::nullopt;
    }
  }
  ExecToolCall(ctx, event_id, call);
  return std::nullopt;
}

void Agent::ExecToolCall(const base::Context& ctx, const std::string& event_call_id,
                         const llm::ToolCall& call) {
  auto start = std::chrono::steady_clock::now();
  tools::Result result;
  // The context is checked again here because a call may have waited for a slot or an approval.
  // The cancelled call still gets a result, and its non-empty err gives the event status "error".
  if (ctx.IsDone()) {
    result.text = std::string(kAbortedText);
    result.err = "aborted before dispatch";
  } else {
    result = registry_->Execute(ctx, call.Name(), call.Arguments());
  }
  result.text = PruneResultText(result.text, call.Name());
  {
    // Tasks of one group update these totals concurrently. The lock ends before the events, whose
    // receivers are outside code.
    base::MutexLock lock(mu_);
    tool_calls_++;
    tool_time_ += std::chrono::steady_clock::now() - start;
  }
  Emit("result", FirstLineOf(ResultForUser(result.text)));
  EmitToolEvent(ToolEvent{event_call_id, call.Name(), result.err.empty() ? "done" : "error",
                          call.Arguments(), result.text, result.err, "", ""});
  AppendToolResult(call, result);
}

// Records an outcome reached without running the tool, so it leaves tool_calls_ and tool_time_
// alone.
void Agent::FinishCall(const llm::ToolCall& call, const CallOutcome& outcome) {
  tools::Result result = outcome.result;
  result.text = PruneResultText(result.text, call.Name());
  if (outcome.emit_result) Emit("result", FirstLineOf(ResultForUser(result.text)));
  EmitToolEvent(ToolEvent{outcome.event_call_id, call.Name(), outcome.status, call.Arguments(),
                          result.text, result.err, "", ""});
  AppendToolResult(call, result);
}

}  // namespace vyx::agent
