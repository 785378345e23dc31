// What the channel still has to send once a first try failed, and the notices that nobody waits
// for, sent by a few tasks that every sender shares (kCourierTasks): however many replies cannot
// go, the daemon has no more threads for them and the service no more tries.
//
// A message that answers inbound messages was promised in the ledger; the courier tries it until it
// goes or the service refuses it for good, and then keeps the promise. A reply that fails
// kReplyTries times (or is refused) gives way to its fallback, the notice that tells its sender it
// was lost, which is tried in its turn. Each message waits longer after each failed try (from
// send_retry, doubling, up to kRetryCap), and a failure the service may get over slows every
// message: until a try goes again, one try at a time, with a pause between them that doubles only
// for a try made after the last pause ended (many tries that fail at once are one sign). Any send
// that goes through, the courier's or a sender's first try, ends the pause.
//
// When the daemon stops (its context ends) each promised message still waiting gets one last try
// within one farewell deadline; what does not go stays in the outbox for the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "vyx-harness/weixin/client.h"
#include "vyx-harness/weixin/ledger.h"
#include "vyx-harness/weixin/login.h"

namespace vyx::weixin {

inline constexpr int kCourierTasks = 4;
// A reply is tried this many times in all before its fallback tells the sender.
inline constexpr int kReplyTries = 4;
inline constexpr std::chrono::milliseconds kRetryCap{60000};

// A message to `to` with a fresh client id.
Outgoing Message(const std::string& to, const std::string& token, std::string_view text,
                 std::optional<std::string> fallback = std::nullopt);
// The log line of a reply that went out: its first 50 runes and "…".
void LogReplied(std::string_view answer);

class Courier {
 public:
  Courier(base::Context ctx, std::shared_ptr<Client> bot, std::shared_ptr<Ledger> ledger);
  ~Courier();  // Wait()
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  using Clock = std::chrono::steady_clock;

  // Sends out (promised in the ledger as `promise`) and keeps the promise once it went or was
  // refused for good. failure: how its first try, begun at `began`, already failed, when it did.
  void Deliver(uint64_t promise, Outgoing out, std::optional<base::Error> failure = std::nullopt,
               Clock::time_point began = {});
  // A message whose failure only the log shows, tried up to `tries` times.
  void Notify(Outgoing out, int tries = 1);
  // A send made elsewhere went through: the service is reachable again.
  void Reached() VYX_EXCLUDES(mu_) { Observe(base::Ok(), Clock::now()); }
  // Once the context has ended (and whoever hands messages over has): the last tries, then the end
  // of the tasks.
  void Wait();

 private:
  struct Job {
    uint64_t promise = 0;  // 0: a notice of tries_left tries
    Outgoing out;
    int failures = 0;  // of out
    int tries_left = 0;
    std::chrono::milliseconds pause{0};  // after its next failure
    Clock::time_point due;
    uint64_t order = 0;
  };

  void Queue(Job job) VYX_EXCLUDES(mu_);
  void Work() VYX_EXCLUDES(mu_);
  // The job whose turn it is now, or nullopt and (in wake) when the next one is due.
  std::optional<Job> NextLocked(Clock::time_point now, std::optional<Clock::time_point>* wake) VYX_REQUIRES(mu_);
  // What a try begun at `began` tells of the service: a failure that may pass slows every message.
  void Observe(const base::Status& st, Clock::time_point began) VYX_EXCLUDES(mu_);
  void Sent(const Job& job);
  // After a failed try: the job again (later, or as its fallback), or nullopt when it is done with.
  std::optional<Job> Failed(Job job, const base::Error& err);
  // A promised message's one try after the stop (its fallback's, when it cannot go).
  void LastTry(const base::Context& late, Job job);

  const base::Context ctx_;
  const std::shared_ptr<Client> bot_;
  const std::shared_ptr<Ledger> ledger_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Job> jobs_ VYX_GUARDED_BY(mu_);
  uint64_t next_order_ VYX_GUARDED_BY(mu_) = 0;
  // While tries fail in a way that may pass: no try before resume_, one at a time.
  bool failing_ VYX_GUARDED_BY(mu_) = false;
  bool probing_ VYX_GUARDED_BY(mu_) = false;
  std::chrono::milliseconds gap_ VYX_GUARDED_BY(mu_){0};
  Clock::time_point resume_ VYX_GUARDED_BY(mu_);
  // The deadline of the last tries, set by Wait.
  std::optional<std::pair<base::Context, base::CancelFunc>> late_ VYX_GUARDED_BY(mu_);
  std::vector<std::thread> tasks_ VYX_GUARDED_BY(mu_);
  base::Context::Registration wake_on_stop_;
};

}  // namespace vyx::weixin
