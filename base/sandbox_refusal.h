// Which refusal of a failed confined program the sandbox made, decided from what the sandbox
// refuses, not from the program's words alone: each error line's paths (quoted, absolute, or a
// "program: NAME: error" field) are checked against the rules the program ran under and against
// what exists outside its view. A program's own refusal (a file of mode 000 in the workspace,
// ssh's "Permission denied (publickey)") names no path the sandbox keeps from it, and is none.
//
//   - write outside the workspace: a refused write (EACCES, EROFS, EPERM) of a path outside what
//     the rules let it write;
//   - read outside the workspace: a refused read of a path the rules hide or keep unread (the home
//     folders under the read limit), also one it was shown as missing (ENOENT) that exists;
//   - unix socket: EPERM for a path that is a socket, or for a socket or connection the line
//     names without a path (the system call filter refuses unix-domain sockets);
//   - capability: EPERM for a path it may write, as root (a confined program holds none);
//   - terminal: a refused terminal device (a program under a limit opens none of the user's);
//   - shared temporary folder: a refused change of a path in a temporary folder other than the
//     program's own ($TMPDIR): read-only (EROFS), or refused (EACCES, EPERM) where the modes would
//     let the user remove it and the change was no plain write of a file (which the sandbox lets
//     through): a move or removal.
//
// Thread safety: pure functions of the rules, the output and the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/sandbox.h"

namespace base {

enum class RefusalKind { kWrite, kRead, kSocket, kCapability, kTerminal, kSharedTemp };

struct SandboxRefusal {
  RefusalKind kind = RefusalKind::kWrite;
  std::string path;  // absolute; "" where the line names none
  std::string line;  // the error line that tells it, trimmed
};

// "write outside the workspace", "read outside the workspace", "unix socket", "capability",
// "terminal", "change in a shared temporary folder (the command's own is $TMPDIR)".
std::string_view RefusalKindText(RefusalKind kind);

// The first refusal of output that the rules explain, for a program that ran in cwd (absolute)
// under rules with a limit on; nothing where none is the sandbox's.
std::optional<SandboxRefusal> FindSandboxRefusal(const SandboxRules& rules, const std::string& cwd,
                                                 std::string_view output);

}  // namespace base
