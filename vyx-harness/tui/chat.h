// The state of the full-screen chat: the Chat record that the single event-loop task owns, the
// messages and request records that other tasks send it through its event queue, and the clock
// that status texts expire by.
//
// Thread-safety: every field of Chat is read and written only by the event-loop task. Other tasks
// reach the loop only through `events` (Post) or the reply queues of a request record, and read
// only `events` and `ctx`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "vyx-harness/term/input.h"
#include "vyx-harness/term/screen.h"
#include "vyx-harness/tools/host.h"
#include "vyx-harness/tools/todo.h"
#include "vyx-harness/tui/chat_block.h"
#include "vyx-harness/tui/editor.h"
#include "vyx-harness/tui/history.h"
#include "vyx-harness/tui/stream_hub.h"

namespace vyx::app {
class App;
struct ModelView;
}

namespace vyx::tui {

using Time = std::chrono::steady_clock::time_point;

// The package clock for status expiry; tests replace it. Every status shows until 3 s after it.
extern std::function<Time()> now_func;
inline constexpr std::chrono::seconds kStatusShow{3};

// An agent event (onEvent).
struct EventMsg {
  std::string kind;
  std::string detail;
  uint64_t seal_to = StreamHub::kAll;  // a "tool" event seals only the text streamed before it
};
// A model run has finished; err is none on success.
struct RunDoneMsg {
  std::optional<base::Error> err;
};
// A "!" command has finished; err is empty when none.
struct BangDoneMsg {
  std::string out;
  std::string err;
};
// A step of the running turn took a steering text into the history; seal_to as for a "tool" event.
struct SteerMsg {
  std::string text;
  uint64_t seal_to = StreamHub::kAll;
};
// A manual compaction has finished; err is empty when none.
struct CompactDoneMsg {
  std::string summary;
  std::string err;
};
// The agent's idle notice.
struct NoticeMsg {
  std::string text;
};
// The update probe found a newer version.
struct UpdateMsg {
  std::string version;
};
// The settings and model list that a /model command (arg: its argument) asked for were read; view
// is none when the settings could not be, and err then says why.
struct ModelViewMsg {
  std::string arg;
  std::shared_ptr<const app::ModelView> view;
  std::string err;
};

// The four requests through which agent tasks ask the user. They travel by reference: the sender
// keeps its own reference and waits on the reply queues (each of capacity 1, so the loop's reply
// never blocks) or on the end of its own context; when that ends first it sets gone, so a request
// still waiting behind another form is dropped without a form.
struct AskRequest {
  std::atomic<bool> gone{false};  // the requester stopped waiting
  std::vector<tools::Question> qs;
  base::Chan<tools::Answers> resp{1};
  base::Chan<base::Error> errc{1};
};
struct PlanRequest {
  std::atomic<bool> gone{false};  // the requester stopped waiting
  std::string plan;
  base::Chan<bool> approve{1};
  base::Chan<std::string> feedback{1};
};
struct ToolApproveRequest {
  std::atomic<bool> gone{false};  // the requester stopped waiting
  std::string name;
  std::string args;
  base::Chan<tools::ApproveDecision> resp{1};
};
struct EscRequest {
  std::atomic<bool> gone{false};  // the requester stopped waiting
  std::string tool;
  std::string key;
  std::string mode;
  std::string justification;
  base::Chan<tools::EscalationDecision> resp{1};
};

using Message = std::variant<EventMsg, RunDoneMsg, BangDoneMsg, CompactDoneMsg, NoticeMsg, UpdateMsg, SteerMsg, ModelViewMsg,
                             std::shared_ptr<AskRequest>, std::shared_ptr<PlanRequest>,
                             std::shared_ptr<ToolApproveRequest>, std::shared_ptr<EscRequest>>;
// The loop's event queue. Shared, because tasks that post may outlive the Chat; once the interface
// has closed it is closed, and posts fail at once.
using Events = base::Chan<Message>;
inline constexpr size_t kEventsCap = 128;
// Posts m on events, waiting while the queue is full until ctx ends, then knocks wake (when
// given) so the loop looks. Fails with kClosed once the interface has closed the queue, else with
// ctx's error; the message is then dropped. Any task.
base::Status Post(Events& events, base::Chan<char>* wake, const base::Context& ctx, Message m);
// A job runs on the run task and produces the one message it posts.
using Job = std::function<Message(const base::Context&)>;

struct AskForm;
struct Popup;

// A transcript line of one kind.
Block LineBlock(BlockKind kind, std::string text);

// A block's wrapped lines kept between frames; valid while the block and the width are unchanged.
struct WrappedBlock {
  int width = 0;
  Block block;
  std::vector<std::string> lines;
};

struct Chat {
  Chat();
  ~Chat();
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // Appends b; a thinking block first closes the open tool group. Then shows the newest lines.
  void AddBlock(Block b);
  // Marks the last block done when it is a tool group; otherwise nothing.
  void CloseToolGroup();

  app::App* app = nullptr;
  std::unique_ptr<term::Screen> scr;
  std::unique_ptr<term::Reader> rd;
  base::Context ctx = base::Context::Background();
  // The loop's wake-up (capacity 1): the hub, the reader, the screen's resize hook and workers
  // TrySend on it; the loop drains every source before it waits here, so no wake-up is lost.
  std::shared_ptr<base::Chan<char>> wake = std::make_shared<base::Chan<char>>(1);
  StreamHub hub{wake};
  std::shared_ptr<Events> events = std::make_shared<Events>(kEventsCap);
  std::vector<Block> blocks;
  // Notes of the start-up (a resume that found nothing) that Run shows below its banner.
  std::vector<Block> notes;
  std::vector<tools::Todo> todos;
  bool todo_open = false;
  int todo_row_lo = 0;  // rows of the to-do panel in the last frame, [lo, hi); -1, -1 without one
  int todo_row_hi = 0;
  std::string goal_text;
  std::string status;
  Time status_at{};
  Editor ed;
  LineHistory hist;
  bool bang = false;
  int scroll_up = 0;  // never negative; 0 shows the newest lines
  bool running = false;
  std::vector<std::string> queued;  // texts typed during the run that no step has taken in yet
  bool compacting = false;  // the run is a /compact: its own result reports it, not the "compact" event
  bool models_reading = false;  // a /model waits for its ModelViewMsg
  base::CancelFunc cancel;                   // empty when idle
  std::shared_ptr<base::Chan<char>> run_done;  // closed when the run task has finished; none before the first run
  Time quit_at{};
  std::unique_ptr<Popup> pop;
  std::unique_ptr<AskForm> ask;
  std::deque<Message> waiting;  // requests that came while a form was open, in arrival order
  bool host_closed = false;
  int hint_idx = 0;
  bool mouse_on = false;
  bool dragging = false;
  int drag_a = 0;
  int drag_b = 0;
  int width = 80;
  int height = 24;
  Time last_paint{};
  bool paint_pending = false;  // a paint was skipped by the 60 ms limit and is still owed
  std::vector<WrappedBlock> wrapped;  // per block, reused by frames (a cache, never shown as is)
};

}  // namespace vyx::tui
