// The desktop's version text and the addresses it fetches releases and release notes from. All
// are fixed when the program is built; only the test program tavlo_release replaces them (before
// anything else runs), so a test can point them at a loopback server. Any thread.
#pragma once

#include <string>

namespace tavlo::desktop {

// Fixed when the program is built (-DTAVLO_VERSION=..., "0.0.1-alpha.41" in a release build);
// "dev" for a development build. The updater, the tool server and test-serve report it.
std::string AppVersion();

struct ReleaseSites {
  std::string harness_base;  // the harness release tree (no trailing "/")
  std::string desktop_base;  // the desktop release tree
  std::string tag_host;      // the source-hosting service in front of its tag records
};
// The built-in bases of the download server and the tag service's host (build settings). Both
// bases are "" in a build that names no download server (VYX_DOWNLOAD_HOST): updates are then not
// configured, and no check or download reaches out.
ReleaseSites BuiltinSites();

// For tavlo_release only.
void SetAppVersion(std::string version);
void SetBuiltinSites(ReleaseSites sites);

}  // namespace tavlo::desktop
