// The window program tavlo-window: the desktop application in its GTK window "main" over the
// embedded web interface on app://. The launcher tavlo execs it; it never waits for a relaunch
// itself (the launcher did). Main thread.
#pragma once

namespace tavlo {

// Names the launcher beside this executable as the desktop program, then runs the windowed
// application until its window closes; returns the exit status (1 with one logger line when
// there is no display or the application fails).
int RunWindow();

}  // namespace tavlo
