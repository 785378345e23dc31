#include "vyx-harness/weixin/ledger.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/crypto.h"
#include "vyx-harness/app/console.h"

namespace vyx::weixin {

std::string MessageID(const base::Json& msg) {
  auto it = msg.find("message_id");
  if (it == msg.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (std::isfinite(d) && d == std::trunc(d)) return fmt::format("{:.0f}", d);
  }
  return "";
}

std::string MessageKey(const base::Json& msg) {
  if (std::string id = MessageID(msg); !id.empty()) return id;
  return "~" + base::Sha256Hex(base::WriteJson(msg)).substr(0, 32);
}

namespace {

// The poll of an id that an earlier run handled and its saved cursor had not passed: it stays
// until a poll of this run brings it again and is passed.
constexpr uint64_t kHeldPoll = std::numeric_limits<uint64_t>::max();

}  // namespace

Ledger::Ledger(State state) : state_(std::move(state)) {
  base::MutexLock lock(mu_);
  cursor_ = state_.get_updates_buf;
  for (const auto& [ids, poll] : {std::pair{&state_.handled_ids, uint64_t(0)}, {&state_.held_ids, kHeldPoll}}) {
    for (const auto& id : *ids) {
      if (handled_poll_.emplace(id, poll).second) handled_.push_back(id);
    }
  }
  // An earlier run's promises: their messages are in flight until what was promised is sent.
  for (const auto& out : state_.outbox) {
    Promised p{{}, out};
    for (const auto& id : out.message_ids) {
      p.tickets.push_back(Ticket{0, id});
      in_flight_.insert(id);
    }
    promised_.emplace(next_promise_++, std::move(p));
  }
}

std::string Ledger::Cursor() const {
  base::MutexLock lock(mu_);
  return cursor_;
}

void Ledger::Relogin(const Endpoint& endpoint) {
  base::MutexLock lock(mu_);
  state_.bot_token = endpoint.token;
  state_.base_url = endpoint.base_url;
  state_.get_updates_buf.clear();
  cursor_.clear();
  passed_ = next_poll_ - 1;
  polls_.clear();
  SaveLocked();
}

uint64_t Ledger::Open(const std::string& next_cursor) {
  base::MutexLock lock(mu_);
  uint64_t n = next_poll_++;
  polls_.push_back(Poll{n, next_cursor, 0, false});
  if (!next_cursor.empty()) cursor_ = next_cursor;
  return n;
}

std::optional<Ticket> Ledger::Take(uint64_t poll, const std::string& key) {
  base::MutexLock lock(mu_);
  if (auto handled = handled_poll_.find(key); handled != handled_poll_.end()) {
    // Kept until the saved cursor passes this delivery too.
    handled->second = poll;
    return std::nullopt;
  }
  if (in_flight_.contains(key)) return std::nullopt;
  Ticket t{poll, key};
  in_flight_.insert(t.key);
  for (auto& p : polls_) {
    if (p.n == poll) ++p.open;
  }
  return t;
}

void Ledger::Close(uint64_t poll) {
  base::MutexLock lock(mu_);
  for (auto& p : polls_) {
    if (p.n == poll) p.closed = true;
  }
  if (AdvanceLocked()) SaveLocked();
}

bool Ledger::FinishLocked(const Ticket& ticket) {
  if (in_flight_.erase(ticket.key) == 0) return false;
  if (handled_poll_.emplace(ticket.key, ticket.poll).second) handled_.push_back(ticket.key);
  for (auto& p : polls_) {
    if (p.n == ticket.poll && p.open > 0) --p.open;
  }
  return true;
}

bool Ledger::AdvanceLocked() {
  bool moved = false;
  while (!polls_.empty() && polls_.front().closed && polls_.front().open == 0) {
    if (!polls_.front().cursor.empty() && polls_.front().cursor != state_.get_updates_buf) {
      state_.get_updates_buf = polls_.front().cursor;
      moved = true;
    }
    passed_ = polls_.front().n;
    polls_.pop_front();
  }
  // The oldest ids go once there are many, but none the saved cursor has not passed: a restart
  // gets those delivered again.
  for (auto it = handled_.begin(); handled_.size() > kRecentIds && it != handled_.end();) {
    auto poll = handled_poll_.find(*it);
    if (poll->second > passed_) {
      ++it;
      continue;
    }
    handled_poll_.erase(poll);
    it = handled_.erase(it);
  }
  return moved;
}

void Ledger::SaveLocked() {
  state_.handled_ids.clear();
  state_.held_ids.clear();
  for (const auto& id : handled_) {
    (handled_poll_.at(id) <= passed_ ? state_.handled_ids : state_.held_ids).push_back(id);
  }
  state_.outbox.clear();
  for (const auto& [n, p] : promised_) state_.outbox.push_back(p.out);
  if (auto st = SaveState(state_); !st) {
    app::Out(app::Neutralize(fmt::format("⚠️ 微信登录态与消息进度保存失败: {}\n", st.error().Message())));
  }
}

void Ledger::Finish(const std::vector<Ticket>& tickets) {
  base::MutexLock lock(mu_);
  bool changed = false;
  for (const auto& t : tickets) {
    if (FinishLocked(t)) changed = true;
  }
  if (AdvanceLocked() || changed) SaveLocked();
}

uint64_t Ledger::Promise(const std::vector<Ticket>& tickets, Outgoing out) {
  base::MutexLock lock(mu_);
  out.message_ids.clear();
  for (const auto& t : tickets) {
    if (!t.key.empty()) out.message_ids.push_back(t.key);
  }
  uint64_t n = next_promise_++;
  promised_.emplace(n, Promised{tickets, std::move(out)});
  SaveLocked();
  return n;
}

void Ledger::Amend(uint64_t promise, Outgoing out) {
  base::MutexLock lock(mu_);
  auto it = promised_.find(promise);
  if (it == promised_.end()) return;
  out.message_ids = it->second.out.message_ids;
  it->second.out = std::move(out);
  SaveLocked();
}

void Ledger::Keep(uint64_t promise) {
  base::MutexLock lock(mu_);
  auto it = promised_.find(promise);
  if (it == promised_.end()) return;
  for (const auto& t : it->second.tickets) FinishLocked(t);
  promised_.erase(it);
  AdvanceLocked();
  SaveLocked();
}

void Ledger::Break(uint64_t promise) {
  base::MutexLock lock(mu_);
  if (promised_.erase(promise) != 0) SaveLocked();
}

std::vector<std::pair<uint64_t, Outgoing>> Ledger::Unsent() const {
  base::MutexLock lock(mu_);
  std::vector<std::pair<uint64_t, Outgoing>> out;
  for (const auto& [n, p] : promised_) out.emplace_back(n, p.out);
  return out;
}

}  // namespace vyx::weixin
