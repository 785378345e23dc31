// The input side of the full-screen chat: what each key, mouse report and paste does, the
// submission of the input line (a model run, steering of the active run, a "!" command or a slash
// command) and quitting. Every function runs on the event-loop task; those returning bool return
// true when the interface is to end.
#pragma once

#include <string>
#include <string_view>

#include "vyx-harness/term/input.h"
#include "vyx-harness/tui/chat.h"

namespace vyx::tui {

// A second idle Ctrl+C within this time quits.
inline constexpr std::chrono::seconds kQuitWindow{3};
inline constexpr int kWheelStep = 3;

bool HandleInput(Chat& chat, const term::Event& ev);
// A form takes every key while open, else a popup, else the main screen's keys.
bool HandleKey(Chat& chat, const term::KeyEv& key);
struct KeyResult {
  bool quit = false;
  bool handled = false;
};
KeyResult ControlKey(Chat& chat, const term::KeyEv& key);
// Line editing and character input; never quits.
void LineEditKey(Chat& chat, const term::KeyEv& key);
// A paste while a form is open goes into the form; false when no form is open.
bool ModalInsert(Chat& chat, std::string_view text);
bool InterruptKey(Chat& chat);
bool EnterKey(Chat& chat);
bool Submit(Chat& chat, const std::string& text);
// delta -1: Up, +1: Down; moves the slash hint while hints show, else walks the history.
void NavHintOrHist(Chat& chat, int delta);
// auto -> plan -> approve-each -> auto.
void CycleMode(Chat& chat);
void EnterBang(Chat& chat);
void LeaveBang(Chat& chat);
void ToggleMouse(Chat& chat);
void ToggleLastFold(Chat& chat);
void HandleMouse(Chat& chat, const term::MouseEv& ev);
// Unfolds or folds the thinking block or tool group drawn on transcript line `line`.
void ClickExpand(Chat& chat, int line);
// A status text shown for 3 s.
void SetStatus(Chat& chat, std::string text);

}  // namespace vyx::tui
