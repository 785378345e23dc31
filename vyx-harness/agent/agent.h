// An Agent is one conversation with the model: its history, its tool registry, its system text,
// its modes (plan mode, approve-each) and the callbacks through which a front end watches it.
// A turn runs on the caller's task: it appends the user message, then repeats steps of one
// streamed model call followed by the reply's tool calls, until a reply has no tool calls, the
// call fails, the turn is cancelled, the step limit is reached, or a call waits for the caller.
//
// Thread safety: at most one turn runs at a time. Steer, EnqueueNotice, IsRunning, SetPlanMode,
// SetApproveMode, ToolStats, History and Interrupt may be called from any task at any time. The
// callback setters and the wiring setters (SetTodos, SetFs, SetJobs, SetManager, SetGoals, ...)
// are called before the first turn; their getters may then be read from any task. No lock of the agent is held across a model call, a tool run or a
// callback, so callbacks may call back into the agent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "vyx-harness/agent/pause.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/llm/message.h"
#include "vyx-harness/tools/host.h"
#include "vyx-harness/tools/jobs.h"
#include "vyx-harness/tools/registry.h"
#include "vyx-harness/tools/todo.h"

namespace vyx::tools {
class FsPolicy;
}

namespace vyx::agent {

class Manager;
class GoalState;

// Event callback: kind ("plan", "todos", "phase", "compact", "notice", "goal", "tool", "result",
// "done") and its text. Called from the turn's task, parallel tool tasks and sub-agents.
using OnEvent = std::function<void(const std::string& kind, const std::string& text)>;

// Tool progress for front ends.
struct ToolEvent {
  std::string call_id;
  std::string name;
  std::string status;  // "running", "done", "error" or "denied"
  std::string input;
  std::string output;
  std::string err;
  std::string agent_id;
  std::string label;
};
using OnToolEvent = std::function<void(const ToolEvent&)>;
using TextFunc = std::function<void(const std::string& text)>;

// The outcome of RunTurn and Resume: the final text, or the calls the turn waits on.
struct TurnResult {
  std::string text;
  std::optional<PausedTurn> paused;
};

// The id of the session's root agent and the default label.
inline constexpr std::string_view kRootID = "agent_root";
inline constexpr std::string_view kMainLabel = "main";

// Tools that may run side by side within one reply.
bool IsParallelSafe(std::string_view name);
// Tools refused while plan mode is on.
bool IsPlanBlockedBuiltin(std::string_view name);
// Inline gathering tools counted by the delegation nudges.
bool IsGatheringTool(std::string_view name);

// A tool result text of more than 8192 bytes cut to its first 4096 and last 1024 bytes (never
// inside a character) around a note naming how much was left out and how to see it: a built-in
// tool's offset/limit parameters or full-output file; for any other tool (a plugin's, the
// caller's), which has neither, a narrower call.
std::string PruneResultText(const std::string& text, std::string_view tool);
// "[denied] ..." with the user's feedback: the result of a refused approval.
std::string DeniedResultText(const std::string& feedback);
// A tool result as the user is shown it (its first line): the result of a refused approval without
// the advice addressed to the model; a command's result that holds a sandbox note
// (tools::kSandboxDenialPrefix) from that note on, "[sandbox] " and the note's line of what was
// refused first; any other text unchanged.
std::string ResultForUser(std::string_view text);
// Every "\n" replaced by a blank, trimmed, then clipped to n characters followed by "…".
std::string OneLine(std::string_view text, int n);
// The first non-blank line clipped to 120 characters; "(empty)" when there is none.
std::string FirstLineOf(std::string_view text);
// The content parts of a user message with images: the text (none when it is empty), then one
// data URL part per image.
std::vector<llm::Part> ImageParts(const std::string& text, const std::vector<tools::Image>& images);

// Repairs tool-call pairing in a request snapshot: after every assistant message with tool calls
// come exactly its calls' tool messages in call order (made-up ones for missing results), then the
// other messages that stood among them. Returns a new list.
std::vector<llm::Message> CanonicalizeToolResults(std::vector<llm::Message> messages);

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // A new agent: label "main", a history of one empty system message, step limit 100, parallel
  // cap 8, its own empty job manager, human-turn on.
  static std::shared_ptr<Agent> New(std::string id, std::shared_ptr<llm::Client> client,
                                    std::shared_ptr<tools::Registry> registry);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // ---- Wiring: set before the first turn, read-only while turns run ----
  const std::string& ID() const { return wiring_.id; }
  void SetID(std::string id) { wiring_.id = std::move(id); }
  const std::string& Label() const { return wiring_.label; }
  void SetLabel(std::string label) { wiring_.label = std::move(label); }
  const std::shared_ptr<tools::TodoState>& Todos() const { return wiring_.todos; }
  void SetTodos(std::shared_ptr<tools::TodoState> todos) { wiring_.todos = std::move(todos); }
  const std::shared_ptr<tools::FsPolicy>& Fs() const { return wiring_.fs; }
  void SetFs(std::shared_ptr<tools::FsPolicy> fs) { wiring_.fs = std::move(fs); }
  // Never null unless set so: an agent starts with its own empty job manager.
  const std::shared_ptr<tools::JobManager>& Jobs() const { return wiring_.jobs; }
  void SetJobs(std::shared_ptr<tools::JobManager> jobs) { wiring_.jobs = std::move(jobs); }
  const std::shared_ptr<GoalState>& Goals() const { return wiring_.goals; }
  void SetGoals(std::shared_ptr<GoalState> goals) { wiring_.goals = std::move(goals); }
  // The manager the agent is registered with; null when none or when it is gone.
  std::shared_ptr<Manager> LockManager() const { return wiring_.manager.lock(); }
  void SetManager(std::weak_ptr<Manager> manager) { wiring_.manager = std::move(manager); }
  // When set, plan mode is read from it (sub-agents follow the root's plan mode).
  void SetPlanGuard(std::function<bool()> guard) { wiring_.plan_guard = std::move(guard); }
  // Called on a task of its own when a notice arrives while no turn runs.
  void SetOnIdleNotice(TextFunc f) { wiring_.on_idle_notice = std::move(f); }
  // Called on the turn's task with each steering text as a step takes it into the history, before
  // the step asks the model.
  void SetOnSteerTaken(TextFunc f) { wiring_.on_steer_taken = std::move(f); }
  // Called on the turn's task after each step that leaves the turn going on, once the step's
  // reply and all its tool results are in the history (the end of a turn emits "done" instead).
  void SetOnStepDone(std::function<void()> f) { wiring_.on_step_done = std::move(f); }
  // The session's root agent (the one a person talks to).
  bool IsRoot() const { return wiring_.root; }
  void SetRoot(bool on) { wiring_.root = on; }

  // ---- The session's ralph loop (any task) ----
  // Marks a ralph loop as running; false when one already runs.
  bool ClaimRalph();
  void ReleaseRalph() { ralph_active_.store(false); }
  bool RalphActive() const { return ralph_active_.load(); }

  // ---- Accessors ----
  std::shared_ptr<llm::Client> Client() const;
  void SetClient(std::shared_ptr<llm::Client> client);
  std::string Model() const;
  std::string ModelRef() const;
  void SetReasoningEffort(const std::string& effort);
  int MaxSteps() const;
  void SetMaxSteps(int n);  // ignores n <= 0
  int MaxParallelTools() const;
  void SetMaxParallelTools(int n);
  bool InPlanMode() const;
  // The plan mode in force: plan_guard when set, else InPlanMode().
  bool InPlan() const;
  // Sets plan mode and emits "plan" with "true" or "false" (also when unchanged).
  void SetPlanMode(bool on);
  bool ApproveEach() const;
  void SetApproveMode(bool on);
  // Plugin tools that are not read-only, refused in plan mode like the built-in set.
  void SetPlanExtra(std::set<std::string> names);
  llm::StatsSnapshot LLMStats() const;
  std::pair<int64_t, std::chrono::nanoseconds> ToolStats() const;
  bool IsRunning() const;  // a turn runs or the agent is claimed
  bool CurrentHuman() const;
  tools::Registry& Reg() const { return *registry_; }
  std::shared_ptr<tools::Registry> RegPtr() const { return registry_; }
  std::string SystemText() const;
  int CompactThreshold() const;
  void SetCompactThreshold(int n);

  void SetOnEvent(OnEvent f) { on_event_ = std::move(f); }
  void SetOnToolEvent(OnToolEvent f) { on_tool_event_ = std::move(f); }
  void SetStreamHooks(TextFunc content, TextFunc reasoning) {
    on_content_ = std::move(content);
    on_reason_ = std::move(reasoning);
  }
  void SetToolArgsHook(llm::ToolArgsHook f) { on_tool_args_ = std::move(f); }
  void SetHost(std::shared_ptr<tools::Host> host);
  std::shared_ptr<tools::Host> Host() const;
  const OnToolEvent& ToolEventListener() const { return on_tool_event_; }

  // ---- Entry points; each returns when its turn ends ----
  // A turn on a user message with the text; human sets the human-turn flag. A pause is returned
  // as a PausedError.
  base::Result<std::string> RunAs(const base::Context& ctx, const std::string& text, bool human);
  base::Result<std::string> Run(const base::Context& ctx, const std::string& text);
  base::Result<std::string> RunWithImages(const base::Context& ctx, const std::string& text,
                                          const std::vector<tools::Image>& images);
  // Turns that report pauses as results (the responses server).
  base::Result<TurnResult> RunTurn(const base::Context& ctx, std::string text, bool human);
  base::Result<TurnResult> RunTurnParts(const base::Context& ctx, std::vector<llm::Part> parts, bool human);
  // Answers the waiting calls of a paused turn and continues it.
  base::Result<TurnResult> Resume(const base::Context& ctx, const std::vector<ResumeInput>& inputs);
  // Waiting calls exist and no turn runs.
  bool HasPausedCalls() const;
  // A turn on the text as a human turn, then automatic goal continuation rounds while the
  // session's goal is working, armed and below its round limit. Returns the last answer.
  base::Result<std::string> RunAutoGoal(const base::Context& ctx, const std::string& text);
  // The running or last turn was started by a person and this agent is its manager's root.
  bool IsHumanTurn() const;
  // Sets the human-turn flag (sub-agent runs switch it off).
  void SetHumanTurn(bool on);

  // ---- Compaction ----
  // Replaces the history by the system message and a summary of the conversation, at an idle
  // boundary. Fails while a turn runs or the agent is claimed, while calls wait, with nothing to
  // compact, or when the summary call fails (the history then stays as it was).
  base::Result<std::string> Compact(const base::Context& ctx);
  // The automatic compaction threshold in estimated tokens; 0 means off.
  int64_t CompactTokens() const;
  // Cancels the running turn, if any.
  void Interrupt();

  // ---- Claim protocol for messages to a possibly busy agent ----
  // Returns the text to run now, or nullopt when the text was queued for after the current turn.
  std::optional<std::string> QueueOrClaim(const std::string& text);
  // Queued texts joined with "\n\n" (the agent becomes claimed), or nullopt when none.
  std::optional<std::string> DrainPending();

  // ---- Steering, notices, events ----
  void Steer(const std::string& text);
  std::vector<std::string> DrainSteer();
  void EnqueueNotice(const std::string& text);
  std::vector<std::string> DrainNotices();
  // Waits (polling every 100 ms) while background jobs or sub-agents below run, up to the limit
  // or the end of ctx; then returns the queued notices.
  std::vector<std::string> RunAndWaitBackground(const base::Context& ctx, std::chrono::milliseconds limit);
  bool HasBusyBackground() const;
  void Emit(const std::string& kind, const std::string& text) const;
  void EmitToolEvent(ToolEvent event) const;

  // ---- History ----
  std::vector<llm::Message> History() const;
  // Calls `use` with the history under the agent's lock, for a reader of a history that may hold
  // tens of megabytes and needs no copy of it (the session file's encoding). `use` must not call
  // back into the agent.
  void WithHistory(const std::function<void(const std::vector<llm::Message>&)>& use) const;
  // WithHistory, also giving the history's generation: a number, unique in the process, that
  // changes whenever the history changes other than by a message appended at its end (a
  // compaction, a restore or reset, a new system text, a message taken back, images dropped).
  // While it stays, the history only grew: a saver that wrote it then may write only what came
  // after.
  void WithHistoryGeneration(const std::function<void(const std::vector<llm::Message>&, uint64_t)>& use) const;
  void RestoreFull(const std::vector<llm::Message>& messages, const std::string& system);
  void Reset();
  void SetSystemText(const std::string& text);
  void UpdateModelIdentity(const std::string& model);
  // Replaces the whole history (compaction); the first message must be the system message.
  void ReplaceHistory(std::vector<llm::Message> messages);
  // Appends one message under the lock.
  void Append(llm::Message message);
  // Replaces every image of the history by a text note; true when something changed.
  bool DegradeImages();
  // The calls of the last tool-calling reply that have no result yet.
  std::vector<llm::ToolCall> PausedCalls() const;

  // ---- Used by sibling parts of the package ----
  // Records a call that was answered without running it.
  struct CallOutcome {
    std::string event_call_id;
    tools::Result result;
    std::string status;
    bool emit_result = false;
  };
  void FinishCall(const llm::ToolCall& call, const CallOutcome& outcome);
  void ExecToolCall(const base::Context& ctx, const std::string& event_call_id, const llm::ToolCall& call);
  std::string PauseKindOf(const std::string& name) const;
  bool PlanBlocked(const std::string& name) const;

 private:
  Agent(std::string id, std::shared_ptr<llm::Client> client, std::shared_ptr<tools::Registry> registry);

  // The model-tool loop behind every entry point. message is empty for a resume.
  base::Result<TurnResult> RunTurnImpl(const base::Context& ctx, std::optional<llm::Message> message,
                                       bool human, const std::vector<ResumeInput>* resume);
  // The steps of RunTurnImpl. StartTurn takes the running flag (failing when a turn runs) and
  // EndTurn lets it go; the steps between run on the turn's task while it holds the flag, and
  // take mu_ only for their own reads and writes, never across a model call or a tool run.
  struct TurnStart {
    base::Context ctx;  // the caller's context, cancelled by Interrupt and at the end of the turn
    base::CancelFunc cancel;
    int steps = 0;  // steps a paused turn had taken
  };
  base::Result<TurnStart> StartTurn(const base::Context& caller_ctx, bool new_message, bool human)
      VYX_EXCLUDES(mu_);
  // Cancels the turn's context, lets the running flag go and emits "done".
  void EndTurn(const base::CancelFunc& cancel) VYX_EXCLUDES(mu_);
  // The stream's callbacks: content goes to *delivered and to the content hook.
  llm::StreamCallbacks TurnCallbacks(std::string* delivered);
  // Steering texts, then queued notices, as user messages.
  void AppendSteerAndNotices();
  // A failed model call: Ok when the call may be repeated (rejected images were dropped), else the
  // turn's error, after keeping the text delivered before a cancellation and taking back a user
  // message nothing answered.
  // What tells the turn's own user message at the end of the history without keeping a second
  // copy of it (a large input would otherwise be held twice for the whole turn).
  struct UserMark {
    size_t size = 0;
    size_t hash = 0;
    size_t parts = 0;
  };
  static UserMark MarkOf(const llm::Message& message);
  base::Status CallFailed(const base::Context& ctx, const base::Error& err, const std::string& delivered,
                          const std::optional<UserMark>& mark);
  // Records the reply and runs its tool calls; the turn's result when it ends here (a final answer
  // or waiting calls), nullopt for another step.
  std::optional<TurnResult> AfterReply(const base::Context& ctx, llm::Message answer, int steps);
  base::Result<std::string> RunMessage(const base::Context& ctx, bool human, llm::Message message);
  base::Status ApplyResume(const base::Context& ctx, const std::vector<ResumeInput>& inputs);

  // Tool-call dispatch.
  std::vector<PauseCall> DispatchBatch(const base::Context& ctx, const std::vector<llm::ToolCall>& calls);
  std::optional<PauseCall> DispatchCall(const base::Context& ctx, const llm::ToolCall& call);
  void TrackRepeat(const llm::ToolCall& call);
  void AppendToolResult(const llm::ToolCall& call, const tools::Result& result);
  void RollbackOrphanUser(const UserMark& mark);
  void SetSystemLocked(const std::string& text) VYX_REQUIRES(mu_);
  // Called by every change of history_ other than an append: gives it a new generation.
  void HistoryRewritten() VYX_REQUIRES(mu_);
  // The request's messages (llm::MessagesWriter), written under the lock straight from the history
  // rather than from a copy of it: the history without empty user and assistant messages, its tool
  // results in call order (CanonicalizeToolResults).
  int64_t WriteRequestMessages(std::string& out, size_t room) const;

  // Context pressure and delegation nudges (compaction).
  // REQUIRES: the caller holds the running flag.
  base::Result<std::string> CompactLocked(const base::Context& ctx);
  void MaybeAutoCompact(const base::Context& ctx);
  void NotePressure(int64_t estimate, int64_t threshold);
  // The root agent with the subagent tool offered: the only one that gets delegation nudges.
  bool NudgesApply() const;
  void NoteFanout(const std::vector<llm::ToolCall>& calls);
  void TrackDelegateNudge(const llm::ToolCall& call);

  // Set before the first turn (Agent::New and the wiring setters), then only read, from any task.
  struct Wiring {
    std::string id;
    std::string label{kMainLabel};
    std::shared_ptr<tools::TodoState> todos;
    std::shared_ptr<tools::FsPolicy> fs;
    std::shared_ptr<tools::JobManager> jobs;
    std::shared_ptr<GoalState> goals;
    std::weak_ptr<Manager> manager;
    std::function<bool()> plan_guard;
    TextFunc on_idle_notice;
    TextFunc on_steer_taken;
    std::function<void()> on_step_done;
    bool root = false;
  };
  Wiring wiring_;
  const std::shared_ptr<tools::Registry> registry_;
  OnEvent on_event_;
  OnToolEvent on_tool_event_;
  TextFunc on_content_;
  TextFunc on_reason_;
  llm::ToolArgsHook on_tool_args_;

  mutable base::Mutex client_mu_;
  std::shared_ptr<llm::Client> client_ VYX_GUARDED_BY(client_mu_);

  mutable base::Mutex host_mu_;
  std::shared_ptr<tools::Host> host_ VYX_GUARDED_BY(host_mu_);

  std::atomic<bool> ralph_active_{false};

  mutable base::Mutex mu_;
  std::string system_ VYX_GUARDED_BY(mu_);
  std::vector<llm::Message> history_ VYX_GUARDED_BY(mu_);
  uint64_t history_generation_ VYX_GUARDED_BY(mu_) = 0;
  int max_steps_ VYX_GUARDED_BY(mu_) = 100;
  bool human_turn_ VYX_GUARDED_BY(mu_) = true;
  bool running_ VYX_GUARDED_BY(mu_) = false;
  base::CancelFunc turn_cancel_ VYX_GUARDED_BY(mu_);
  std::vector<std::string> notices_ VYX_GUARDED_BY(mu_);
  bool plan_mode_ VYX_GUARDED_BY(mu_) = false;
  bool approve_each_ VYX_GUARDED_BY(mu_) = false;
  std::set<std::string> plan_extra_ VYX_GUARDED_BY(mu_);
  int64_t tool_calls_ VYX_GUARDED_BY(mu_) = 0;
  std::chrono::nanoseconds tool_time_ VYX_GUARDED_BY(mu_){0};
  int paused_steps_ VYX_GUARDED_BY(mu_) = 0;
  int max_parallel_ VYX_GUARDED_BY(mu_) = 8;
  std::vector<std::string> steer_ VYX_GUARDED_BY(mu_);
  std::vector<std::string> pending_ VYX_GUARDED_BY(mu_);
  bool claimed_ VYX_GUARDED_BY(mu_) = false;
  int compact_threshold_ VYX_GUARDED_BY(mu_) = 0;

  // Touched only by the task that runs the turn (the running flag keeps it single).
  struct TurnState {
    bool bg_reminded = false;
    std::string repeat_key;
    int repeat_count = 0;
    // Delegation nudges (compaction).
    int inline_calls = 0;
    int deleg_remind_stage = 0;
    bool fanout_reminded = false;
    bool pressure_reminded = false;
  };
  TurnState turn_;
};

// The next "call_gen_%d" id from the process-wide counter.
std::string NextGeneratedCallID();

}  // namespace vyx::agent
