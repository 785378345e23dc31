// Switches that the environment can override at run time. Pure apart from reading the environment.
#pragma once

#include <optional>
#include <string_view>

#include "vyx-harness/config/settings.h"

namespace vyx::config {

// The words every yes/no setting accepts, as users are told them.
inline constexpr std::string_view kYesNoWords = "yes/no、on/off、true/false、1/0";

// A yes/no word, trimmed and in any case: "yes", "on", "true", "1" give true; "no", "off",
// "false", "0" give false; any other text gives none.
std::optional<bool> ParseYesNo(std::string_view word);

// VYX_ORCHESTRATOR read by ParseYesNo; any other value, or none, falls back to the settings' flag (false when
// settings is null).
bool OrchestratorRuntime(const Settings* settings);

// A copy of the "wikinode" section with the VYX_WIKINODE_URL, _TOKEN, _NAME, _CAPS (split at ",",
// pieces kept as they are) and _INTERVAL (decimal integer only) overrides, each taken when its
// trimmed value is not empty. No settings or no section gives none: the environment alone does not
// make a node.
std::optional<WikiNode> WikiNodeRuntime(const Settings* settings);

}  // namespace vyx::config
