/*
 * Runs a conversation with the model as turns, and holds the accessors and the claim protocol
 * around them. The public entry points build a user message, or none for a resume, and meet in
 * RunTurnImpl, which takes the running flag, loops over model calls and drops the flag on every
 * way out. In each step steering texts and notices enter the history first, then the request is
 * written from that history, then AfterReply or CallFailed decides whether the loop goes on.
 * Shared state sits behind mu_, with separate mutexes for the client and the host; turn_ has no
 * lock because the running flag admits one turn at a time.
 */
#include "vyx-harness/agent/agent.h"

#include <re2/re2.h>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/term/clip.h"

namespace vyx::agent {
namespace {

// CallFailed appends this to the partial reply it stores, so the model reads it as part of its own
// earlier message; the leading blank line separates it from the cut text.
constexpr std::string_view kInterruptedNote =
    "\n\n[interrupted: this reply was cut off mid-stream by a cancellation; the text above was "
    "already shown to the user — do not repeat it verbatim, continue from where it stopped]";
constexpr std::string_view kTruncatedWithText =
    "your previous reply was truncated by the output token limit mid-sentence. Produce a concise, "
    "complete final answer now";
constexpr std::string_view kTruncatedWithoutText =
    "your previous reply was truncated by the output token limit before any tool call or final "
    "answer was produced. Re-issue the intended tool call now, with much shorter reasoning";
constexpr std::string_view kUnreadJobs =
    "some background jobs finished but their output was never read; collect any still-relevant "
    "results with job_output now, or ignore them if they no longer matter";

// Built once on first use and never deleted, so it stays valid while other statics are destroyed
// at exit. Besides the plain words it matches errors that list text as the accepted content type:
// "content.0.type must be one of ['text']" fits the last alternative, with at most 40 characters
// allowed between "type" and the bracket.
const RE2& ImageRejection() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2(
        R"re((?i)image|multimodal|vision|多模态|图片|content(?:\.\d+)*\.type.{0,40}\[\s*['"]?text['"]?\s*\])re",
        options);
  }();
  return *re;
}

// The context is asked too, because a call cut off by cancellation may surface as some other kind
// of error, such as a broken connection.
bool IsCancellation(const base::Error& err, const base::Context& ctx) {
  return err.Is(base::ErrorKind::kCanceled) || err.Is(base::ErrorKind::kDeadlineExceeded) ||
         ctx.IsDone();
}

std::string TrimRightBlank(const std::string& text) {
  size_t end = text.find_last_not_of(" \n\t");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

std::shared_ptr<Agent> Agent::New(std::string id, std::shared_ptr<llm::Client> client,
                                  std::shared_ptr<tools::Registry> registry) {
  // The constructor is private, so std::make_shared cannot call it.
  return std::shared_ptr<Agent>(new Agent(std::move(id), std::move(client), std::move(registry)));
}

Agent::Agent(std::string agent_id, std::shared_ptr<llm::Client> client,
             std::shared_ptr<tools::Registry> registry)
    : registry_(std::move(registry)), client_(std::move(client)) {
  wiring_.id = std::move(agent_id);
  wiring_.jobs = std::make_shared<tools::JobManager>();
  llm::Message system;
  system.role = "system";
  // No other task can reach the object yet, but HistoryRewritten requires mu_ to be held.
  base::MutexLock lock(mu_);
  // The history starts with the system message, a position ReplaceHistory also demands of its
  // input.
  history_.push_back(std::move(system));
  HistoryRewritten();
}

Agent::~Agent() = default;

std::shared_ptr<llm::Client> Agent::Client() const {
  base::MutexLock lock(client_mu_);
  // Hands out a shared reference, so a caller in the middle of a call keeps its client alive when
  // SetClient swaps in another.
  return client_;
}

void Agent::SetClient(std::shared_ptr<llm::Client> client) {
  base::MutexLock lock(client_mu_);
  client_ = std::move(client);
}

std::string Agent::Model() const {
  auto c = Client();
  return c ? c->Model() : std::string();
}

std::string Agent::ModelRef() const {
  auto c = Client();
  return c ? c->ModelRef() : std::string();
}

void Agent::SetReasoningEffort(const std::string& effort) {
  if (auto c = Client()) c->SetReasoningEffort(effort);
}

int Agent::MaxSteps() const {
  base::MutexLock lock(mu_);
  return max_steps_;
}

void Agent::SetMaxSteps(int n) {
  // A limit of zero or less would end the turn loop before its first model call.
  if (n <= 0) return;
  base::MutexLock lock(mu_);
  max_steps_ = n;
}

int Agent::MaxParallelTools() const {
  base::MutexLock lock(mu_);
  // Zero or a negative value stored by SetMaxParallelTools means the default of 8.
  return max_parallel_ > 0 ? max_parallel_ : 8;
}

void Agent::SetMaxParallelTools(int n) {
  base::MutexLock lock(mu_);
  max_parallel_ = n;
}

bool Agent::InPlanMode() const {
  base::MutexLock lock(mu_);
  return plan_mode_;
}

bool Agent::InPlan() const { return wiring_.plan_guard ? wiring_.plan_guard() : InPlanMode(); }

bool Agent::ClaimRalph() {
  bool expected = false;
  // Test and set are one atomic step, so of two tasks claiming at once just one gets true; that
  // one has to call ReleaseRalph.
  return ralph_active_.compare_exchange_strong(expected, true);
}

void Agent::SetPlanMode(bool on) {
  {
    base::MutexLock lock(mu_);
    plan_mode_ = on;
  }
  // Sent after the lock is released, so a listener can call InPlanMode, which takes mu_ itself.
  Emit("plan", on ? "true" : "false");
}

bool Agent::ApproveEach() const {
  base::MutexLock lock(mu_);
  return approve_each_;
}

void Agent::SetApproveMode(bool on) {
  base::MutexLock lock(mu_);
  approve_each_ = on;
}

void Agent::SetPlanExtra(std::set<std::string> names) {
  base::MutexLock lock(mu_);
  plan_extra_ = std::move(names);
}

llm::StatsSnapshot Agent::LLMStats() const {
  auto c = Client();
  return c ? c->Stats() : llm::StatsSnapshot{};
}

std::pair<int64_t, std::chrono::nanoseconds> Agent::ToolStats() const {
  base::MutexLock lock(mu_);
  return {tool_calls_, tool_time_};
}

bool Agent::IsRunning() const {
  base::MutexLock lock(mu_);
  // A claimed agent counts as running, which covers the gap between QueueOrClaim and the StartTurn
  // that follows.
  return running_ || claimed_;
}

bool Agent::CurrentHuman() const {
  base::MutexLock lock(mu_);
  return human_turn_;
}

std::string Agent::SystemText() const {
  base::MutexLock lock(mu_);
  return system_;
}

int Agent::CompactThreshold() const {
  base::MutexLock lock(mu_);
  return compact_threshold_;
}

void Agent::SetCompactThreshold(int n) {
  base::MutexLock lock(mu_);
  compact_threshold_ = n;
}

void Agent::SetHost(std::shared_ptr<tools::Host> host) {
  base::MutexLock lock(host_mu_);
  host_ = std::move(host);
}

std::shared_ptr<tools::Host> Agent::Host() const {
  base::MutexLock lock(host_mu_);
  return host_;
}

void Agent::Interrupt() {
  base::CancelFunc cancel;
  {
    base::MutexLock lock(mu_);
    // Copied under the lock and called outside it. If the turn ends in between, the copy cancels a
    // context that EndTurn cancels anyway; between turns it is null and nothing happens.
    cancel = turn_cancel_;
  }
  if (cancel) cancel();
}

// ---- Entry points ----

std::vector<llm::Part> ImageParts(const std::string& text, const std::vector<tools::Image>& images) {
  std::vector<llm::Part> parts;
  if (!text.empty()) parts.push_back(llm::TextPart(text));  // providers refuse a text part without text
  for (const auto& image : images) {
    // Mime "image/png" with data "QUJD" gives "data:image/png;base64,QUJD".
    parts.push_back(llm::ImagePart("data:" + image.mime + ";base64," + image.b64));
  }
  return parts;
}

base::Result<std::string> Agent::RunMessage(const base::Context& ctx, bool human, llm::Message message) {
  VYX_ASSIGN_OR_RETURN(TurnResult result, RunTurnImpl(ctx, std::move(message), human, nullptr));
  if (result.paused) return base::Err(PausedError(std::move(*result.paused)));
  return std::move(result.text);
}

base::Result<std::string> Agent::RunAs(const base::Context& ctx, const std::string& text, bool human) {
  llm::Message message;
  message.role = "user";
  message.content = text;
  return RunMessage(ctx, human, std::move(message));
}

base::Result<std::string> Agent::Run(const base::Context& ctx, const std::string& text) {
  // Keeps the human flag of the previous turn, which is true on a new agent.
  return RunAs(ctx, text, CurrentHuman());
}

base::Result<std::string> Agent::RunWithImages(const base::Context& ctx, const std::string& text,
                                               const std::vector<tools::Image>& images) {
  if (images.empty()) return Run(ctx, text);
  llm::Message message;
  message.role = "user";
  message.content_parts = ImageParts(text, images);
  return RunMessage(ctx, CurrentHuman(), std::move(message));
}

base::Result<TurnResult> Agent::RunTurn(const base::Context& ctx, std::string text, bool human) {
  llm::Message message;
  message.role = "user";
  message.content = std::move(text);
  return RunTurnImpl(ctx, std::move(message), human, nullptr);
}

base::Result<TurnResult> Agent::RunTurnParts(const base::Context& ctx, std::vector<llm::Part> parts,
                                             bool human) {
  llm::Message message;
  message.role = "user";
  message.content_parts = std::move(parts);
  return RunTurnImpl(ctx, std::move(message), human, nullptr);
}

base::Result<TurnResult> Agent::Resume(const base::Context& ctx, const std::vector<ResumeInput>& inputs) {
  // The false has no effect: without a new message StartTurn leaves the human flag as it was.
  return RunTurnImpl(ctx, std::nullopt, false, &inputs);
}

// ---- Claim protocol ----

std::optional<std::string> Agent::QueueOrClaim(const std::string& text) {
  base::MutexLock lock(mu_);
  if (running_ || claimed_) {
    pending_.push_back(text);
    return std::nullopt;
  }
  // Set in the same locked section as the check, so a second caller queues its text instead of
  // starting a rival turn. The caller that gets a text back must run it, since StartTurn is what
  // turns the claim into a running turn.
  claimed_ = true;
  if (pending_.empty()) return text;
  // Texts left over from earlier go first: with "a" and "b" pending and "c" arriving, the result
  // is "a\n\nb\n\nc".
  pending_.push_back(text);
  std::string joined = base::Join(pending_, "\n\n");
  pending_.clear();
  return joined;
}

std::optional<std::string> Agent::DrainPending() {
  base::MutexLock lock(mu_);
  if (pending_.empty()) return std::nullopt;
  std::string joined = base::Join(pending_, "\n\n");
  pending_.clear();
  // Claimed before the lock is released, so a message arriving before the next turn starts is
  // queued behind this text.
  claimed_ = true;
  return joined;
}

// ---- The turn loop ----

base::Result<TurnResult> Agent::RunTurnImpl(const base::Context& caller_ctx,
                                            std::optional<llm::Message> message, bool human,
                                            const std::vector<ResumeInput>* resume) {
  VYX_ASSIGN_OR_RETURN(TurnStart start, StartTurn(caller_ctx, message.has_value(), human));
  const base::Context& ctx = start.ctx;
  int steps = start.steps;
  // Set up only once StartTurn has succeeded; a refused start must not run EndTurn, which would
  // drop the flag of the turn already running.
  base::ScopeExit end_of_turn([&] { EndTurn(start.cancel); });

  std::optional<UserMark> mark;
  if (message) {
    // Compaction comes before the append, so the new message stays out of the summary and remains
    // whole at the end of the history.
    MaybeAutoCompact(ctx);
    // The mark has to be taken before the message is moved away.
    mark = MarkOf(*message);
    Append(std::move(*message));
  }
  if (resume) VYX_RETURN_IF_ERROR(ApplyResume(ctx, *resume));

  std::string delivered;
  const llm::StreamCallbacks callbacks = TurnCallbacks(&delivered);
  // The limit is read anew each round, so SetMaxSteps acts on a running turn. Steps carry over a
  // pause: paused after 7 with a limit of 100, the resumed turn has 93 left.
  while (steps < MaxSteps()) {
    AppendSteerAndNotices();
    // Client and tool definitions are fetched for each step, so a change made during the turn
    // takes effect at the next call.
    auto client = Client();
    // CallFailed must see only the text of the current call; earlier replies are already in the
    // history.
    delivered.clear();
    std::vector<llm::Tool> defs = registry_->Defs();

    auto write = [this](std::string& out, size_t room) { return WriteRequestMessages(out, room); };
    auto reply = client->ChatStream(ctx, write, defs, callbacks);
    // Failed calls count as well, so repeating a step after dropping images uses up the limit too.
    steps++;
    if (!reply) {
      VYX_RETURN_IF_ERROR(CallFailed(ctx, reply.error(), delivered, mark));
      continue;  // the images were dropped: the same step again
    }
    if (std::optional<TurnResult> done = AfterReply(ctx, std::move(*reply), steps)) {
      return std::move(*done);
    }
    if (wiring_.on_step_done) wiring_.on_step_done();
  }
  return base::Errf("reached max tool steps ({}), aborting", MaxSteps());
}

base::Result<Agent::TurnStart> Agent::StartTurn(const base::Context& caller_ctx, bool new_message,
                                                bool human) {
  base::MutexLock lock(mu_);
  // Refuses before anything is changed, so the running turn and a pending claim are untouched.
  if (running_) return base::Errf("agent is already running");
  running_ = true;
  claimed_ = false;
  if (new_message) human_turn_ = human;
  TurnStart start{caller_ctx, nullptr, paused_steps_};
  // Cleared once taken, so that a later turn does not start with the same steps again.
  paused_steps_ = 0;
  auto [turn_ctx, turn_cancel] = base::WithCancel(caller_ctx);
  start.ctx = turn_ctx;
  start.cancel = turn_cancel;
  turn_cancel_ = turn_cancel;
  return start;
}

void Agent::EndTurn(const base::CancelFunc& cancel) {
  // Cancelled while the flag is still held, so work tied to this context is told to stop before
  // another turn can start.
  cancel();
  {
    base::MutexLock lock(mu_);
    running_ = false;
    turn_cancel_ = nullptr;
  }
  Emit("done", "");
}

llm::StreamCallbacks Agent::TurnCallbacks(std::string* delivered) {
  llm::StreamCallbacks callbacks;
  // Text is collected even without a content hook. The pointer is kept by the callback, so the
  // string has to outlive the stream; RunTurnImpl holds it for the whole turn.
  callbacks.on_content = [this, delivered](const std::string& piece) {
    *delivered += piece;
    if (on_content_) on_content_(piece);
  };
  callbacks.on_reasoning = on_reason_;
  callbacks.on_tool_args = on_tool_args_;
  callbacks.on_retry = [this](int retry, const base::Error& err) {
    Emit("notice", fmt::format("{}, retrying (retry {}): {}", llm::RetryCause(err), retry,
                               term::FirstLine(err.Message(), 0)));
  };
  return callbacks;
}

void Agent::AppendSteerAndNotices() {
  for (auto& text : DrainSteer()) {
    // The hook must come before the text is moved into the message below.
    if (wiring_.on_steer_taken) wiring_.on_steer_taken(text);
    llm::Message m;
    m.role = "user";
    m.content = std::move(text);
    Append(std::move(m));
  }
  for (auto& text : DrainNotices()) {
    llm::Message m;
    m.role = "user";
    m.content = "[system notice] " + text;
    Append(std::move(m));
  }
}

base::Status Agent::CallFailed(const base::Context& ctx, const base::Error& err,
                               const std::string& delivered,
                               const std::optional<UserMark>& mark) {
  // Checked before the image case, so a cancelled turn is never repeated.
  if (IsCancellation(err, ctx)) {
    std::string prefix = TrimRightBlank(delivered);
    if (!prefix.empty()) {
      llm::Message m;
      m.role = "assistant";
      m.content = prefix + std::string(kInterruptedNote);
      Append(std::move(m));
    }
    // Comes after the partial reply is stored: a question that got visible text is then no longer
    // the last message. A resumed turn has no mark and takes nothing back.
    if (mark) RollbackOrphanUser(*mark);
    // The turn ends with the cancellation itself, not with the client's wrapping of it.
    if (auto ctx_err = ctx.Err()) return base::Err(*ctx_err);
    return base::Err(err);
  }
  // DegradeImages runs only when the error matches, and returns false once no image is left to
  // replace, so the same rejection cannot repeat the call forever.
  if (RE2::PartialMatch(err.Message(), ImageRejection()) && DegradeImages()) return base::Ok();
  if (mark) RollbackOrphanUser(*mark);
  return base::Err(base::Wrap(err, "llm"));
}

std::optional<TurnResult> Agent::AfterReply(const base::Context& ctx, llm::Message answer,
                                            int steps) {
  // A call without an id gets one generated id before the reply is recorded, so events, the
  // history, pauses and resumes all name it the same way.
  for (auto& call : answer.tool_calls) {
    if (call.id.empty()) call.id = NextGeneratedCallID();
  }
  // Recorded before dispatch, so that the tool results follow the reply that asked for them.
  Append(answer);

  if (!answer.tool_calls.empty()) {
    NoteFanout(answer.tool_calls);
    std::vector<PauseCall> paused = DispatchBatch(ctx, answer.tool_calls);
    if (paused.empty()) return std::nullopt;
    {
      base::MutexLock lock(mu_);
      // Saved for StartTurn, which hands the count to the resumed turn.
      paused_steps_ = steps;
    }
    return TurnResult{"", PausedTurn{std::move(paused), steps}};
  }
  if (answer.finish_reason == "length") {
    // The notice is queued, not appended; the next step's AppendSteerAndNotices puts it after the
    // cut reply.
    EnqueueNotice(std::string(answer.content.empty() ? kTruncatedWithoutText : kTruncatedWithText));
    return std::nullopt;
  }
  if (!turn_.bg_reminded && wiring_.jobs && wiring_.jobs->NeedsAttention()) {
    // Without this flag, jobs left unread would turn each final answer into another step.
    turn_.bg_reminded = true;
    EnqueueNotice(std::string(kUnreadJobs));
    return std::nullopt;
  }
  return TurnResult{answer.content, std::nullopt};
}

}  // namespace vyx::agent
