// Switches that the environment can override at run time. Pure apart from reading the environment.
#pragma once

#include <optional>

#include "vyx-harness/config/settings.h"

namespace vyx::config {

// VYX_ORCHESTRATOR (trimmed, lower case): "1", "on", "yes", "true" give true; "0", "no", "off",
// "false" give false; any other value, or none, falls back to the settings' flag (false when
// settings is null).
bool OrchestratorRuntime(const Settings* settings);

// A copy of the "wikinode" section with the VYX_WIKINODE_URL, _TOKEN, _NAME, _CAPS (split at ",",
// pieces kept as they are) and _INTERVAL (decimal integer only) overrides, each taken when its
// trimmed value is not empty. No settings or no section gives none: the environment alone does not
// make a node.
std::optional<WikiNode> WikiNodeRuntime(const Settings* settings);

}  // namespace vyx::config
