// The seccomp filter of a confined process: it keeps the process from the kernel objects that the
// user's other programs share with it and that no file rule covers.
// Refused with EPERM ("Operation not permitted", a sandbox denial):
//   - socket() of AF_UNIX, and socketpair() of AF_UNIX but for stream and sequenced-packet pairs
//     (a datagram socket, paired or not, can still be sent through to any datagram socket by its
//     address): through one it could talk to every program of the user that listens on one (the
//     session bus, a terminal multiplexer, the display server, agents), none of which is confined;
//   - the kernel keyring (add_key, request_key, keyctl): the user's keyring holds Kerberos caches
//     and mount passwords of every program of the user;
//   - unless the process has an IPC namespace of its own: System V shared memory, semaphores and
//     message queues and POSIX message queues, which any program of the user reaches by number or
//     name (the display's shared-memory images among them).
// Refused with ENOSYS, as by a kernel without them, since programs fall back to other calls:
// io_uring, which makes sockets without socket(); inotify and fanotify, whose marks tell the names
// of files made and opened in folders the process may not read; the x32 system calls.
// The 32-bit system calls of the same machine are filtered alike (socketcall's socket and
// socketpair and the multiplexed `ipc` call refused whole: their arguments lie in memory the
// filter cannot read); every other architecture is refused.
//
// Thread safety: pure functions; InstallSyscallFilter is async-signal-safe.
#pragma once

#include <linux/filter.h>

#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace base {

// The filter as a classic BPF program for this machine; own_ipc_namespace leaves the IPC calls
// alone (for a process whose System V and POSIX IPC objects are its own).
const std::vector<sock_filter>& SyscallFilter(bool own_ipc_namespace);

// Async-signal-safe (in a child between fork and exec): puts this thread under the filter for
// good; no_new_privs must be set (or CAP_SYS_ADMIN held). 0 or the errno.
int InstallSyscallFilter(const std::vector<sock_filter>& program);

// A memory file holding the program, at offset 0, for a launcher that loads it from a
// descriptor (bubblewrap's --seccomp). Close-on-exec; hand it on through ProcessOptions::keep_fds.
Result<UniqueFd> SyscallFilterFile(bool own_ipc_namespace);

}  // namespace base
