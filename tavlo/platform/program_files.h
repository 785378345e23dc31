// The desktop program's two files. The launcher "tavlo" is what users, the harness's plugin entry
// and a self-update start: it runs console-shim and test-serve itself and links no GTK or WebKit,
// so those start fast. For the window it execs the window program "tavlo-window" beside it, with
// the same arguments. Both processes name the launcher to others as the desktop program.
#pragma once

#include <string>

#include "base/error.h"

namespace tavlo::platform {

inline constexpr char kLauncherFile[] = "tavlo";
inline constexpr char kWindowFile[] = "tavlo-window";

// The file named name in the folder of file (a sibling: the window program beside the launcher,
// or the launcher beside the window program). Pure.
std::string Beside(const std::string& file, const std::string& name);

// The desktop program as the desktop names it to others (the plugin wrapper and settings entry of
// the tool server, the self-update's swap, relaunch and clean-up): the file set by
// SetDesktopProgram, else the running executable. Any thread.
base::Result<std::string> DesktopProgram();
// For the window program's entry, before anything else runs: the launcher beside it.
void SetDesktopProgram(std::string launcher);

}  // namespace tavlo::platform
