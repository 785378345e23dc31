// Work handed to the GTK main thread from any thread: queued on the default main context and run
// in the order posted, on the main thread once the loop runs (never, when it has ended; never on
// the calling thread, also not from the main thread itself: there it runs at the next iteration).
#pragma once

#include <functional>

namespace tavlo::platform::gtk {

void PostToMain(std::function<void()> fn);

}  // namespace tavlo::platform::gtk
