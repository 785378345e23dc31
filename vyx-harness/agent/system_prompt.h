// The system text every agent starts its history with: a body (the front end's custom system
// prompt or the built-in default) followed by sections that describe the session, ending with one
// model identity line that RewriteModelIdentity can swap when the session changes its model.
// Pure functions of their inputs; callable from any task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vyx-harness/tools/skills.h"

namespace vyx::agent {

struct SystemPromptInputs {
  std::string workspace;       // the workspace root
  std::string model;           // "" when the session has no model client
  std::string host_briefing;   // the front end's briefing, may be empty
  std::shared_ptr<const tools::SkillCatalog> skills;  // may be null
  bool subagent = false;
  std::string subagent_label;
  bool orchestrator = false;   // never set for a sub-agent
  std::vector<std::string> plugin_warnings;
  std::vector<std::string> trust_notices;
  std::string default_skill;   // a skill whose whole text is included, may be empty
  std::vector<std::string> tool_names;  // the agent's registered tools
};

// The whole system text. A custom body replaces only the default body; every later section is
// still assembled. A custom body made only of newlines gives an empty body.
std::string BuildSystemPrompt(std::string_view custom_body, const SystemPromptInputs& inputs);

// The built-in default body.
std::string DefaultCustomBody();

// The usage notes for the given tools under the heading "## 内置工具使用说明", or "" when none of
// the notes applies.
std::string InnerPromptBody(const std::vector<std::string>& tool_names);

// The text with its first model identity line ("You are a coding agent powered by the X model.\n")
// naming model instead; unchanged when the text has no such line.
std::string RewriteModelIdentity(std::string_view text, std::string_view model);

}  // namespace vyx::agent
