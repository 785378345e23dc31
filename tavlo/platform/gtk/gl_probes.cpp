#include "tavlo/platform/gtk/gl_probes.h"

#include <glob.h>
#include <stdlib.h>

#include <string>

namespace tavlo::platform::gtk {
namespace {

struct ProbeSetting {
  const char* name;
  const char* neutral;  // means what an absent setting means
  bool made = false;
};

ProbeSetting probe_settings[] = {
    {"GDK_GL", ""},                             // GTK: "disable" skips the GLX probe
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"},   // the renderer that needs the EGL display
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", ""},      // named here, WebKit does not ask EGL for it
};

// The render node WebKit would find itself without EGL (the first one), or a file that is none.
std::string RenderNode() {
  glob_t g{};
  std::string node = "/dev/null";
  if (::glob("/dev/dri/renderD*", 0, nullptr, &g) == 0 && g.gl_pathc > 0) node = g.gl_pathv[0];
  ::globfree(&g);
  return node;
}

bool probes_skipped = false;

}  // namespace

void SkipGlProbes() {
  if (probes_skipped) return;
  probes_skipped = true;
  const std::string values[] = {"disable", "1", RenderNode()};
  for (size_t i = 0; i < std::size(probe_settings); ++i) {
    if (::getenv(probe_settings[i].name)) continue;  // the user's own choice stands
    probe_settings[i].made = ::setenv(probe_settings[i].name, values[i].c_str(), 0) == 0;
  }
}

void ForgetGlProbeSettings() {
  // Replaced, not removed: other threads may read the environment by now, and unsetenv moves
  // the entries under them, while a replaced value changes in place.
  for (ProbeSetting& s : probe_settings) {
    if (s.made) ::setenv(s.name, s.neutral, 1);
    s.made = false;
  }
}

}  // namespace tavlo::platform::gtk
