// Addresses the agent may open in the browser panel, and when the panel has arrived at one.
// Pure functions, any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavlo::console {

// The address trimmed must carry the scheme http or https (any case): the panel opens web addresses
// only when the agent asks.
base::Status CheckNavURL(std::string_view url);

// Whether the panel's current address counts as the target: equal after dropping the scheme
// (http or https), one trailing "/", the query and the fragment, or a deeper path of it.
bool SameNavTarget(std::string_view current, std::string_view target);

}  // namespace tavlo::console
