// The working modes of vyxh: full screen (a terminal), line mode and the single-task mode. Each
// builds one application object, runs, and cleans up; errors end the process through Fatal.
#pragma once

#include <string>
#include <vector>

namespace vyx::cli {

void RunChat(bool resume, bool plan);
void RunPlain(bool resume);
// words: every argument from the first one on; joined with blanks and trimmed into the task.
void RunTaskCmd(const std::vector<std::string>& words);

}  // namespace vyx::cli
