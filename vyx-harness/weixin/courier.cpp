/*
 * Queues messages and sends them from a few threads, retrying what fails. Deliver and Notify put a
 * Job in jobs_; Work takes the earliest one due, sends it with mu_ released, lets Sent or Failed
 * settle its fate, reports the outcome to Observe and queues the job again if Failed gave it back.
 * Observe keeps the pause that all jobs share. After the context ends, the threads wait for the
 * deadline that Wait sets, and then give promised jobs a last try.
 */
#include "vyx-harness/weixin/courier.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vyx-harness/term/clip.h"
#include "vyx-harness/weixin/routing.h"

namespace vyx::weixin {
namespace {

constexpr int kReplyRunes = 50;

// A reply: its fallback tells the sender when it cannot go.
bool IsReply(const Outgoing& out) { return out.fallback && !out.fallback->empty(); }

// From the default 1 s the waits run 2, 4, 8, 16, 32 and then 60 s, where the cap holds.
std::chrono::milliseconds Doubled(std::chrono::milliseconds pause) { return std::min(pause * 2, kRetryCap); }

}  // namespace

// Retries reuse the Outgoing and so its client id. A different text needs a new one from here, or
// the service could take it for a repeat.
Outgoing Message(const std::string& to, const std::string& token, std::string_view text,
                 std::optional<std::string> fallback) {
  return Outgoing{to, token, GenerateClientID(), std::string(text), {}, std::move(fallback)};
}

void LogReplied(std::string_view answer) {
  std::string excerpt = term::ClipRunes(answer, kReplyRunes);
  // The clipped text ends in an ellipsis already, and the format below adds one to every line.
  if (excerpt != answer) excerpt.resize(excerpt.size() - term::kEllipsis.size());
  Log(fmt::format("✉️  已回复: {}…\n", excerpt));
}

Courier::Courier(base::Context ctx, std::shared_ptr<Client> bot, std::shared_ptr<Ledger> ledger)
    : ctx_(std::move(ctx)), bot_(std::move(bot)), ledger_(std::move(ledger)) {
  // Tasks asleep on cv_ do not notice the context's end by themselves. Taking the lock keeps the
  // wake-up from falling between a task's IsDone check and its wait.
  wake_on_stop_ = ctx_.OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  for (int i = 0; i < kCourierTasks; ++i) tasks_.emplace_back([this] { Work(); });
}

// The tasks leave their loop only when the context has ended, so destroying the courier earlier
// blocks here.
Courier::~Courier() { Wait(); }

void Courier::Deliver(uint64_t promise, Outgoing out, std::optional<base::Error> failure,
                      Clock::time_point began) {
  // Due at once; a failure passed in sets the first pause below.
  Job job{promise, std::move(out), 0, 0, CurrentTuning().send_retry, Clock::now(), 0};
  if (failure) {
    // The caller's failed try is handled like one of the courier's own: it counts towards
    // kReplyTries, leaving a reply three more.
    Observe(base::Err(*failure), began);
    auto again = Failed(std::move(job), *failure);
    if (!again) return;
    job = std::move(*again);
  }
  Queue(std::move(job));
}

void Courier::Notify(Outgoing out, int tries) {
  // Promise 0 marks a notice, which never touches the ledger.
  Queue(Job{0, std::move(out), 0, tries, CurrentTuning().send_retry, Clock::now(), 0});
}

void Courier::Queue(Job job) {
  base::MutexLock lock(mu_);
  job.order = next_order_++;
  jobs_.push_back(std::move(job));
  // Tasks wait for different things (a due time, a probe's end, the stop), so all must look again.
  cv_.NotifyAll();
}

void Courier::Observe(const base::Status& st, Clock::time_point began) {
  base::MutexLock lock(mu_);
  if (st) {
    failing_ = false;
    gap_ = std::chrono::milliseconds(0);
  } else if (MayBeTransient(st.error()) && !ctx_.IsDone()) {
    // A try begun while a pause held tells nothing the pause did not already say.
    if (failing_ && began < resume_) {
      cv_.NotifyAll();
      return;
    }
    failing_ = true;
    // With a 1 s send_retry, four tries failing together set one pause of 1 s, as the later three
    // began before resume_. A probe begun after that pause and failing makes it 2 s.
    gap_ = gap_.count() == 0 ? CurrentTuning().send_retry : Doubled(gap_);
    resume_ = Clock::now() + gap_;
  }
  cv_.NotifyAll();
}

std::optional<Courier::Job> Courier::NextLocked(Clock::time_point now, std::optional<Clock::time_point>* wake) {
  wake->reset();
  // With a probe out, wake stays empty: the caller sleeps until the probe's end notifies it.
  if (jobs_.empty() || (failing_ && probing_)) return std::nullopt;
  auto first = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  // The shared pause can only delay a job, never bring it forward.
  Clock::time_point start = failing_ ? std::max(first->due, resume_) : first->due;
  if (start > now) {
    *wake = start;
    return std::nullopt;
  }
  Job job = std::move(*first);
  jobs_.erase(first);
  return job;
}

void Courier::Work() {
  base::MutexLock lock(mu_);
  while (!ctx_.IsDone()) {
    std::optional<Clock::time_point> wake;
    std::optional<Job> job = NextLocked(Clock::now(), &wake);
    if (!job) {
      if (wake) {
        (void)cv_.WaitUntil(mu_, *wake);
      } else {
        cv_.Wait(mu_);
      }
      continue;
    }
    // While tries fail, this one finds out whether they go again; the others wait for it.
    const bool probe = failing_;
    // Remembered in a local because failing_ may change during the send; only the task that set
    // probing_ may clear it.
    if (probe) probing_ = true;
    // Sending can take long, and Observe takes mu_ itself.
    lock.Unlock();
    const Clock::time_point began = Clock::now();
    base::Status st = bot_->SendMessage(ctx_, job->out.to, job->out.context_token, job->out.text, job->out.client_id);
    std::optional<Job> again;
    if (st) {
      Sent(*job);
    } else {
      again = Failed(std::move(*job), st.error());
    }
    Observe(st, began);
    lock.Lock();
    if (probe) probing_ = false;
    // A send cut short by the stop also comes back here, before the loop tests the context, so the
    // last tries below find it.
    if (again) {
      again->order = next_order_++;
      jobs_.push_back(std::move(*again));
    }
    cv_.NotifyAll();
  }
  // The stop came: what was promised gets its last try once the senders have ended.
  cv_.Wait(mu_, [&]() VYX_REQUIRES(mu_) { return late_.has_value(); });
  const base::Context late = late_->first;
  while (!late.IsDone()) {
    auto promised = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.promise != 0; });
    // A task still finishing a send queues its job and then comes through this loop itself, so an
    // empty search may end this one. Notices are left unsent.
    if (promised == jobs_.end()) break;
    Job job = std::move(*promised);
    jobs_.erase(promised);
    lock.Unlock();
    LastTry(late, std::move(job));
    lock.Lock();
  }
}

void Courier::LastTry(const base::Context& late, Job job) {
  base::Status st = bot_->SendMessage(late, job.out.to, job.out.context_token, job.out.text, job.out.client_id);
  if (!st && IsReply(job.out)) {
    Log(fmt::format("回复发送失败: {}\n", st.error().Message()));
    job.out = Message(job.out.to, job.out.context_token, *job.out.fallback, "");
    // The ledger learns of the swap before the send, so a failure below leaves the notice promised
    // and not the reply.
    ledger_->Amend(job.promise, job.out);
    st = bot_->SendMessage(late, job.out.to, job.out.context_token, job.out.text, job.out.client_id);
  }
  if (st) {
    Sent(job);
    return;
  }
  Log(fmt::format("给 {} 的消息还没送达,下次启动时再发: {}\n", job.out.to, st.error().Message()));
}

void Courier::Sent(const Job& job) {
  if (job.promise == 0) return;
  if (IsReply(job.out)) LogReplied(job.out.text);
  ledger_->Keep(job.promise);
}

std::optional<Courier::Job> Courier::Failed(Job job, const base::Error& err) {
  // Cut short by the stop: its last try comes after the senders have ended.
  if (ctx_.IsDone()) return job;
  ++job.failures;
  const bool transient = MayBeTransient(err);
  const auto now = Clock::now();
  if (job.promise == 0) {
    // The count drops before the test, so one try means no retry, and a refusal ends the notice
    // whatever is left.
    if (!transient || --job.tries_left <= 0) {
      Log(fmt::format("给 {} 的通知没能发出: {}\n", job.out.to, err.Message()));
      return std::nullopt;
    }
  } else if (IsReply(job.out) && (!transient || job.failures >= kReplyTries)) {
    Log(fmt::format("回复发送失败: {}\n", err.Message()));
    Outgoing notice = Message(job.out.to, job.out.context_token, *job.out.fallback, "");
    ledger_->Amend(job.promise, notice);
    // The notice starts afresh and is due now. Its empty fallback makes IsReply false, so it is
    // not replaced again and passing failures no longer run into kReplyTries.
    return Job{job.promise, std::move(notice), 0, 0, CurrentTuning().send_retry, now, 0};
  } else if (!transient) {
    Log(fmt::format("消息被服务拒收,不再重试: {}\n", err.Message()));
    // A refusal is final, so the promise is closed although nothing arrived.
    ledger_->Keep(job.promise);
    return std::nullopt;
  } else if (IsReply(job.out)) {
    Log(fmt::format("回复发送失败(第 {} 次),稍后重试: {}\n", job.failures, err.Message()));
  } else {
    Log(fmt::format("给 {} 的消息还没送达,稍后再试: {}\n", job.out.to, err.Message()));
  }
  // The wait uses the pause before it doubles: with 1 s, a reply's four tries are at least 1, 2
  // and 4 s apart.
  job.due = now + job.pause;
  job.pause = Doubled(job.pause);
  return job;
}

void Courier::Wait() {
  std::vector<std::thread> tasks;
  base::CancelFunc end_late;
  {
    base::MutexLock lock(mu_);
    // Set once, so the destructor's call after an explicit Wait does not extend the deadline.
    if (!late_) late_ = base::WithTimeout(base::Context::Background(), CurrentTuning().farewell);
    end_late = late_->second;
    // Joining happens without the lock, which the tasks need to finish; a second call finds no
    // threads left to join.
    tasks.swap(tasks_);
    cv_.NotifyAll();
  }
  for (auto& t : tasks) t.join();
  end_late();
}

}  // namespace vyx::weixin
