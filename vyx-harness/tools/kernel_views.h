// The kernel's views of processes and of the system (/proc, /sys and the file systems mounted
// beneath them): the file tools never open them, whatever the policy. Read there, a file tool that
// runs inside the harness would hand the model the harness's own environment (its keys), memory
// or open files; written there, it would change the system. A path is refused by its name and by
// where it leads (links resolved), and every descriptor the tools open is refused by the file
// system it is on, so neither "..", nor a link, nor another mount of the same views leads in.
// Every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vyx::tools {

// The payload of the refusal.
struct KernelView {};

// "access to PATH is refused: ..." (path as the model gave it): it is in the kernel's views.
base::Error KernelViewRefusal(std::string_view path);

// Refuses a resolved absolute path under /proc or /sys, by its name or by its real path (the
// deepest existing folder's links resolved).
base::Status RefuseKernelPath(std::string_view path, const std::string& resolved);

// Refuses an open descriptor on one of the kernel's view file systems.
base::Status RefuseKernelFd(std::string_view path, int fd);

// Whether the open folder fd is on one of them (a tree walk passes over such folders).
bool OnKernelView(int fd);

// Opens resolved as named (flags as for open, O_CLOEXEC added; links followed, but never a
// process's magic links such as /proc/PID/fd/N or /dev/fd/N, where the kernel can tell them) and
// refuses what lies in the views. Other failures read "OP RESOLVED: why".
base::Result<base::UniqueFd> OpenOutsideKernelViews(std::string_view path, const std::string& resolved, int flags,
                                                    std::string_view op);

}  // namespace vyx::tools
