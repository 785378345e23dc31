// What lets a program reach the user's display: the environment's DISPLAY, XAUTHORITY and
// WAYLAND_DISPLAY, and the files whose cookies or passwords open a display to whoever presents
// them, also over TCP (VNC, ssh's X forwarding, containers, a server started with "-listen tcp"). A program that
// reaches the display can type into the desktop's terminals and read the screen, outside every
// sandbox; a confinement (sandbox.h) leaves these out and hides the files.
//
// Thread safety: pure functions over the file system; any thread.
#pragma once

#include <string>
#include <vector>

namespace base {

// The files of the user that exist whose contents open a display to whoever presents them, by
// their real paths: the X authority files ($XAUTHORITY, and every regular file whose name reads
// like one, "xauth", "serverauth", "Xwaylandauth" or "ICEauthority" in any case: ~/.Xauthority,
// startx's ~/.serverauth.<pid>, a display manager's xauth_<id>, Xwayland's
// .mutter-Xwaylandauth.<id>, directly in the home folder, in the runtime folder ($XDG_RUNTIME_DIR,
// else /run/user/<uid>) and in its "gdm" folder; a session that keeps its cookie in a temporary
// folder names it in $XAUTHORITY), and the VNC password files (~/.vnc/passwd, and "tigervnc/passwd"
// in the user configuration folder). env: a program's "K=V" entries ($HOME from this process
// where env has none).
std::vector<std::string> DisplayCredentials(const std::vector<std::string>& env);

// The folders where such files appear, whether they hold one now or not, by their real paths, those
// that exist: the home folder, the runtime folder and its "gdm" folder, "~/.vnc", the user
// configuration's "tigervnc" and the folder of $XAUTHORITY. A confinement that grants reading in
// them entry by entry leaves out a file made or rewritten there after it started.
std::vector<std::string> DisplayCredentialFolders(const std::vector<std::string>& env);

// env without DISPLAY, XAUTHORITY and WAYLAND_DISPLAY.
void StripDisplayEnv(std::vector<std::string>* env);

}  // namespace base
