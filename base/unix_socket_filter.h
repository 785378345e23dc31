// The seccomp filter that keeps a confined process from making unix-domain sockets: through one it
// could talk to every program of the user that listens on one (the session bus, a terminal
// multiplexer, the display server, agents), none of which is confined, whatever the file rules.
// Refused with EPERM ("Operation not permitted", a sandbox denial): socket() of AF_UNIX, and
// socketpair() of AF_UNIX but for stream and sequenced-packet pairs (a datagram socket, paired
// or not, can still be sent through to any datagram socket by its address). Refused with ENOSYS,
// as by a kernel without them: io_uring, which makes sockets without socket(), and the x32 system
// calls. The 32-bit system calls of the same machine are filtered alike (socketcall's socket and
// socketpair refused whole: its arguments lie in memory the filter cannot read); every other
// architecture is refused.
//
// Thread safety: pure functions; InstallUnixSocketFilter is async-signal-safe.
#pragma once

#include <linux/filter.h>

#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace base {

// The filter as a classic BPF program for this machine.
const std::vector<sock_filter>& UnixSocketFilter();

// Async-signal-safe (in a child between fork and exec): puts this thread under the filter for
// good; no_new_privs must be set (or CAP_SYS_ADMIN held). 0 or the errno.
int InstallUnixSocketFilter(const std::vector<sock_filter>& program);

// A memory file holding the program, at offset 0, for a launcher that loads it from a
// descriptor (bubblewrap's --seccomp). Close-on-exec; hand it on through ProcessOptions::keep_fds.
Result<UniqueFd> UnixSocketFilterFile();

}  // namespace base
