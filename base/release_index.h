// What both programs read alike on the maker's download server: its address (a build setting,
// VYX_DOWNLOAD_HOST), the two release trees below it, the platform folder of this build, and the
// links of a folder's HTML index page. Pure functions and constants; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#ifdef VYX_DOWNLOAD_HOST
#define VYX_DOWNLOAD_HOST_CONFIGURED true
#else
#define VYX_DOWNLOAD_HOST "https://downloads.vyx.example"
#define VYX_DOWNLOAD_HOST_CONFIGURED false
#endif

namespace base::release {

// The download server, without a trailing "/".
inline constexpr char kDownloadHost[] = VYX_DOWNLOAD_HOST;
// Whether the build named the download server; without it kDownloadHost is a placeholder that no
// one serves (the desktop then neither checks for nor downloads anything from it).
inline constexpr bool kDownloadHostConfigured = VYX_DOWNLOAD_HOST_CONFIGURED;
// The harness release tree and the desktop release tree.
inline constexpr char kHarnessBase[] = VYX_DOWNLOAD_HOST "/vyx-harness";
inline constexpr char kDesktopBase[] = VYX_DOWNLOAD_HOST "/tavlo";

// The platform folder of this build's releases: a release for one operating system cannot run
// on another, so it is fixed when the program is built.
#if defined(__APPLE__)
inline constexpr char kPlatformDir[] = "macos";
#else
inline constexpr char kPlatformDir[] = "linux";
#endif

// One link of an index page: the name without its one trailing "/", and whether it had one.
struct IndexLink {
  std::string name;
  bool is_dir = false;
};

// Every `<a href="X">` of page in page order, duplicates included, X exactly as written (nothing
// is decoded). Skipped: names that are empty once a trailing "/" is dropped, "..", and names
// beginning with "?" (sort links) or "/" (absolute links).
std::vector<IndexLink> IndexLinks(std::string_view page);

}  // namespace base::release
