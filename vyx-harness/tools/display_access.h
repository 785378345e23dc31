// The display servers as a confined command could reach them: an X server through its sockets
// (the folder "/tmp/.X11-unix", and the abstract sockets of the same names) with the cookie of
// its authority file, and any display through the environment's DISPLAY, XAUTHORITY and
// WAYLAND_DISPLAY. A command that reaches the user's display can type into the desktop's
// terminals and read the screen, outside every sandbox; the sandbox backends keep what they can
// of it away (sandbox.h).
//
// Thread safety: pure functions over the file system; any thread.
#pragma once

#include <string>
#include <vector>

namespace vyx::tools {

// The folder of the X servers' path sockets.
inline constexpr char kXSocketDir[] = "/tmp/.X11-unix";

struct DisplayAccess {
  // An X server may be reached: the environment names a display, or the socket folder holds an
  // entry (a running server's socket).
  bool x_server = false;
  // The X authority files that exist, by their real paths: $XAUTHORITY, and $HOME/.Xauthority.
  std::vector<std::string> cookies;
};

// What env (a command's "K=V" entries) and the file system offer now.
DisplayAccess FindDisplay(const std::vector<std::string>& env);

// env without DISPLAY, XAUTHORITY and WAYLAND_DISPLAY.
void StripDisplayEnv(std::vector<std::string>* env);

}  // namespace vyx::tools
