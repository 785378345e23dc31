/*
 * Turns an agent's callbacks into a growing list of output items and the numbered events that
 * describe them. Text pieces collect in one open text item at a time, which is closed when the
 * kind of text changes, a tool starts or the response finishes. A tool call is tracked first by
 * its stream index while its arguments arrive, then by its call id once it runs. Events and both
 * maps name an item by its position in the list, so items are only ever appended. The slot at the
 * end passes the agent's callbacks to whichever bridge is current.
 */
#include "vyx-harness/server/bridge.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vyx::server {

namespace {

Event Ev(std::string type) {
  Event e;
  e.type = std::move(type);
  return e;
}

ors::ContentPart Part(const std::string& type, const std::string& text = "") {
  ors::ContentPart p;
  p.type = type;
  p.text = text;
  return p;
}

}  // namespace

Bridge::Bridge(EventSink sink, std::function<int64_t()> next_seq, bool extensions, bool notices_only)
    : sink_(std::move(sink)), next_seq_(std::move(next_seq)), extensions_(extensions), notices_only_(notices_only) {}

void Bridge::Emit(Event e) {
  // The filter comes before the number is taken, so a dropped event leaves no gap in the sequence.
  if (!extensions_ && IsExtensionEvent(e.type)) return;
  e.sequence_number = next_seq_();
  if (sink_) sink_(e);
}

std::string Bridge::ItemID() { return fmt::format("it_{}", ++item_seq_); }

// Pieces of the same kind continue the open item, while a change of kind closes it. Reasoning,
// message, reasoning thus gives three items.
void Bridge::OpenTextItem(const std::string& kind) {
  if (cur_ >= 0 && cur_kind_ == kind) return;
  CloseCur();
  bool message = kind == "message";
  ors::Item item;
  item.id = ItemID();
  item.status = "in_progress";
  item.type = message ? "message" : "reasoning";
  if (message) item.role = "assistant";
  // The list gets a copy. The local item stays without a part for the event below, while the part
  // is added to the copy in the list.
  items_.push_back(item);
  cur_ = int(items_.size()) - 1;
  cur_kind_ = kind;
  cur_text_.clear();
  // The item is added without its part, and the part by an event of its own: standard clients
  // append each added part to the item's list, so a part already in the item would come twice.
  Event added = Ev("response.output_item.added");
  added.output_index = cur_;
  added.item = item;
  Emit(added);
  ors::ContentPart part = Part(message ? "output_text" : "summary_text");
  (message ? items_[cur_].content : items_[cur_].summary).push_back(part);
  Event part_added = Ev(message ? "response.content_part.added" : "response.reasoning_summary_part.added");
  part_added.item_id = item.id;
  part_added.output_index = cur_;
  (message ? part_added.content_index : part_added.summary_index) = 0;
  part_added.part = part;
  Emit(part_added);
}

void Bridge::CloseCur() {
  if (cur_ < 0) return;
  ors::Item& item = items_[cur_];
  bool message = cur_kind_ == "message";
  std::vector<ors::ContentPart>& parts = message ? item.content : item.summary;
  if (parts.empty()) parts.push_back(Part(message ? "output_text" : "summary_text"));
  // While streaming, the text grows only in cur_text_; the stored item receives it here.
  // StreamedAnswer has to allow for that.
  parts[0].text = cur_text_;
  Event done = Ev(message ? "response.output_text.done" : "response.reasoning_summary_text.done");
  done.item_id = item.id;
  done.output_index = cur_;
  (message ? done.content_index : done.summary_index) = 0;
  done.text = cur_text_;
  done.logprobs = message;
  Emit(done);
  Event part = Ev(message ? "response.content_part.done" : "response.reasoning_summary_part.done");
  part.item_id = item.id;
  part.output_index = cur_;
  (message ? part.content_index : part.summary_index) = 0;
  part.part = Part(message ? "output_text" : "summary_text", cur_text_);
  Emit(part);
  // The status must change before the item is copied into the last event. The order of the three
  // events is text, part, item, from the inside out.
  item.status = "completed";
  Event item_done = Ev("response.output_item.done");
  item_done.output_index = cur_;
  item_done.item = item;
  Emit(item_done);
  cur_ = -1;
  cur_kind_.clear();
  cur_text_.clear();
}

void Bridge::OnTextDelta(const std::string& kind, const std::string& type, const std::string& piece) {
  // An empty piece must not open an item, or a message without text would appear in the output.
  if (piece.empty()) return;
  base::MutexLock lock(mu_);
  if (Dropped() || notices_only_) return;
  OpenTextItem(kind);
  cur_text_ += piece;
  Event e = Ev(type);
  e.item_id = items_[cur_].id;
  e.output_index = cur_;
  (kind == "message" ? e.content_index : e.summary_index) = 0;
  e.delta = piece;
  e.logprobs = kind == "message";
  Emit(e);
}

void Bridge::OnContent(const std::string& piece) { OnTextDelta("message", "response.output_text.delta", piece); }

void Bridge::OnReasoning(const std::string& piece) {
  OnTextDelta("reasoning", "response.reasoning_summary_text.delta", piece);
}

// Each call brings the whole argument text so far, and the method works out what is new. An open
// text item is left open: its position stays valid when the tool item is appended after it.
void Bridge::OnToolArgs(int index, const std::string& call_id, const std::string& name, const std::string& args) {
  base::MutexLock lock(mu_);
  if (Dropped() || notices_only_) return;
  bool existed = true;
  auto it = args_open_.find(index);
  int at;
  if (it != args_open_.end()) {
    at = it->second;
  } else {
    existed = false;
    ors::Item item;
    item.type = "vyx:tool_call";
    item.id = ItemID();
    item.status = "in_progress";
    item.call_id = call_id;
    item.name = name;
    items_.push_back(item);
    at = int(items_.size()) - 1;
    args_open_[index] = at;
  }
  // Taken only after the push_back above, which may move the items in memory.
  ors::Item& item = items_[at];
  if (!call_id.empty()) item.call_id = call_id;
  // A name that first arrives now has to be reported even if the arguments did not grow, since the
  // event carries it as its kind.
  bool named_now = false;
  if (!name.empty() && item.name.empty()) {
    item.name = name;
    named_now = true;
  }
  // A text that does not extend what the item received (an index reused by a later reply) is
  // streamed whole.
  std::string piece = args.starts_with(item.input) ? args.substr(item.input.size()) : args;
  // Kept whole as the base for the next difference: after {"a" the text {"a":1} gives the piece
  // :1} to send.
  item.input = args;
  // Without extensions the delta event below is dropped in Emit, so this standard event is what
  // introduces the item. It already holds the first arguments.
  if (!existed && !extensions_) {
    Event added = Ev("response.output_item.added");
    added.output_index = at;
    added.item = item;
    Emit(added);
  }
  if (existed && !named_now && piece.empty()) return;
  Event e = Ev("vyx:tool_call.args_delta");
  e.item_id = item.id;
  e.output_index = at;
  e.kind = item.name;
  e.delta = piece;
  Emit(e);
}

// The call id is tried over all entries first. Only then does the name decide, and only among
// items still without an id; of several with the same name, the one with the lowest stream index
// is taken. The item itself stays in the list, and just its entry in args_open_ goes.
int Bridge::TakeArgsItem(const std::string& call_id, const std::string& name) {
  auto found = args_open_.end();
  if (!call_id.empty()) {
    for (auto it = args_open_.begin(); it != args_open_.end(); ++it) {
      if (items_[it->second].call_id == call_id) {
        found = it;
        break;
      }
    }
  }
  if (found == args_open_.end()) {
    for (auto it = args_open_.begin(); it != args_open_.end(); ++it) {
      if (items_[it->second].call_id.empty() && items_[it->second].name == name) {
        found = it;
        break;
      }
    }
  }
  if (found == args_open_.end()) return -1;
  int at = found->second;
  args_open_.erase(found);
  return at;
}

void Bridge::OnToolEvent(const agent::ToolEvent& ev) {
  base::MutexLock lock(mu_);
  if (Dropped() || notices_only_) return;
  if (ev.status == "running") {
    // Ends the text before the tool, so that text arriving after it starts an item of its own.
    CloseCur();
    int at = TakeArgsItem(ev.call_id, ev.name);
    Event progress = Ev("vyx:tool_call.in_progress");
    progress.kind = ev.name;
    progress.detail = ev.input;
    // An item made from streamed arguments is taken over with its id and position, so the call
    // does not appear twice. The progress event then carries the full item, because with
    // extensions no added event was sent for it.
    if (at >= 0) {
      ors::Item& item = items_[at];
      item.call_id = ev.call_id;
      item.input = ev.input;
      item.agent_id = ev.agent_id;
      item.label = ev.label;
      progress.item = item;
    } else {
      ors::Item item;
      item.type = "vyx:tool_call";
      item.id = ItemID();
      item.status = "in_progress";
      item.call_id = ev.call_id;
      item.name = ev.name;
      item.input = ev.input;
      item.agent_id = ev.agent_id;
      item.label = ev.label;
      items_.push_back(item);
      at = int(items_.size()) - 1;
      Event added = Ev("response.output_item.added");
      added.output_index = at;
      added.item = item;
      Emit(added);
    }
    // From here the call is found by its id, which is all the event that ends it has to offer.
    open_[ev.call_id] = at;
    progress.item_id = items_[at].id;
    progress.output_index = at;
    Emit(progress);
    return;
  }
  auto it = open_.find(ev.call_id);
  // An end without a recorded start is ignored. As the entry is erased below, a second end for the
  // same call is ignored too.
  if (it == open_.end()) return;
  int at = it->second;
  open_.erase(it);
  ors::Item& item = items_[at];
  item.output_text = ev.output;
  item.err = ev.err;
  std::string type;
  if (ev.status == "done") {
    item.status = "completed";
    type = "vyx:tool_call.completed";
  } else if (ev.status == "error") {
    item.status = "failed";
    type = "vyx:tool_call.failed";
  } else {
    // A status other than "running", "done" or "error" ends up here as denied.
    item.status = "denied";
    type = "vyx:tool_call.denied";
  }
  Event e = Ev(type);
  e.item_id = item.id;
  e.output_index = at;
  e.kind = ev.name;
  e.detail = ev.output;
  Emit(e);
  Event done = Ev("response.output_item.done");
  done.output_index = at;
  done.item = item;
  Emit(done);
}

// Works for a notices-only bridge too, and touches no item.
void Bridge::OnNotice(const std::string& kind, const std::string& text) {
  base::MutexLock lock(mu_);
  if (Dropped()) return;
  Event e = Ev("vyx:notice");
  e.kind = kind;
  e.detail = text;
  Emit(e);
}

std::pair<bool, std::vector<ors::IncompleteRequest>> Bridge::PausedItems(const agent::PausedTurn& turn) {
  base::MutexLock lock(mu_);
  std::vector<ors::IncompleteRequest> requests;
  bool needs_input = false;
  for (const agent::PauseCall& call : turn.calls) {
    requests.push_back({call.call_id, call.name, call.kind, call.arguments});
    // A client function is complete from the server's side, so its item is added and ended at
    // once. Other kinds wait for input: their items stay in_progress.
    if (call.kind == "function") {
      ors::Item item;
      item.type = "function_call";
      item.id = ItemID();
      item.status = "completed";
      item.call_id = call.call_id;
      item.name = call.name;
      item.arguments = call.arguments;
      items_.push_back(item);
      int at = int(items_.size()) - 1;
      for (const char* type : {"response.output_item.added", "response.output_item.done"}) {
        Event e = Ev(type);
        e.output_index = at;
        e.item = item;
        Emit(e);
      }
      continue;
    }
    needs_input = true;
    // A call that already started has its item and its events, so only its request is recorded.
    if (open_.contains(call.call_id)) continue;
    int at = TakeArgsItem(call.call_id, call.name);
    if (at >= 0) {
      ors::Item& item = items_[at];
      item.call_id = call.call_id;
      item.input = call.arguments;
      Event e = Ev("vyx:tool_call.in_progress");
      e.item_id = item.id;
      e.output_index = at;
      e.kind = call.name;
      e.detail = call.arguments;
      e.item = item;
      Emit(e);
    } else {
      ors::Item item;
      item.type = "vyx:tool_call";
      item.id = ItemID();
      item.status = "in_progress";
      item.call_id = call.call_id;
      item.name = call.name;
      item.input = call.arguments;
      items_.push_back(item);
      Event e = Ev("response.output_item.added");
      e.output_index = int(items_.size()) - 1;
      e.item = item;
      Emit(e);
    }
  }
  // The event lists all paused calls, client functions included. With one function and one waiting
  // call it carries two requests, and the result is true.
  if (needs_input) {
    Event e = Ev("vyx:input_required");
    e.vyx_input = ors::IncompleteDetails{"vyx:input_required", requests};
    Emit(e);
  }
  return {needs_input, requests};
}

// Walks back to the last item that is neither message nor reasoning. For message "x", tool call,
// message "A", reasoning, message "B" the result is "AB", as "x" lies before the tool call.
std::string Bridge::StreamedAnswer() const {
  size_t first = items_.size();
  while (first > 0 && (items_[first - 1].type == "message" || items_[first - 1].type == "reasoning")) --first;
  std::string text;
  for (size_t i = first; i < items_.size(); ++i) {
    if (items_[i].type != "message") continue;
    // The open message has only an empty part in the list until CloseCur runs, so its text comes
    // from cur_text_.
    if (int(i) == cur_) {
      text += cur_text_;
    } else if (!items_[i].content.empty()) {
      text += items_[i].content[0].text;
    }
  }
  return text;
}

std::vector<ors::Item> Bridge::Finish(const std::string& final_text) {
  base::MutexLock lock(mu_);
  // The streamed text is the answer as shown, in one message or in several that reasoning split;
  // the final text is the same answer trimmed.
  const std::string final_trimmed = base::TrimSpace(final_text);
  const bool open_message = cur_ >= 0 && cur_kind_ == "message";
  // Two matches count as already sent: the joined messages of the current reply, or the open
  // message alone. Both sides are trimmed, so a difference in outer white space does not send the
  // answer twice.
  const bool streamed = base::TrimSpace(StreamedAnswer()) == final_trimmed ||
                        (open_message && base::TrimSpace(cur_text_) == final_trimmed);
  if (!streamed) CloseCur();  // a message of other text goes out as it was streamed
  if (!final_text.empty() && !streamed) {
    // The differing message was closed just above; otherwise this would continue it and the next
    // line would overwrite its text. No delta is sent for the final text, so it reaches the client
    // in the done events of CloseCur.
    OpenTextItem("message");
    cur_text_ = final_text;
    items_[cur_].content = {Part("output_text", final_text)};
  }
  CloseCur();
  // What is left here are calls whose arguments were streamed but which neither started nor were
  // taken over by PausedItems.
  for (const auto& [index, at] : args_open_) {
    items_[at].status = "incomplete";
    if (extensions_) continue;  // never added with a standard event: none ends it
    Event done = Ev("response.output_item.done");
    done.output_index = at;
    done.item = items_[at];
    Emit(done);
  }
  args_open_.clear();
  return items_;
}

void Bridge::Close() {
  // Waits for a callback that is still inside the bridge, so no sink call is running once this
  // returns.
  base::MutexLock lock(mu_);
  closed_ = true;
}

// ---- BridgeSlot ----

void BridgeSlot::Install(const std::shared_ptr<BridgeSlot>& slot, agent::Agent& agent) {
  agent.SetStreamHooks(
      [slot](const std::string& piece) {
        // Get hands out a shared pointer and releases the slot's lock before the bridge runs. The
        // bridge therefore outlives the call even if Set replaces it meanwhile. With no bridge
        // set, the piece is dropped.
        if (auto b = slot->Get()) b->OnContent(piece);
      },
      [slot](const std::string& piece) {
        if (auto b = slot->Get()) b->OnReasoning(piece);
      });
  agent.SetToolArgsHook([slot](int index, const std::string& id, const std::string& name, const std::string& args) {
    if (auto b = slot->Get()) b->OnToolArgs(index, id, name, args);
  });
  agent.SetOnToolEvent([slot](const agent::ToolEvent& ev) {
    if (auto b = slot->Get()) b->OnToolEvent(ev);
  });
  agent.SetOnEvent([slot](const std::string& kind, const std::string& text) {
    if (auto b = slot->Get()) b->OnNotice(kind, text);
  });
}

void BridgeSlot::Set(std::shared_ptr<Bridge> bridge) {
  base::MutexLock lock(mu_);
  cur_ = std::move(bridge);
}

std::shared_ptr<Bridge> BridgeSlot::Get() {
  base::MutexLock lock(mu_);
  return cur_;
}

}  // namespace vyx::server
