// Locks a process holds on a file of a folder for as long as it keeps the descriptor (flock): the
// system lets them go when the process ends, however it ends, so a lock is never left stale.
// Any thread; a lock belongs to its descriptor, so two holders in one process exclude each other
// too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace base {

// Takes the lock of the file `name` of the open folder dir_fd, making it (mode 0600) when missing,
// never through a link: the descriptor that holds it, nothing when another holder has it, or the
// error (texts name the file under shown_dir). A lock file that its holder removed while this one
// was taking it is never the one held.
Result<std::optional<UniqueFd>> TryLockFileAt(int dir_fd, const std::string& name, std::string_view shown_dir);

// Removes the lock file `name` that `held` holds, then lets the lock go: a taker that finds the
// file afterwards makes a new one.
void RemoveLockFileAt(int dir_fd, const std::string& name, UniqueFd held);

}  // namespace base
