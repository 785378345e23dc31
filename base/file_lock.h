// Locks a process holds on a file of a folder for as long as it keeps the descriptor (flock): the
// system lets them go when the process ends, however it ends, so a lock is never left stale.
// Any thread; a lock belongs to its descriptor, so two holders in one process exclude each other
// too. Every lock of both programs is taken here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace base {

// Takes the lock of the file `name` of the open folder dir_fd, making it (mode 0600) when missing,
// never through a link: the descriptor that holds it, or nothing when another holder has it and
// `wait` is false (with `wait`, waits for that holder to let go); else the error (texts name the
// file under shown_dir). A lock file that its holder removed while this one was taking it is
// never the one held: the lock is taken again on the file under the name.
Result<std::optional<UniqueFd>> LockFileAt(int dir_fd, const std::string& name, std::string_view shown_dir,
                                           bool wait);

// Takes the lock of the open file or folder fd itself, without waiting: true when taken (held
// while fd stays open), false when another holder has it; else the error (texts name shown). A
// folder's lock is the folder's own: removing or renaming its files never lets it go.
Result<bool> LockOpenFile(int fd, std::string_view shown);

// LockFileAt for the file at path, whose folder is reached by its path. A lock held elsewhere
// without `wait` fails at once with kind kAlreadyExists ("PATH is locked by another process").
// For "one process at a time" over a folder.
Result<UniqueFd> LockFile(const std::string& path, bool wait);

// Removes the lock file `name` that `held` holds, then lets the lock go: a taker that finds the
// file afterwards makes a new one.
void RemoveLockFileAt(int dir_fd, const std::string& name, UniqueFd held);

}  // namespace base
