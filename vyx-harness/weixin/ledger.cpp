#include "vyx-harness/weixin/ledger.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/crypto.h"
#include "vyx-harness/app/console.h"

namespace vyx::weixin {

namespace {

// The poll of an id that an earlier run knew and its saved cursor had not passed: it stays until a
// poll of this run brings it again and is passed.
constexpr uint64_t kHeldPoll = std::numeric_limits<uint64_t>::max();

bool IsIntegerToken(std::string_view token) {
  if (token.starts_with('-')) token.remove_prefix(1);
  return !token.empty() && token.find_first_not_of("0123456789") == std::string_view::npos;
}

// A number id by its text: an integer as its digits, a whole number written with a point and
// zeros as its integer, any other as written (9007199254740993.0 and 1e-400 are not the doubles
// they read as); nullopt for a token that is no number.
std::optional<std::string> NumberIdText(std::string_view token) {
  if (token.empty() || !(token.front() == '-' || (token.front() >= '0' && token.front() <= '9'))) return std::nullopt;
  if (size_t dot = token.find('.'); dot != std::string_view::npos && IsIntegerToken(token.substr(0, dot)) &&
                                    token.find_first_not_of('0', dot + 1) == std::string_view::npos) {
    return std::string(token.substr(0, dot));
  }
  return std::string(token);
}

// Whether a string of the element `raw` of the sieved body was cut for its size.
bool CutWithin(const Client::Updates& updates, std::string_view raw) {
  const size_t from = size_t(raw.data() - updates.body.data());
  auto cut = std::lower_bound(updates.cuts.begin(), updates.cuts.end(), from);
  return cut != updates.cuts.end() && *cut < from + raw.size();
}

Inbound ReadInbound(const Client::Updates& updates, std::string_view raw) {
  Inbound in;
  if (CutWithin(updates, raw)) {
    in.fault = fmt::format("含有超过 {} 字节的文字", kMaxTextBytes);
  } else if (auto parsed = base::ParseJson(raw); !parsed) {
    in.fault = parsed.error().Message();
  } else {
    const bool object = parsed->is_object();
    in.msg = std::move(*parsed);
    if (!object) return in;
  }
  // The members as written: the id as the service spelt it, and of an unreadable message what of
  // it can be read.
  std::string_view raw_id;
  base::Json readable = base::Json::object();
  for (const auto& m : base::LooseMembers(raw).members) {
    if (m.key == "message_id") raw_id = m.raw;
    if (in.msg || !(m.key == "message_id" || m.key == "from_user_id" || m.key == "context_token")) continue;
    if (auto v = base::ParseJson(m.raw)) readable[m.key] = std::move(*v);
  }
  if (in.msg) {
    in.key = MessageKey(*in.msg, raw_id);
    return in;
  }
  in.from = JsonText(readable, "from_user_id");
  in.context_token = JsonText(readable, "context_token");
  in.key = CompactKey(MessageID(readable, raw_id));
  if (in.key.empty()) in.key = "~" + base::Sha256Hex(raw).substr(0, 32);
  return in;
}

}  // namespace

std::string MessageID(const base::Json& msg, std::string_view raw_id) {
  auto it = msg.find("message_id");
  if (it == msg.end()) return "";
  // A number beyond a double is kept as its text.
  std::optional<std::string> kept = base::RawJsonText(*it);
  if (raw_id.empty() && kept) raw_id = *kept;
  if (raw_id.starts_with('"') && !base::JsonStringExact(raw_id)) return "~x" + base::HexEncode(raw_id);
  if (it->is_number() || kept) {
    if (auto text = NumberIdText(raw_id)) return *text;
  }
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (std::isfinite(d) && d == std::trunc(d)) return fmt::format("{:.0f}", d);
  }
  return "";
}

std::string CompactKey(std::string key) {
  if (key.size() <= kMaxKeyBytes) return key;
  return "#" + base::Sha256Hex(key);
}

std::string MessageKey(const base::Json& msg, std::string_view raw_id) {
  if (std::string id = MessageID(msg, raw_id); !id.empty()) return CompactKey(std::move(id));
  return "~" + base::Sha256Hex(base::WriteJson(msg)).substr(0, 32);
}

Page ReadPage(const Client::Updates& updates) {
  Page page;
  const base::LooseObject top = base::LooseMembers(updates.body);
  page.whole = top.whole && !updates.full;
  for (const auto& m : top.members) {
    if (m.key == "get_updates_buf") {
      // A cursor cut for its size is no cursor.
      auto cursor = CutWithin(updates, m.raw) ? base::Result<base::Json>(base::Json()) : base::ParseJson(m.raw);
      page.cursor = cursor && cursor->is_string() ? cursor->get<std::string>() : "";
    } else if (m.key == "msgs") {
      // Of a repeated key the last, as a parser keeps it.
      const base::LooseArray msgs = base::LooseElements(m.raw);
      if (!msgs.whole && m.raw.starts_with('[')) page.whole = false;
      page.msgs.clear();
      for (std::string_view raw : msgs.elements) page.msgs.push_back(ReadInbound(updates, raw));
    }
  }
  return page;
}

Ledger::Ledger(State state, Retention retention) : state_(std::move(state)), retention_(retention) {
  base::MutexLock lock(mu_);
  cursor_ = state_.get_updates_buf;
  // Ids an earlier version kept whole are known by the form this one gives them.
  for (auto* ids : {&state_.handled_ids, &state_.held_ids}) {
    for (auto& id : *ids) id = CompactKey(std::move(id));
  }
  // An earlier run's promises: their messages are in flight until what was promised is sent.
  for (auto& out : state_.outbox) {
    for (auto& id : out.message_ids) {
      id = CompactKey(std::move(id));
      in_flight_.emplace(id, 0);
    }
    promised_.emplace(next_promise_++, Promised{out.message_ids, out});
  }
  const Clock::time_point now = Clock::now();
  for (const auto& [ids, poll] : {std::pair{&state_.handled_ids, uint64_t(0)}, {&state_.held_ids, kHeldPoll}}) {
    for (const auto& id : *ids) {
      if (seen_.emplace(id, poll).second && !in_flight_.contains(id)) finished_.push_back({id, now});
    }
  }
  // A promised id listed nowhere (a file of an earlier version) may not have been passed.
  for (const auto& [id, poll] : in_flight_) seen_.emplace(id, kHeldPoll);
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
  for (auto& [key, poll] : in_flight_) poll = 0;
  // The cursor they were held against is gone.
  for (auto& [key, poll] : seen_) poll = std::min(poll, passed_);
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
  if (auto known = seen_.find(key); known != seen_.end()) {
    // Kept until the saved cursor passes this delivery too.
    known->second = poll;
    return std::nullopt;
  }
  seen_.emplace(key, poll);
  in_flight_.emplace(key, poll);
  for (auto& p : polls_) {
    if (p.n == poll) ++p.open;
  }
  return Ticket{poll, key};
}

void Ledger::Close(uint64_t poll) {
  base::MutexLock lock(mu_);
  for (auto& p : polls_) {
    if (p.n == poll) p.closed = true;
  }
  if (AdvanceLocked()) SaveLocked();
}

void Ledger::ReleaseLocked(const Ticket& ticket) {
  auto it = in_flight_.find(ticket.key);
  if (it == in_flight_.end() || it->second == 0 || it->second != ticket.poll) return;
  it->second = 0;
  for (auto& p : polls_) {
    if (p.n == ticket.poll && p.open > 0) --p.open;
  }
}

void Ledger::FinishKeyLocked(const std::string& key) {
  if (in_flight_.erase(key) != 0) finished_.push_back({key, Clock::now()});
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
  // The oldest ids go once they are old (or in a flood), but none the saved cursor has not passed:
  // a restart gets those delivered again.
  const Clock::time_point old = Clock::now() - retention_.age;
  for (auto it = finished_.begin(); it != finished_.end() && (it->at < old || finished_.size() > retention_.most);) {
    auto seen = seen_.find(it->key);
    if (seen->second > passed_) {
      ++it;
      continue;
    }
    seen_.erase(seen);
    it = finished_.erase(it);
  }
  return moved;
}

void Ledger::SaveLocked() {
  state_.handled_ids.clear();
  state_.held_ids.clear();
  auto list = [&](const std::string& id) VYX_REQUIRES(mu_) {
    (seen_.at(id) <= passed_ ? state_.handled_ids : state_.held_ids).push_back(id);
  };
  for (const auto& finished : finished_) list(finished.key);
  state_.outbox.clear();
  for (const auto& [n, p] : promised_) {
    state_.outbox.push_back(p.out);
    // Whether the saved cursor has passed them tells the next start whether they may come again.
    for (const auto& id : p.keys) list(id);
  }
  if (auto st = SaveState(state_); !st) {
    app::Out(app::Neutralize(fmt::format("⚠️ 微信登录态与消息进度保存失败: {}\n", st.error().Message())));
  }
}

void Ledger::Finish(const std::vector<Ticket>& tickets) {
  base::MutexLock lock(mu_);
  bool changed = false;
  for (const auto& t : tickets) {
    if (!in_flight_.contains(t.key)) continue;
    ReleaseLocked(t);
    FinishKeyLocked(t.key);
    changed = true;
  }
  if (AdvanceLocked() || changed) SaveLocked();
}

uint64_t Ledger::Promise(const std::vector<Ticket>& tickets, Outgoing out) {
  base::MutexLock lock(mu_);
  out.message_ids.clear();
  for (const auto& t : tickets) {
    if (t.key.empty() || !in_flight_.contains(t.key)) continue;
    ReleaseLocked(t);
    out.message_ids.push_back(t.key);
  }
  uint64_t n = next_promise_++;
  promised_.emplace(n, Promised{out.message_ids, std::move(out)});
  AdvanceLocked();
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
  for (const auto& key : it->second.keys) FinishKeyLocked(key);
  promised_.erase(it);
  AdvanceLocked();
  SaveLocked();
}

std::vector<std::pair<uint64_t, Outgoing>> Ledger::Unsent() const {
  base::MutexLock lock(mu_);
  std::vector<std::pair<uint64_t, Outgoing>> out;
  for (const auto& [n, p] : promised_) out.emplace_back(n, p.out);
  return out;
}

}  // namespace vyx::weixin
