// The artifacts folder of one harness: full outputs that were cut for the model (long command
// output, complete grep and glob lists) are saved here and their path is shown instead. The
// folder is made by the first save (most runs save nothing, and a folder made and removed again
// costs every start) and lives until the harness closes; files are never removed one by one. Save
// may run from several tool tasks at once.
//
// Saved outputs can hold whatever a command printed, secrets included, so the folders live in the
// settings home ("artifacts" there), which every command of every session is denied: the file
// tools and the commands of the harness that made a folder are granted it again (Paths()), nobody
// else's are. A folder is held locked while its store lives; the first save of a store removes
// the folders whose stores are gone without cleaning up (a killed harness).
//
// The folder is kept open by descriptor from its creation and written through that, never through
// the path, and Cleanup removes the path only while it still is that folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/unique_fd.h"

namespace vyx::tools {

class Artifacts {
 public:
  // A store whose private folder (mode 0700, a random name) is made inside parent by its first Save;
  // parent is made (0700) when missing, never through a link at its last part.
  static std::shared_ptr<Artifacts> Create(std::string parent);
  // A store over an existing folder (made by another store); Cleanup() would remove it too. A
  // folder that cannot be opened (or is a link) gives a store whose saves fail.
  static std::shared_ptr<Artifacts> Open(std::string dir);
  // A store whose folder is exactly dir, owned by the caller and kept beyond the store: made (mode
  // 0700, never through a link) by the first save when missing, taken as it is when it exists
  // (names already taken are skipped), never swept. For a server conversation, whose history
  // names these files across unloads and restarts.
  static std::shared_ptr<Artifacts> At(std::string dir);

  Artifacts(const Artifacts&) = delete;
  Artifacts& operator=(const Artifacts&) = delete;

  // Writes text to "<kind>-<n>.txt" (mode 0644), n counting saves of every kind from 1, and returns
  // the file's full path. A name that is taken (another store over the same folder) is skipped,
  // never overwritten. Kinds in use: "bash", "grep", "glob". Fails after Cleanup.
  base::Result<std::string> Save(std::string_view kind, std::string_view text);
  // The folder's path; empty while a store of Create has saved nothing.
  std::string Dir() const;
  // The folder by its path and its real path (once), for the grants of the harness's own commands
  // and file tools; none while nothing was saved (and no folder is open) or after Cleanup.
  std::vector<std::string> Paths() const;
  // Removes the folder and everything in it, and ends the store (later saves fail). Harmless when
  // repeated or when the folder is already gone or was never made; what now stands at the folder's
  // path but is not the folder is left alone.
  void Cleanup();

 private:
  Artifacts(std::string parent, std::string dir, base::UniqueFd fd, bool make_dir = false)
      : parent_(std::move(parent)), make_dir_(make_dir), dir_(std::move(dir)), fd_(std::move(fd)) {}
  // The folder's descriptor, the folder made first when this store has none yet.
  base::Result<int> Folder() VYX_REQUIRES(mu_);

  const std::string parent_;  // where Create's store makes its folder; "" for Open's and At's
  const bool make_dir_;       // At's: dir_ is made by the first save when missing
  mutable base::Mutex mu_;
  std::string dir_ VYX_GUARDED_BY(mu_);
  base::UniqueFd fd_ VYX_GUARDED_BY(mu_);  // the folder, opened when it was made; kept until the end
  bool closed_ VYX_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> seq_{0};
};

// The parent of the artifacts folders of a settings home: "artifacts" in its real path.
std::string ArtifactsParent(const std::string& settings_home);

// Save through a store that may be absent: fails with "artifacts store unavailable" without one.
base::Result<std::string> SaveArtifact(Artifacts* store, std::string_view kind, std::string_view text);

}  // namespace vyx::tools
