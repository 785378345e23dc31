// The harness's name for the process's one signal watch (base/signal_watch.h): the long-running
// modes start it with the signals they handle (SIGINT to stop a turn, SIGTERM and SIGHUP to end).
#pragma once

#include "base/signal_watch.h"

namespace vyx::app {

using InterruptWatch = base::SignalWatch;

}  // namespace vyx::app
