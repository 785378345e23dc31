// The relaunch wait of a self-update: a new tavlo started with "--wait-pid=N" waits for the old
// process N to end before it goes on, and notes both steps in "update-relaunch.log".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavlo {

// Honours the first "--wait-pid=" argument after the program name: a number above 0 is waited
// for (at most 15 s, then 1 s more) with the lines "wait" and "go"; 0, a negative number or no
// number returns at once without a line. The argument stays in the list.
void WaitRelaunchParent(const std::vector<std::string>& args);

// Appends "DATE TIME pid=SELF wait-old=PID STEP" to update-relaunch.log (created 0600) in the
// "tavlo" folder of the user configuration folder, only when that folder exists. Failures are
// ignored.
void RelaunchLogLine(pid_t pid, const std::string& step);

// Polls every 100 ms until a signal 0 to pid finds no such process or the limit passes (a
// permission error counts as still running).
void WaitProcessExit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace tavlo
