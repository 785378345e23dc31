// Where a download of the browser panel ends: WebKit writes it into a private folder of the
// desktop, and once it is finished it moves into the user's download folder under a fresh name. A
// page never overwrites a file by downloading, never writes through a link planted where the
// download lands, and never reaches the desktop's or the harness's own folders.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo::platform {

// The user's download folder: xdg (the XDG download folder, "" when unset) unless it is unset or
// the home folder itself, else "Downloads" in the home folder.
std::string DownloadFolder(const std::string& xdg, const std::string& home);

// The name a download is saved under: the last path element of suggested, without leading dots
// and blanks (a download never makes a hidden file), control characters as "_", at most 200
// bytes; "download" when nothing is left.
std::string DownloadName(std::string_view suggested);

// The n-th name tried after name is taken (n from 1): "stem (n).ext", the extension being what
// follows the last dot.
std::string NumberedName(const std::string& name, int n);

// Moves the finished file staged into folder (made, mode 0755, when missing) as name, or as the
// first numbered name that is free: nothing there is replaced, and a link that stands at the new
// name counts as taken. The folder is refused when, as opened, it lies in one of off_limits.
// Answers the file's new path.
base::Result<std::string> PlaceDownload(const std::string& staged, const std::string& folder, const std::string& name,
                                        const std::vector<std::string>& off_limits);

}  // namespace tavlo::platform
