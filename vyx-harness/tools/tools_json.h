// The tools.json document compiled into the program (generated at build time from tools.json).
#pragma once

#include <string_view>

namespace vyx::tools {

std::string_view EmbeddedToolsJson();

}  // namespace vyx::tools
