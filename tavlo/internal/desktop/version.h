// The desktop's version text, fixed when the program is built (-DTAVLO_VERSION=...); "dev" for a
// development build. The updater, the tool server and test-serve's guide route report it.
#pragma once

#include <string_view>

namespace tavlo::desktop {

std::string_view AppVersion();

}  // namespace tavlo::desktop
