// History upkeep: copies, restore and reset, the system message, tool results with images, the
// repair of tool-call pairing in request snapshots, and image degradation.
#include <atomic>
#include <deque>
#include <functional>
#include <map>

#include "base/mutex.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/system_prompt.h"

namespace vyx::agent {
namespace {

// Keeps one agent's message list under mu_ and hands it out as copies, through a callback, or
// written into a request. Plain appends leave the generation number alone, while edits to messages
// already stored take a new one through HistoryRewritten, so a reader can tell growth from a
// rewrite. The stored list may hold calls without results or results out of place. That is put
// right on the way out by CanonicalOrder, which builds a list of pointers and leaves the stored
// messages untouched.
constexpr std::string_view kUnknownOutcome =
    "(tool outcome unknown: the session was interrupted before this call's result was recorded — "
    "it may or may not have run. Retry only read-only or idempotent operations; when side effects "
    "are possible, verify the external state or ask the user before retrying)";
constexpr std::string_view kImageOnly = "(image-only result; the image is attached in the next message)";
constexpr std::string_view kImageOmitted = "[image omitted: this model endpoint rejected image input]";

bool HasToolCalls(const llm::Message& m) { return m.role == "assistant" && !m.tool_calls.empty(); }

}  // namespace

namespace {

// CanonicalizeToolResults over pointers: into `messages` and into `made_up`, which holds the
// results made up for calls whose result is missing (a deque: its elements stay where they are).
std::vector<const llm::Message*> CanonicalOrder(const std::vector<const llm::Message*>& messages,
                                                std::deque<llm::Message>& made_up) {
  // For an assistant message calling a and b, followed by a user message u and the result of b,
  // the output is the assistant message, a made-up result for a, the result of b, then u. Results
  // follow the order of the calls, not of their arrival.
  std::vector<const llm::Message*> out;
  out.reserve(messages.size());
  size_t i = 0;
  while (i < messages.size()) {
    const llm::Message* m = messages[i];
    i++;
    out.push_back(m);
    if (!HasToolCalls(*m)) continue;
    std::map<std::string, const llm::Message*> results;
    std::vector<const llm::Message*> aside;
    // The search for results ends at the next assistant message. A result in this stretch whose id
    // matches none of the calls is collected but not put out.
    while (i < messages.size() && messages[i]->role != "assistant") {
      const llm::Message* next = messages[i];
      if (next->role == "tool") {
        results.emplace(next->tool_call_id, next);  // a later duplicate is dropped
      } else {
        aside.push_back(next);
      }
      i++;
    }
    for (const auto& call : m->tool_calls) {
      auto it = results.find(call.id);
      if (it != results.end()) {
        out.push_back(it->second);
        continue;
      }
      llm::Message& made = made_up.emplace_back();
      made.role = "tool";
      made.content = std::string(kUnknownOutcome);
      made.tool_call_id = call.id;
      made.name = call.Name();
      out.push_back(&made);
    }
    // Other messages found among the results go after the last of them, in their old order, so
    // nothing stands between a call and its results.
    out.insert(out.end(), aside.begin(), aside.end());
  }
  return out;
}

}  // namespace

// The pointers refer to the parameter and to made_up, which both live until the copies in out are
// finished.
std::vector<llm::Message> CanonicalizeToolResults(std::vector<llm::Message> messages) {
  std::vector<const llm::Message*> all;
  all.reserve(messages.size());
  for (const llm::Message& m : messages) all.push_back(&m);
  std::deque<llm::Message> made_up;
  std::vector<llm::Message> out;
  for (const llm::Message* m : CanonicalOrder(all, made_up)) out.push_back(*m);
  return out;
}

// The list holds pointers into history_, so mu_ stays held until AppendMessages has written the
// text.
int64_t Agent::WriteRequestMessages(std::string& out, size_t room) const {
  std::deque<llm::Message> made_up;
  base::MutexLock lock(mu_);
  std::vector<const llm::Message*> kept;
  kept.reserve(history_.size());
  for (const auto& m : history_) {
    bool empty = m.content.empty() && m.content_parts.empty() && m.tool_calls.empty();
    // Empty tool messages stay, because they still answer a call. Filtering before the pairing
    // also means that an empty assistant message between a call and its result no longer separates
    // the two.
    if ((m.role == "assistant" || m.role == "user") && empty) continue;
    kept.push_back(&m);
  }
  return llm::AppendMessages(out, CanonicalOrder(kept, made_up), room);
}

std::vector<llm::Message> Agent::History() const {
  base::MutexLock lock(mu_);
  return history_;
}

// Saves the copy that History makes. The callback runs with mu_ held, so it should be brief, keep
// no reference to the vector, and not call methods of this agent that lock mu_.
void Agent::WithHistory(const std::function<void(const std::vector<llm::Message>&)>& use) const {
  base::MutexLock lock(mu_);
  use(history_);
}

// Messages and number are read under one lock, so they belong together.
void Agent::WithHistoryGeneration(const std::function<void(const std::vector<llm::Message>&, uint64_t)>& use) const {
  base::MutexLock lock(mu_);
  use(history_, history_generation_);
}

void Agent::HistoryRewritten() {
  // Process-wide, so that two agents' histories never share one.
  static std::atomic<uint64_t> last{0};
  // fetch_add returns the old value, so the first number is 1. Relaxed order is enough because the
  // counter only has to give distinct numbers; history_generation_ itself relies on the caller
  // holding mu_.
  history_generation_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The caller holds mu_. Only the front message counts as the system message; if it has another
// role, a new one is inserted before it. system_ is not changed here, so callers with a new text
// must store it as well.
void Agent::SetSystemLocked(const std::string& text) {
  HistoryRewritten();
  if (!history_.empty() && history_.front().role == "system") {
    history_.front().content = text;
    return;
  }
  llm::Message system;
  system.role = "system";
  system.content = text;
  history_.insert(history_.begin(), std::move(system));
}

// An empty list changes nothing, not even the system text. Otherwise system messages are dropped
// wherever they stand and a single one is put at the front.
void Agent::RestoreFull(const std::vector<llm::Message>& messages, const std::string& system) {
  if (messages.empty()) return;
  std::vector<llm::Message> kept;
  kept.reserve(messages.size() + 1);
  for (const auto& m : messages) {
    if (m.role != "system") kept.push_back(m);
  }
  base::MutexLock lock(mu_);
  // An empty argument keeps the current system text, which then heads the restored history.
  if (!system.empty()) system_ = system;
  history_ = std::move(kept);
  llm::Message head;
  head.role = "system";
  head.content = system_;
  history_.insert(history_.begin(), std::move(head));
  HistoryRewritten();
}

void Agent::Reset() {
  {
    base::MutexLock lock(mu_);
    llm::Message head;
    head.role = "system";
    head.content = system_;
    history_.clear();
    history_.push_back(std::move(head));
    HistoryRewritten();
  }
  if (wiring_.todos) wiring_.todos->Reset();
}

void Agent::SetSystemText(const std::string& text) {
  if (text.empty()) return;
  base::MutexLock lock(mu_);
  // system_ is kept in step with the front message because Reset, RestoreFull and ReplaceHistory
  // rebuild that message from it.
  system_ = text;
  SetSystemLocked(text);
}

void Agent::UpdateModelIdentity(const std::string& model) {
  if (model.empty()) return;
  base::MutexLock lock(mu_);
  std::string rewritten = RewriteModelIdentity(system_, model);
  // An unchanged text returns early, so the generation does not move for nothing.
  if (rewritten == system_) return;
  system_ = rewritten;
  SetSystemLocked(rewritten);
}

// The new list may come with or without a system message: SetSystemLocked overwrites the one in
// front or inserts it.
void Agent::ReplaceHistory(std::vector<llm::Message> messages) {
  base::MutexLock lock(mu_);
  history_ = std::move(messages);
  SetSystemLocked(system_);  // a new generation too
}

void Agent::Append(llm::Message message) {
  base::MutexLock lock(mu_);
  history_.push_back(std::move(message));
}

// Identifies a message by text length, text hash and number of parts, without keeping a copy. The
// contents of the parts are not compared.
Agent::UserMark Agent::MarkOf(const llm::Message& message) {
  return UserMark{message.content.size(), std::hash<std::string_view>{}(message.content),
                  message.content_parts.size()};
}

// Removes the last message only if it is a user message matching the mark. Once something else has
// been appended after it, the history stays as it is.
void Agent::RollbackOrphanUser(const UserMark& mark) {
  base::MutexLock lock(mu_);
  if (history_.empty()) return;
  const llm::Message& last = history_.back();
  if (last.role != "user") return;
  UserMark seen = MarkOf(last);
  if (seen.size == mark.size && seen.hash == mark.hash && seen.parts == mark.parts) {
    history_.pop_back();
    HistoryRewritten();
  }
}

// Images travel in a user message right after the tool message. With parallel calls a and b this
// can store result a, images of a, result b; CanonicalOrder later moves the images behind result
// b.
void Agent::AppendToolResult(const llm::ToolCall& call, const tools::Result& result) {
  llm::Message tool;
  tool.role = "tool";
  tool.content = result.text;
  tool.tool_call_id = call.id;
  tool.name = call.Name();
  if (result.images.empty()) {
    Append(std::move(tool));
    return;
  }
  llm::Message images;
  images.role = "user";
  std::vector<tools::Image> list = result.images;
  images.content_parts = ImageParts(fmt::format("[tool result: {}] {}", call.Name(), result.text), list);
  if (tool.content.empty()) tool.content = std::string(kImageOnly);
  // Both messages go in under one lock, so no other append can land between them.
  base::MutexLock lock(mu_);
  history_.push_back(std::move(tool));
  history_.push_back(std::move(images));
}

bool Agent::DegradeImages() {
  base::MutexLock lock(mu_);
  bool changed = false;
  for (auto& m : history_) {
    if (m.content_parts.empty()) continue;
    std::vector<llm::Part> kept;
    bool had_image = false;
    for (auto& part : m.content_parts) {
      if (part.type == "image_url") {
        had_image = true;
      } else {
        kept.push_back(part);
      }
    }
    // Messages without an image are left alone, so a second call finds nothing to do and returns
    // false.
    if (!had_image) continue;
    changed = true;
    // A message made only of images turns into plain text. One with a text part and two images
    // becomes that text part plus a single placeholder.
    if (kept.empty()) {
      m.content_parts.clear();
      m.content = std::string(kImageOmitted);
    } else {
      kept.push_back(llm::TextPart(std::string(kImageOmitted)));
      m.content_parts = std::move(kept);
    }
  }
  if (changed) HistoryRewritten();
  return changed;
}

// Looks only at the newest assistant message with tool calls and returns its unanswered calls in
// call order. Unlike CanonicalOrder, it searches for answers to the end of the history, past later
// assistant messages.
std::vector<llm::ToolCall> Agent::PausedCalls() const {
  base::MutexLock lock(mu_);
  for (size_t i = history_.size(); i-- > 0;) {
    const llm::Message& m = history_[i];
    if (!HasToolCalls(m)) continue;
    std::vector<llm::ToolCall> waiting;
    for (const auto& call : m.tool_calls) {
      bool answered = false;
      for (size_t j = i + 1; j < history_.size() && !answered; j++) {
        answered = history_[j].role == "tool" && history_[j].tool_call_id == call.id;
      }
      if (!answered) waiting.push_back(call);
    }
    return waiting;
  }
  return {};
}

}  // namespace vyx::agent
