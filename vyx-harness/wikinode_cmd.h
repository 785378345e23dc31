// `vyxh wikinode` and the texts it hands the agent. Main-thread only.
#pragma once

#include <string>
#include <vector>

namespace vyx::cli {

// Runs the wiki task node until SIGINT or SIGTERM, then returns (status 0 for the dispatcher).
// Flag errors end the process with status 2, settings and start errors through Fatal.
void RunWikinodeCmd(const std::vector<std::string>& words);

// Every entry trimmed, empty ones dropped, order kept.
std::vector<std::string> CleanCaps(const std::vector<std::string>& caps);

// What the agent is told for a claimed task; a blank detail is left out.
std::string TaskInstruction(const std::string& title, const std::string& detail);

}  // namespace vyx::cli
