// tavlo as a release build would be, for the update tests: the launcher "tavlo" and the window
// program "tavlo-window" (TAVLO_RELEASE_WINDOW) of a release, each the same entry with the release
// version "0.0.1-alpha.41" (TAVLO_RELEASE_VERSION replaces it, "dev" included) and the built-in
// release addresses from TAVLO_RELEASE_HARNESS_BASE, TAVLO_RELEASE_DESKTOP_BASE and
// TAVLO_RELEASE_TAG_HOST when set. Only this pair reads these variables.
#include <cstdlib>
#include <string>

#include "tavlo/internal/desktop/update/version.h"
#include "tavlo/program.h"
#include "tavlo/window.h"

namespace {

void Override(const char* name, std::string& value) {
  if (const char* v = std::getenv(name); v && *v) value = v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string version = "0.0.1-alpha.41";
  Override("TAVLO_RELEASE_VERSION", version);
  tavlo::desktop::SetAppVersion(version);
  tavlo::desktop::ReleaseSites sites = tavlo::desktop::BuiltinSites();
  Override("TAVLO_RELEASE_HARNESS_BASE", sites.harness_base);
  Override("TAVLO_RELEASE_DESKTOP_BASE", sites.desktop_base);
  Override("TAVLO_RELEASE_TAG_HOST", sites.tag_host);
  tavlo::desktop::SetBuiltinSites(sites);
#ifdef TAVLO_RELEASE_WINDOW
  (void)argc;
  (void)argv;
  return tavlo::RunWindow();
#else
  return tavlo::Main(argc, argv);
#endif
}
