// The default form of tavlo: the desktop application in its GTK window "main" over the embedded
// web interface on app://. Main thread.
#pragma once

namespace tavlo {

// Runs the windowed application until its window closes; returns the exit status (1 with one
// logger line when there is no display or the application fails).
int RunWindow();

}  // namespace tavlo
