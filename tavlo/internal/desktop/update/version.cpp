#include "tavlo/internal/desktop/update/version.h"

#include "base/mutex.h"
#include "base/release_index.h"

#ifndef TAVLO_VERSION
#define TAVLO_VERSION "dev"
#endif
// The host of the maker's source-hosting service (a build setting).
#ifndef TAVLO_TAG_HOST
#define TAVLO_TAG_HOST "https://git.vyx.example"
#endif

namespace tavlo::desktop {
namespace {

base::Mutex mu;
std::string& Version() VYX_REQUIRES(mu) {
  static std::string v = TAVLO_VERSION;
  return v;
}
ReleaseSites& Sites() VYX_REQUIRES(mu) {
  // A build without a download server has no release trees: nothing resolves the placeholder.
  static ReleaseSites s = base::release::kDownloadHostConfigured
                              ? ReleaseSites{base::release::kHarnessBase, base::release::kDesktopBase, TAVLO_TAG_HOST}
                              : ReleaseSites{"", "", TAVLO_TAG_HOST};
  return s;
}

}  // namespace

std::string AppVersion() {
  base::MutexLock lock(mu);
  return Version();
}

ReleaseSites BuiltinSites() {
  base::MutexLock lock(mu);
  return Sites();
}

void SetAppVersion(std::string version) {
  base::MutexLock lock(mu);
  Version() = std::move(version);
}

void SetBuiltinSites(ReleaseSites sites) {
  base::MutexLock lock(mu);
  Sites() = std::move(sites);
}

}  // namespace tavlo::desktop
