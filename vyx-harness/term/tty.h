// Whether a file descriptor is a terminal, as the front ends decide between full screen, line mode
// and prompting. Safe from any thread.
#pragma once

namespace vyx::term {

// True when fstat(fd) succeeds and fd is a character device. Any character device counts (the null
// device too), not only terminals; pipes, regular files and closed descriptors do not.
bool IsTTY(int fd);

}  // namespace vyx::term
