// The file work of a desktop self-update: unpacking the release archive and swapping the running
// program (bundle or plain executable) for the unpacked one. Any thread; one update at a time.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tavlo::desktop {

// Unpacks archive into folder, entries in archive order. Entries whose target would not lie in
// folder are skipped; folders are made 0755; every other entry (links included) becomes a plain
// file with the entry's permission bits (0644 when they are all zero). libzip is opened at the
// first call; without it the error says so.
base::Status Unzip(const std::string& archive, const std::string& folder);

// Copies src to dst (created or truncated) and gives dst exactly mode.
base::Status CopyFile(const std::string& src, const std::string& dst, mode_t mode);

// Swaps the program at exe (the launcher) for the one unpacked in folder and returns the new
// launcher: a bundle for "tavlo.app" of folder (the old one kept as BUNDLE.old), or the plain pair
// "tavlo" and "tavlo-window" of folder, both needed, each copied to its installed path + ".new"
// and renamed over it, the window program first (its old file kept as tavlo-window.old, and put
// back when the launcher cannot be renamed).
base::Result<std::string> InstallTavlo(const std::string& folder, const std::string& exe);

}  // namespace tavlo::desktop
