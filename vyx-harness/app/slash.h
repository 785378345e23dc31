// The slash-command table shared by the line mode's help and the full-screen interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyx::app {

struct SlashCommand {
  std::string_view name;
  std::string_view alias;  // "" for most
  std::string_view description;
};

// The nine commands in display order.
const std::vector<SlashCommand>& SlashCommands();

// The line mode's "/help" listing: every command but "/init", the "!" line and the autosave note,
// one line each, ending with a line feed.
std::string SlashHelp();

// The number of "/resume N": a decimal integer of at least 1 (an optional sign allowed), else 0.
int ParseSessionIndex(std::string_view text);

}  // namespace vyx::app
