// The slash commands of the full-screen chat: the nine commands of the shared table, with the
// texts the full screen shows. Event-loop task only.
#pragma once

#include <string>

#include "vyx-harness/tui/chat.h"

namespace vyx::tui {

struct SlashResult {
  bool handled = false;
  bool quit = false;  // only "/exit" and "/quit"
};

// The commands without argument; not handled: any other line (/model and /resume included).
SlashResult HandleSlash(Chat& chat, const std::string& line);
// "/model" (the popup) and "/model provider/model" (a direct switch of this session's model).
// The settings and the model list are read on a task of their own (the list of a provider that
// only the environment names is asked of its endpoint), so the screen and the keys go on
// meanwhile; ModelViewRead finishes the command when they arrive.
void ModelSlash(Chat& chat, const std::string& line);
void ModelViewRead(Chat& chat, const ModelViewMsg& msg);
// "/resume" (the popup) and "/resume N" (the N-th saved session, newest first).
void ResumeSlash(Chat& chat, const std::string& line);

// The help text: 13 lines, no line feed at the end.
std::string FullScreenHelp();

}  // namespace vyx::tui
