// Pieces the tool families share inside the package.
#pragma once

#include <string>

#include "base/error.h"
#include "tavlo/plugins/console/server.h"

namespace tavlo::console {

// "参数解析失败: %v" as an error result.
ToolResult ArgsFailed(const base::Error& e);

// The text of tavlo_terminal_send as written, or with its JSON escapes (\n, \r, \t, \\, \xNN)
// turned into the characters when it ends with a literal backslash-n or is exactly \x03.
std::string RepairTerminalText(const std::string& text);

// The interface actions in byte order, each "name(help)", joined by "; ".
std::string ActionHelpText();

}  // namespace tavlo::console
