// The full-screen chat's event loop and its runs: Run takes over the terminal and owns the Chat
// on one task until the user quits, standard input ends or the context is cancelled; it applies
// the messages other tasks post, starts runs (a model turn, a "!" command, a manual compaction)
// on run tasks of their own and fills the transcript from what they report.
//
// Every function here but ResolveMouseOn and ProbeUpdate runs on the event-loop task (or,
// in tests, on the one task that owns the Chat).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "vyx-harness/tui/chat.h"

namespace vyx::app {
class App;
}

namespace vyx::tui {

// The interval at which a running interface repaints without news (elapsed times move).
inline constexpr std::chrono::milliseconds kTickEvery{500};
// How long leaving waits for a cancelled run.
inline constexpr std::chrono::seconds kFinishWait{2};
// The update probe's limit.
inline constexpr std::chrono::seconds kProbeLimit{5};

// A chat for app: the editor with "> ", the history file's lines and the mouse preference.
std::unique_ptr<Chat> NewChat(app::App* app);
// The mouse preference: VYX_MOUSE when set and not empty ("0" and "false" in any case: off),
// else the settings' "mouse" (on when absent or unreadable).
bool ResolveMouseOn();

// Runs the interface until it ends. Fails only when the terminal cannot be taken over
// ("进入全屏失败: ..."). Every way out first closes the host and the event queue, so no agent task
// stays blocked on a form or on a full queue; a quit and the end of ctx then cancel an active run
// and wait for it at most kFinishWait (and save its turn when it ended); the end of input returns
// at once.
base::Status Run(Chat& chat, const base::Context& ctx);

void HandleMsg(Chat& chat, Message m);
// seal_to: a StreamHub mark taken when the event happened (see EventMsg).
void ApplyEvent(Chat& chat, const std::string& kind, const std::string& detail, uint64_t seal_to = StreamHub::kAll);
// A model run of RunAutoGoal on text, unless a run is active.
void StartRun(Chat& chat, const std::string& text);
// Starts job on a run task of its own; its message comes back on the event queue.
void Launch(Chat& chat, Job job);
// Leaves the running state and cancels the run's context; false when nothing was running.
bool EndRun(Chat& chat);
void FinishStream(Chat& chat, const std::optional<base::Error>& err);
void FinishBang(Chat& chat, const std::string& out, const std::string& err);
// A "!" command: refused while running, "用法: !<命令>" when empty.
void ExecBang(Chat& chat, const std::string& command);
// Cancels an active run and waits at most kFinishWait for its task; true when no run is left.
bool FinishRun(Chat& chat);
bool IsCanceledErr(std::string_view err);
void SealHub(Chat& chat, uint64_t mark = StreamHub::kAll);
// After a run: the texts typed during it that no step took in start the next run (shown first),
// or are dropped with a note when the run was cancelled.
void RunQueued(Chat& chat, bool canceled);
// Texts the user typed, each as a "> " line, after the tool group before them is closed.
void ShowTyped(Chat& chat, const std::vector<std::string>& texts);
void PushToolEvent(Chat& chat, const std::string& line);
// Rebuilds the transcript from the root agent's history under a header, with a notice below it
// when not empty (where the user sees it however long the history is).
void ResetForReplay(Chat& chat, const std::string& header, const std::string& notice = "");
void ReplayHistory(Chat& chat);
// Saves the session; a failure is shown as "保存会话失败: ...".
void SaveShown(Chat& chat);
// The update probe, on a task of its own: posts an UpdateMsg for a newer release, silent otherwise.
void ProbeUpdate(std::shared_ptr<Events> events, std::shared_ptr<base::Chan<char>> wake, base::Context ctx);

}  // namespace vyx::tui
