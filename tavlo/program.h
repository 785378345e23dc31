// The whole tavlo program behind main: tavlo's own main and the test program tavlo_release (the
// same entry after it replaced the version and the release addresses) both call it. Main thread.
#pragma once

namespace tavlo {

// Honours the relaunch wait of a self-update, then dispatches "console-shim" and "test-serve" or
// runs the windowed application; returns the exit status.
int Main(int argc, char** argv);

}  // namespace tavlo
