#include "vyx-harness/app/app.h"
#include "vyx-harness/selfupdate/selfupdate.h"

namespace vyx::app {

// One version text for the whole program: the release code keeps it.
std::string Version() { return selfupdate::RunningVersion(); }

}  // namespace vyx::app
