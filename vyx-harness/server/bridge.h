// The event bridge of one response: turns the root agent's progress callbacks (answer and
// reasoning text, streamed tool arguments, tool and agent events) into the response's output items
// and, for a streamed request, into numbered stream events handed to a sink.
//
// Thread safety: every operation may be called from any task; all of them run under the bridge's
// lock, held through the sink call, so items and the order of sequence numbers agree. The sink
// takes the stream's write lock (always after the bridge's). Once Close() has returned, the sink is
// never called again and late callbacks change nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/pause.h"
#include "vyx-harness/ors/records.h"
#include "vyx-harness/server/wire.h"

namespace vyx::server {

using EventSink = std::function<void(const Event&)>;

class Bridge {
 public:
  // sink may be empty (no stream); next_seq gives the conversation's next sequence number, taken
  // for every event, streamed or not. extensions: the caller asked for this server's own "vyx:"
  // events; without it the events are the standard ones alone, and an item made from streamed
  // tool arguments is added (and, left unstarted, done) with standard events, so that every
  // output index a standard client meets names an item it was given. notices_only: only OnNotice
  // reaches the bridge (slash commands).
  Bridge(EventSink sink, std::function<int64_t()> next_seq, bool extensions, bool notices_only = false);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void OnContent(const std::string& piece);
  void OnReasoning(const std::string& piece);
  // The whole call id, name and arguments text gathered so far for the call at index.
  void OnToolArgs(int index, const std::string& call_id, const std::string& name, const std::string& args);
  void OnToolEvent(const agent::ToolEvent& event);
  void OnNotice(const std::string& kind, const std::string& text);

  // The paused calls as items and requests; true when a call other than a client function waits.
  std::pair<bool, std::vector<ors::IncompleteRequest>> PausedItems(const agent::PausedTurn& turn);
  // Closes the open items with the final text and returns a copy of all items.
  std::vector<ors::Item> Finish(const std::string& final_text);
  // Drops every later callback and sink call.
  void Close();

 private:
  // Numbers and hands on one event; an extension event without extensions is dropped unnumbered.
  void Emit(Event e) VYX_REQUIRES(mu_);
  std::string ItemID() VYX_REQUIRES(mu_);
  void OpenTextItem(const std::string& kind) VYX_REQUIRES(mu_);
  void CloseCur() VYX_REQUIRES(mu_);
  void OnTextDelta(const std::string& kind, const std::string& type, const std::string& piece);
  // Removes and returns the argument item for the call (by call id, else an unnamed-id one by
  // name), or -1.
  int TakeArgsItem(const std::string& call_id, const std::string& name) VYX_REQUIRES(mu_);
  bool Dropped() const VYX_REQUIRES(mu_) { return closed_; }
  // The texts of the messages streamed since the last item that is neither a message nor
  // reasoning (the current reply's answer, however reasoning interleaved it), joined.
  std::string StreamedAnswer() const VYX_REQUIRES(mu_);

  const EventSink sink_;
  const std::function<int64_t()> next_seq_;
  const bool extensions_;
  const bool notices_only_;

  base::Mutex mu_;
  bool closed_ VYX_GUARDED_BY(mu_) = false;
  std::vector<ors::Item> items_ VYX_GUARDED_BY(mu_);
  std::map<std::string, int> open_ VYX_GUARDED_BY(mu_);
  std::map<int, int> args_open_ VYX_GUARDED_BY(mu_);
  int cur_ VYX_GUARDED_BY(mu_) = -1;
  std::string cur_kind_ VYX_GUARDED_BY(mu_);
  std::string cur_text_ VYX_GUARDED_BY(mu_);
  int64_t item_seq_ VYX_GUARDED_BY(mu_) = 0;
};

// The slot of a loaded conversation through which its root agent's callbacks reach the bridge of
// the response in progress. The callbacks are installed once (Install) and forward under the
// slot's lock; swapping them per turn would race with background sub-agents.
class BridgeSlot {
 public:
  // Installs forwarding callbacks on the agent; they keep the slot alive.
  static void Install(const std::shared_ptr<BridgeSlot>& slot, agent::Agent& agent);
  void Set(std::shared_ptr<Bridge> bridge);
  std::shared_ptr<Bridge> Get();

 private:
  base::Mutex mu_;
  std::shared_ptr<Bridge> cur_ VYX_GUARDED_BY(mu_);
};

}  // namespace vyx::server
