// The tree walk shared by glob and grep: every non-folder entry below a root, in a fixed order
// (depth first, the entries of each folder in byte order of their names), without following
// symbolic links and without entering version-control metadata folders (".git", ".hg", ".svn") nor
// the agent's own folder (".vyx"), unless the root is one. Folders are read by several threads at once; the order of the result does
// not depend on that. Every folder and file is opened beneath the root's descriptor without
// following links, so a folder swapped for a link during the walk is skipped, never entered.
// Folders of the kernel's views (/proc, /sys) are never read.
// Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace vyx::tools {

// What a walked entry is, as far as the folder listing tells without a status call. kUnknown only
// where the file system gives no type; callers that care look at the file itself.
enum class EntryKind : uint8_t { kRegular, kSymlink, kOther, kUnknown };

struct WalkEntry {
  std::string rel;  // "/"-separated path below the root; "." when the root itself is not a folder
  EntryKind kind = EntryKind::kUnknown;
  struct timespec mtime = {-1, -1};  // the modification time (of a link itself), when asked for
};

// Decides on the walking threads whether an entry is listed. Called concurrently.
using WalkFilter = std::function<bool(const std::string& rel, EntryKind kind)>;

// Where a walk starts: its path (for names) and its descriptor (O_PATH will do); without a
// descriptor (a missing root) nothing is listed. Folders named in skip ("/"-separated paths below
// the root) are not entered.
struct WalkRoot {
  std::string path;
  base::UniqueFd fd;
  std::vector<std::string> skip = {};
};

// Opens path as a walk root, following a link at its end.
WalkRoot OpenWalkRoot(const std::string& path);

// Lists the non-folder entries below root in walk order (only those keep accepts, when given).
// Folders that cannot be read (a missing root included) are skipped without error. A root that is
// not a folder is listed as the single entry ".". The only failure is the context's error once it
// is done: the walk then stops at once. With with_mtime each listed entry's modification time is
// read by its folder's descriptor, and entries gone meanwhile are left out.
base::Result<std::vector<WalkEntry>> WalkFiles(const base::Context& ctx, const WalkRoot& root,
                                               const WalkFilter& keep = nullptr, bool with_mtime = false);

// Opens an entry that the walk listed (rel as given; "." is the root itself) beneath the root,
// without following links. The descriptor, or -1 with errno set.
int OpenEntry(const WalkRoot& root, const std::string& rel, int flags);

// The path of an entry: root joined with rel ("." gives root itself).
std::string EntryPath(const std::string& root, const std::string& rel);

// Runs fn(i) for every i below n on a few threads (the calling one included) and returns when all
// are done. Stops handing out indexes once ctx is done and then returns its error. fn must be safe
// to run concurrently for different indexes.
base::Status ParallelFor(const base::Context& ctx, size_t n, const std::function<void(size_t)>& fn);

// The number of threads the walk and the searches use.
int SearchThreads();

}  // namespace vyx::tools
