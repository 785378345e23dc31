/*
 * Hands out the build's version as a view of a literal, which never expires.
 */
#include "tavlo/internal/desktop/version.h"

#ifndef TAVLO_VERSION
#define TAVLO_VERSION "dev"
#endif

namespace tavlo::desktop {

std::string_view AppVersion() { return TAVLO_VERSION; }

}  // namespace tavlo::desktop
