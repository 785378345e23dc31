// The browser panel's downloads on GTK: WebKit writes each into a folder of its own in staging (a
// private folder of the desktop, emptied here first); a finished one moves into the user's
// download folder under a fresh name (panel_download.h), a failed one is dropped. Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace tavlo::platform::gtk {

// For every download of context's views, for the rest of the process; private_folders are the
// folders a download never lands in.
void KeepDownloadsApart(WebKitWebContext* context, const std::string& staging, std::vector<std::string> private_folders);

}  // namespace tavlo::platform::gtk
