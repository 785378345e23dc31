// The desktop settings file and the session index files in one folder. A Store keeps no state
// between calls: every load reads the file, every save replaces it whole (mode 0600, synced) under
// the package's one write lock, so a reader sees the old file or the new one. Any thread; nothing
// is locked across processes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tavlo/internal/appcfg/config.h"

namespace tavlo::appcfg {

struct Store {
  std::string dir;

  // The defaults when config.json is missing (no error); the defaults and the error when it
  // cannot be read; otherwise the file decoded over the defaults (text that is not JSON leaves
  // the defaults, without an error).
  base::Result<Config> Load() const;
  // Writes config.json with two-space indentation in field order and no final newline; creates
  // the folder (0755) first.
  base::Status Save(const Config& config) const;
  // The index text of a key unchanged; empty and no error when it was never saved.
  base::Result<std::string> LoadIndex(std::string_view key) const;
  // Stores the text unchanged (no check that it is JSON).
  base::Status SaveIndex(std::string_view key, std::string_view text) const;
};

// "index-" + key + ".json", every character outside A-Z a-z 0-9 "_" "-" replaced by one "_".
std::string IndexFileName(std::string_view key);

}  // namespace tavlo::appcfg
