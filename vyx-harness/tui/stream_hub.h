// StreamHub buffers what the model streams during a full-screen run: content and reasoning
// fragments arrive on the agent's turn task through the root agent's stream hooks; the event-loop
// task draws them live (SegViews) and, at a tool call or the end of the run, turns them into
// transcript blocks (Seal). Streamed text never passes through the loop's event queue: the hub
// holds it under its own lock and wakes the loop through a queue of capacity 1.
//
// Thread-safety: every method may be called from any thread. The lock is never held while
// waiting, and Append/Ping never block, so a streaming turn is never slowed by a busy interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "vyx-harness/tui/chat_block.h"

namespace vyx::tui {

// One run of text of one kind.
struct HubSeg {
  using Time = std::chrono::steady_clock::time_point;
  bool think = false;  // reasoning rather than content
  std::string sb;      // the text so far
  int chars = 0;       // code points appended so far, so drawing never recounts
  Time start;
  std::optional<Time> end;  // unset while it is the newest segment of its kind run (and not broken)
};

// A drawing copy of one segment.
struct SegView {
  bool think = false;
  std::string text;
  int chars = 0;
  int secs = 0;       // whole seconds from start to end, or to now while open
  bool live = false;  // end unset, or the newest segment
};

class StreamHub {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // notify: the loop's wake-up queue (capacity 1); shared so that a late fragment of a turn that
  // outlives the interface still has somewhere to knock. clock replaces steady_clock in tests.
  explicit StreamHub(std::shared_ptr<base::Chan<char>> notify, Clock clock = {});

  // Empties the hub; called before each model run.
  void Begin();
  // Adds streamed text: a fragment of the other kind than the newest segment closes that segment
  // and opens a new one. Then Ping().
  void Append(std::string_view text, bool think);
  void Content(std::string_view text) { Append(text, false); }
  void Reasoning(std::string_view text) { Append(text, true); }
  // Ends the newest segment: the next fragment opens a new one even of the same kind (the
  // answers of two rounds of one run stay two blocks).
  void Break();
  // Break(), and a mark for Seal: every segment opened so far, counted since construction.
  uint64_t Mark();
  // Signals the wake-up without waiting; a wake-up already pending absorbs this one.
  void Ping();
  // The drawing copies, oldest first.
  std::vector<SegView> SegViews() const;
  // Takes the segments opened before `mark` (all by default) out and returns the blocks made
  // from them: non-empty content as a TextBlock, reasoning with characters as a folded
  // ThinkBlock; empty segments are dropped. Later segments stay live.
  static constexpr uint64_t kAll = UINT64_MAX;
  std::vector<Block> Seal(uint64_t mark = kAll);

 private:
  std::chrono::steady_clock::time_point Now() const;

  mutable base::Mutex mu_;
  std::vector<HubSeg> segs_ VYX_GUARDED_BY(mu_);
  uint64_t taken_ VYX_GUARDED_BY(mu_) = 0;  // segments taken out by Begin and Seal
  const std::shared_ptr<base::Chan<char>> notify_;
  const Clock clock_;
};

}  // namespace vyx::tui
