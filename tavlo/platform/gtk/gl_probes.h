// The window process draws without GL (both kinds of web view paint without composited layers),
// yet GTK probes GLX when it opens the display and WebKit opens an EGL display when it makes its
// first view (to check its DMA-BUF renderer and to find the render node). Each loads the GL
// driver: with Mesa its LLVM as well, about 55 MB resident and their relocations at every start.
#pragma once

namespace tavlo::platform::gtk {

// Tells GTK and WebKit to leave GL alone in this process, each setting only where the environment
// does not name it already. Before gtk_init, while the process has one thread. Once per process.
void SkipGlProbes();

// Gives the settings SkipGlProbes made the value that means what their absence means, so that
// the processes started from now on (terminals, the harness and its commands) are not told to go
// without GL. Once the first web view exists: WebKit reads them once, at its first view.
void ForgetGlProbeSettings();

}  // namespace tavlo::platform::gtk
