// The working modes of vyxh: full screen (a terminal), line mode and the single-task mode. Each
// builds one application object, runs, and cleans up; errors end the process through Fatal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace vyx::app {
class App;
}

namespace vyx::cli {

// The application object as every mode builds it (the default skill "vyx-usage"); a failure ends
// the process through Fatal. The end of `start` cuts the plugins' start short. The caller ends it:
// StopBackground, then Close.
std::unique_ptr<app::App> BootApp(const base::Context& start = base::Context::Background());

void RunChat(bool resume, bool plan);
void RunPlain(bool resume);
// words: every argument from the first one on; joined with blanks and trimmed into the task.
void RunTaskCmd(const std::vector<std::string>& words);

}  // namespace vyx::cli
