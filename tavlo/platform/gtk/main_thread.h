// Work handed to the GTK main thread from any thread: queued on the default main context and run
// in the order posted, once the loop runs (never, when it has ended).
#pragma once

#include <functional>

namespace tavlo::platform::gtk {

void PostToMain(std::function<void()> fn);

}  // namespace tavlo::platform::gtk
