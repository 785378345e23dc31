// The list popups of the full-screen chat (/model and /resume), the restoring of a chosen saved
// session, and the saving of the mouse preference. Event-loop task only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vyx-harness/store/store.h"
#include "vyx-harness/tui/chat.h"

namespace vyx::tui {

// Rebuilds the transcript from the root agent's history under a header, with a notice below it
// when not empty (the event loop's).
using ReplayFn = std::function<void(const std::string& header, const std::string& notice)>;

// Opens the "选择模型" popup of the models of a view (app::ReadModelView); a choice switches this
// session's model.
void OpenModelPopup(Chat& chat, std::shared_ptr<const app::ModelView> view);
// Opens the "恢复会话" popup of the 20 newest saved sessions; a choice restores that session.
void OpenResumePopup(Chat& chat, ReplayFn replay);
// Restores a saved session and replays it, unless a run is active (a restore would replace the
// history and to-do list under the running turn).
void DoRestoreByInfo(Chat& chat, const store::SessionInfo& info, const ReplayFn& replay);
// Saves the mouse preference in the settings file; nothing is saved when it cannot be read, and
// a failed save is ignored.
void SaveMousePref(bool on);

// "MM-DD HH:MM" in local time, "更早" without a time.
std::string SessionTime(const std::optional<std::chrono::system_clock::time_point>& when);

}  // namespace vyx::tui
