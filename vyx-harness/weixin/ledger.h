// What the channel took from the bot service and what it has done with it, kept in the state file.
//
// The service keeps messages until a poll's cursor passes them, so the saved cursor moves only past
// polls whose every message is finished (answered, or its sender told) or promised an answer in the
// outbox. After a kill the service delivers the others again. Every id the channel knows is saved
// with the cursor, so a message delivered again (after a kill, twice by the service, or after it
// moved the cursor back) is not answered again: the finished ones for a week (kept from a start
// on as if finished then; only a flood of more than Retention::most ids sheds the oldest sooner),
// and every one that the saved cursor has not passed, across restarts too (until the service has
// delivered it again and the cursor has passed that delivery). An id longer than kMaxKeyBytes is
// known by its digest, so that hostile long ids cost no more than short ones.
//
// An answer is promised before it is sent (its text, client id and fallback go into the outbox) and
// kept once sent. A start after a kill sends what the outbox still holds, with the same client id,
// which the service applies once: an answer is neither lost nor doubled. Since the outbox answers
// for its messages, a reply that cannot go for a long time holds the saved cursor back no longer.
//
// Thread-safe: the poll loop takes messages, the senders' tasks and the courier promise and finish.
// The state file is written under the ledger's lock, so no write overtakes a newer one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "vyx-harness/weixin/client.h"
#include "vyx-harness/weixin/login.h"

namespace vyx::weixin {

// How long finished ids are known, and how many at most.
struct Retention {
  std::chrono::seconds age{7 * 24 * 3600};
  size_t most = 100000;
};
inline constexpr size_t kMaxKeyBytes = 64;

// One taken message: the poll that brought it, and its key (MessageKey).
struct Ticket {
  uint64_t poll = 0;  // 0: no poll of this process brought it
  std::string key;
};

// The message's "message_id" as received: a text as it reads (one that would read with a U+FFFD in
// place of half an emoji or a bad byte: "~x" and the hex of its JSON text, so that two such ids
// stay two), an integer as its digits (also beyond 64 bits), a whole number written as a fraction
// as its integer; "" when it has none. raw_id: the JSON text of the value as the service sent it
// ("" when not at hand: the parsed value alone decides).
std::string MessageID(const base::Json& msg, std::string_view raw_id = {});
// What the ledger knows a message by: its id, or for a message without one a key derived from all
// it carries ("~" and hex digits), which it carries again when delivered again.
std::string MessageKey(const base::Json& msg, std::string_view raw_id = {});
// A key as the ledger keeps it: one longer than kMaxKeyBytes as "#" and its digest.
std::string CompactKey(std::string key);

// One element of a poll reply's "msgs".
struct Inbound {
  std::optional<base::Json> msg;  // nullopt: it cannot be read, and fault says why
  std::string key;                // what the ledger knows it by; "" for a message that is no object
  std::string fault;
  // Of one that cannot be read, what can be: its sender and conversation token ("" when not).
  std::string from;
  std::string context_token;
};
struct Page {
  std::string cursor;  // "get_updates_buf", "" when it has none that can be read
  std::vector<Inbound> msgs;
  bool whole = true;  // false: the page broke off (or was too long), and what came after is lost
};
// The poll reply taken apart message by message: one that cannot be read (nested too deep, a raw
// control byte, a text cut for its size) is told as such, and the others are read; each id is read
// from the reply's text as it came.
Page ReadPage(const Client::Updates& updates);

class Ledger {
 public:
  explicit Ledger(State state, Retention retention = {});
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // The cursor the next poll sends: the last one the service gave, saved or not.
  std::string Cursor() const;
  // A new login: its token and base URL, the cursor emptied. Messages in flight still finish, but
  // hold no cursor back, and the ids held against the old cursor count as passed.
  void Relogin(const Endpoint& endpoint);

  // A poll's reply comes in: Open with its next cursor, Take each message in order, Close.
  uint64_t Open(const std::string& next_cursor);
  // nullopt: a message with this key is finished, promised or in flight already.
  std::optional<Ticket> Take(uint64_t poll, const std::string& key);
  void Close(uint64_t poll);

  // Done with the messages without a message of their own (refused, unusable, a question's answer,
  // a stop told).
  void Finish(const std::vector<Ticket>& tickets);
  // A message that settles the taken ones, saved in the outbox before it is sent; its number.
  uint64_t Promise(const std::vector<Ticket>& tickets, Outgoing out);
  // The promised messages are settled by another message instead (a lost reply's notice).
  void Amend(uint64_t promise, Outgoing out);
  // Sent, or refused by the service for good: its messages are finished.
  void Keep(uint64_t promise);
  // What an earlier run promised and may not have sent, as (promise, message).
  std::vector<std::pair<uint64_t, Outgoing>> Unsent() const;

 private:
  struct Poll {
    uint64_t n = 0;
    std::string cursor;
    size_t open = 0;  // messages it brought that hold it
    bool closed = false;
  };
  struct Promised {
    std::vector<std::string> keys;
    Outgoing out;
  };

  // The ticket's message no longer holds its poll.
  void ReleaseLocked(const Ticket& ticket) VYX_REQUIRES(mu_);
  void FinishKeyLocked(const std::string& key) VYX_REQUIRES(mu_);
  // The saved cursor moves past polls left without messages that hold them; true when it moved.
  bool AdvanceLocked() VYX_REQUIRES(mu_);
  void SaveLocked() VYX_REQUIRES(mu_);

  mutable base::Mutex mu_;
  State state_ VYX_GUARDED_BY(mu_);  // the saved cursor in get_updates_buf
  std::string cursor_ VYX_GUARDED_BY(mu_);
  uint64_t next_poll_ VYX_GUARDED_BY(mu_) = 1;
  uint64_t passed_ VYX_GUARDED_BY(mu_) = 0;  // polls up to this one are behind the saved cursor
  std::deque<Poll> polls_ VYX_GUARDED_BY(mu_);
  // Every key known: the poll that last brought it (0: passed at start; kHeldPoll: an earlier run
  // saw it and the saved cursor had not passed it).
  std::unordered_map<std::string, uint64_t> seen_ VYX_GUARDED_BY(mu_);
  // Keys taken and not finished (promised ones too): the poll each holds (0: none).
  std::unordered_map<std::string, uint64_t> in_flight_ VYX_GUARDED_BY(mu_);
  using Clock = std::chrono::steady_clock;
  const Retention retention_;
  struct FinishedKey {
    std::string key;
    Clock::time_point at;
  };
  std::deque<FinishedKey> finished_ VYX_GUARDED_BY(mu_);  // oldest first
  uint64_t next_promise_ VYX_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Promised> promised_ VYX_GUARDED_BY(mu_);
};

}  // namespace vyx::weixin
