// Whether a file descriptor is a terminal, as the front ends decide between full screen, line mode
// and prompting. Safe from any thread.
#pragma once

namespace vyx::term {

// True when fd is a terminal. Other character devices (the null device a job's input often is)
// are not: a program started with its input on /dev/null goes to line mode and asks nothing.
bool IsTTY(int fd);

}  // namespace vyx::term
