/*
 * Runs background work on detached threads and lets callers read, stop and list it, then offers
 * these operations as tools. Text flows from the work through Emit into the job's buffer, where
 * Output takes it out for a reader. When the work returns, Settle records the outcome and wakes
 * the waiting readers. The manager's lock guards the job map and the counter, while each job's own
 * lock guards its changing state.
 */
#include "vyx-harness/tools/jobs.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"

namespace vyx::tools {

namespace {
constexpr std::string_view kRunning = "running";
constexpr std::string_view kStopping = "stopping";
constexpr std::string_view kDone = "done";
constexpr std::string_view kKilled = "killed";
}  // namespace

struct JobManager::Job {
  // StartStream sets these fields before the thread starts and nothing changes them later, so List
  // and Output read them without needing the job's lock for them.
  std::string id;
  std::string kind;
  std::string descr;
  std::chrono::system_clock::time_point start;
  base::CancelFunc cancel;

  base::Mutex mu;
  base::CondVar cond;  // over mu: output stored, settled, kill, reader's deadline or cancel
  // Output not yet returned to a reader; bytes are released as they are read, so the cap below
  // bounds only what is still unread.
  std::string buf VYX_GUARDED_BY(mu);
  bool truncated VYX_GUARDED_BY(mu) = false;  // the truncation line stands in buf
  std::string status VYX_GUARDED_BY(mu){kRunning};
  // Set by Settle from a failing outcome. A killed job may hold one too, but Output then leaves it
  // out.
  std::optional<base::Error> err VYX_GUARDED_BY(mu);
  std::string result VYX_GUARDED_BY(mu);  // final text of a non-stream job
  bool ever_read VYX_GUARDED_BY(mu) = false;
  // Set by Kill and not cleared again. It makes Settle end the job as killed even if the work
  // returns success.
  bool kill_requested VYX_GUARDED_BY(mu) = false;

  // A stopping job is not settled: waiting readers stay blocked and ActiveCount still counts it
  // until Settle has run.
  bool Settled() const VYX_REQUIRES(mu) { return status == kDone || status == kKilled; }
};

std::string JobManager::StartStream(std::string kind, std::string description, JobWork work) {
  auto job = std::make_shared<Job>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  job->kind = std::move(kind);
  job->descr = std::move(description);
  job->start = std::chrono::system_clock::now();
  job->cancel = cancel;
  std::string id;
  {
    // The job is in the map before its thread starts, so even work that ends at once can be found
    // by its id. List cuts the number back out of the id, so the "job_" form must stay in step
    // with it.
    base::MutexLock lock(mu_);
    ++seq_;
    id = fmt::format("job_{}", seq_);
    job->id = id;
    jobs_[id] = job;
  }
  // The task holds the job (not the manager), so it may outlive both the turn and the manager.
  std::thread([job, ctx = ctx, work = std::move(work)]() mutable {
    // The emit function shares ownership of the job, so a copy that the work hands to another task
    // stays usable after the work returned.
    EmitFunc emit = [job](std::string_view text) { Emit(job, text); };
    base::Status outcome = base::Ok();
    // An exception that left the thread function would terminate the process. Caught here, it
    // becomes a failing outcome and Settle still runs, without which a waiting reader would not
    // see the job end.
    try {
      outcome = work(ctx, emit);
    } catch (const std::exception& e) {
      outcome = base::Err(base::Error(fmt::format("job work crashed: {}", e.what())));
    } catch (...) {
      outcome = base::Err(base::Error("job work crashed"));
    }
    Settle(job, std::move(outcome));
  }).detach();
  return id;
}

void JobManager::Emit(const std::shared_ptr<Job>& job, std::string_view text) {
  base::MutexLock lock(job->mu);
  if (job->buf.size() >= kBufferCap) {
    // Output is being lost: say so once, also when the buffer filled up exactly.
    if (!job->truncated && !text.empty()) {
      job->buf.append(kTruncatedLine);
      job->truncated = true;
      job->cond.NotifyAll();
    }
    return;
  }
  // The size is below the cap here, so the subtraction cannot wrap around, even though a kill or
  // truncation line may push the buffer past the cap.
  size_t room = kBufferCap - job->buf.size();
  if (text.size() <= room) {
    job->buf.append(text);
  } else {
    // With 10 bytes of room and a text of 25, the first 10 are stored and 15 are lost. The cut
    // counts bytes, so it may split a multi-byte character.
    job->buf.append(text.substr(0, room));
    job->buf.append(kTruncatedLine);
    job->truncated = true;
  }
  // A waiting reader wakes, finds the job unsettled and waits on: new output alone does not end a
  // wait.
  job->cond.NotifyAll();
}

void JobManager::Settle(const std::shared_ptr<Job>& job, base::Status outcome) {
  {
    base::MutexLock lock(job->mu);
    if (!outcome) job->err = outcome.error();
    if (job->kill_requested) {
      // Whatever the stopped work reports, it was stopped on request.
      job->status = kKilled;
    } else if (job->status == kRunning) {
      // The message is searched, not compared, so a wrapped one such as "read: context canceled"
      // also counts as killed, even if Kill was not called.
      bool canceled = job->err && job->err->Message().find("context canceled") != std::string::npos;
      job->status = canceled ? kKilled : kDone;
    }
    job->cond.NotifyAll();
  }
  // The context ends with the job on success too, which tells helpers still waiting on it to stop.
  job->cancel();
}

// Returns shared ownership, so the job stays alive once the manager's lock is released; null means
// an unknown id.
std::shared_ptr<JobManager::Job> JobManager::Find(const std::string& id) const {
  base::MutexLock lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

// Succeeds for a known job in whatever state. Only a running one changes and gets the notice, so a
// second kill cannot write it again.
base::Status JobManager::Kill(const std::string& id, const std::string& reason) {
  std::shared_ptr<Job> job = Find(id);
  if (!job) return base::Errf("unknown job {}", base::Quote(id));
  // Held across the test and the change of status, so Settle cannot slip in between and have its
  // final status overwritten with "stopping".
  base::MutexLock lock(job->mu);
  job->cancel();
  if (job->status == kRunning) {
    job->status = kStopping;
    job->kill_requested = true;
    if (!reason.empty()) {
      // Written past the cap if need be: the reader must learn why the job ended.
      if (!job->buf.empty()) job->buf.push_back('\n');
      job->buf.append("[killed: ").append(reason).append("]\n");
    }
    job->cond.NotifyAll();
  }
  return base::Ok();
}

void JobManager::KillAll(const std::string& reason) {
  // Kill takes the manager's lock through Find, so the ids are gathered first and the kills follow
  // after the lock is released.
  std::vector<std::string> ids;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, job] : jobs_) {
      base::MutexLock job_lock(job->mu);
      if (job->status == kRunning) ids.push_back(id);
    }
  }
  // A job that ended since the list was taken has nothing left to kill.
  for (const auto& id : ids) (void)Kill(id, reason);
}

base::Result<std::string> JobManager::Output(const base::Context& ctx, const std::string& id, bool wait,
                                             std::chrono::milliseconds wait_time) {
  std::shared_ptr<Job> job = Find(id);
  if (!job) return base::Errf("unknown job {}; use job_list to see your jobs", base::Quote(id));
  auto deadline = std::chrono::steady_clock::now() + wait_time;

  // Wakes this reader when ctx ends. Registered before the job's lock is taken (the callback takes
  // it) and destroyed after it is released.
  base::Context::Registration wake;
  if (wait) {
    wake = ctx.OnDone([job] {
      // Taking the lock closes the gap between the reader's check of ctx and its wait; a
      // notification sent in that gap would be lost.
      base::MutexLock lock(job->mu);
      job->cond.NotifyAll();
    });
  }
  base::MutexLock lock(job->mu);
  if (wait) {
    // Settled is tested before ctx, so a job that has ended is still read when ctx has ended as
    // well. A return with ctx's error leaves the buffer untouched for the next read.
    while (!job->Settled()) {
      if (auto e = ctx.Err()) return base::Err(*e);
      if (wait_time.count() > 0) {
        // Running out of time is no error: the read goes on with what is there and reports the
        // current status.
        if (std::chrono::steady_clock::now() >= deadline) break;
        job->cond.WaitUntil(job->mu, deadline);
      } else {
        job->cond.Wait(job->mu);
      }
    }
  }

  std::string body;
  if (job->kind == "stream") {
    // The swap empties the buffer, which frees the whole cap again. Two readers of one job
    // therefore share its output between them; neither gets a copy of the other's part.
    body.swap(job->buf);
    job->truncated = false;
  } else if (job->Settled()) {
    body = job->result;
  }
  job->ever_read = true;
  // Trailing newlines are still in place here, so "two\n" is followed by an empty line and then
  // the error.
  if (job->err && job->status != kKilled) body += fmt::format("\n[error: {}]", job->err->Message());
  while (!body.empty() && body.back() == '\n') body.pop_back();
  body += fmt::format("\n[status: {}]", job->status);
  return body;
}

std::string JobManager::List() const {
  struct Line {
    std::chrono::system_clock::time_point start;
    uint64_t order;
    std::string text;
  };
  std::vector<Line> lines;
  {
    base::MutexLock lock(mu_);
    if (jobs_.empty()) return "no background jobs";
    for (const auto& [id, job] : jobs_) {
      std::string status;
      {
        base::MutexLock job_lock(job->mu);
        status = job->status;
      }
      // The map sorts ids as text, job_10 before job_2, so the number after the four characters of
      // "job_" decides between equal start times.
      uint64_t order = std::stoull(id.substr(4));
      lines.push_back({job->start, order,
                       fmt::format("{}  {:<7} {:<8} {}", id, job->kind, status,
                                   job->descr.empty() ? "-" : job->descr)});
    }
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.start != b.start ? a.start < b.start : a.order < b.order;
  });
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i].text;
  }
  return out;
}

int JobManager::ActiveCount() const {
  base::MutexLock lock(mu_);
  int n = 0;
  for (const auto& [id, job] : jobs_) {
    base::MutexLock job_lock(job->mu);
    if (!job->Settled()) ++n;
  }
  return n;
}

bool JobManager::NeedsAttention() const {
  base::MutexLock lock(mu_);
  for (const auto& [id, job] : jobs_) {
    base::MutexLock job_lock(job->mu);
    // Killed jobs are passed over even when they hold unread output.
    if (job->status != kDone) continue;
    if (!job->buf.empty()) return true;
    if (job->kind != "stream" && !job->ever_read) return true;
  }
  return false;
}

namespace {

struct JobOutputArgs {
  std::string job_id;
  bool wait = false;
  int64_t timeout_ms = 0;
};
base::Status FromJson(const base::Json& j, JobOutputArgs* a) {
  VYX_RETURN_IF_ERROR(ReadField(j, "job_id", &a->job_id));
  VYX_RETURN_IF_ERROR(ReadField(j, "wait", &a->wait));
  VYX_RETURN_IF_ERROR(ReadField(j, "timeout_ms", &a->timeout_ms));
  return base::Ok();
}

struct JobKillArgs {
  std::string job_id;
  std::string reason;
};
base::Status FromJson(const base::Json& j, JobKillArgs* a) {
  VYX_RETURN_IF_ERROR(ReadField(j, "job_id", &a->job_id));
  VYX_RETURN_IF_ERROR(ReadField(j, "reason", &a->reason));
  return base::Ok();
}

}  // namespace

// Each handler shares ownership of the manager, which therefore lives at least as long as the
// handlers do.
base::Status RegisterJobTools(Registry& registry, std::shared_ptr<JobManager> jobs) {
  VYX_RETURN_IF_ERROR(registry.Register(
      "job_output", [jobs](const base::Context& ctx, std::string_view arguments) -> base::Result<Result> {
        JobOutputArgs args;
        VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
        constexpr int64_t kDefaultMs = 30'000, kMaxMs = 600'000;
        // Zero or less becomes 30000 and 900000 becomes 600000. Output takes a non-positive time
        // as no deadline, so this also keeps a tool call from waiting without limit.
        int64_t ms = args.timeout_ms <= 0 ? kDefaultMs : std::min(args.timeout_ms, kMaxMs);
        VYX_ASSIGN_OR_RETURN(std::string text,
                             jobs->Output(ctx, args.job_id, args.wait, std::chrono::milliseconds(ms)));
        return TextResult(std::move(text));
      }));
  VYX_RETURN_IF_ERROR(registry.Register(
      "job_kill", [jobs](const base::Context&, std::string_view arguments) -> base::Result<Result> {
        JobKillArgs args;
        VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
        VYX_RETURN_IF_ERROR(jobs->Kill(args.job_id, args.reason));
        return TextResult(fmt::format("kill request accepted for {}; it settles as killed once it actually stops",
                                      args.job_id));
      }));
  VYX_RETURN_IF_ERROR(registry.Register(
      "job_list", [jobs](const base::Context&, std::string_view) -> base::Result<Result> {
        return TextResult(jobs->List());
      }));
  return base::Ok();
}

}  // namespace vyx::tools
