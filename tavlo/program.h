// The launcher's entry: tavlo's own main and the launcher of the test program tavlo_release (the
// same entry after it replaced the version and the release addresses) both call it. Main thread.
#pragma once

namespace tavlo {

// Honours the relaunch wait of a self-update, then dispatches "console-shim" and "test-serve", or
// execs the window program beside this executable with the same arguments (the process stays the
// same). Returns the exit status: 1 with one logger line when the window program cannot be
// started.
int Main(int argc, char** argv);

}  // namespace tavlo
