// ask_user_question: the model asks the user up to four questions of up to four options each
// through the agent's host, and reads the answers as a JSON object from question id to answer.
// When the host defers interactions the agent pauses the call before this handler would run; that
// is the agent's business, not this handler's.
#pragma once

#include "vyx-harness/tools/plan_tools.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::tools {

inline constexpr size_t kMaxQuestions = 4;
inline constexpr size_t kMaxOptions = 4;

// The text a sub-agent's ask_user_question always fails with.
inline constexpr std::string_view kAskUserSubagentRefusal =
    "ask_user_question is only available to the agent talking directly with the human; as a subagent, "
    "proceed without asking and state assumptions in your result";

// The questions of an ask_user_question call after its checks: at most four, each with a non-blank
// id and question and at most four options. Exposed for the agent, which asks them itself when it
// pauses the call.
base::Result<std::vector<Question>> PrepareQuestions(std::string_view arguments);

Handler AskUserHandler(HostGetter host);
// The root agent's ask_user_question.
base::Status RegisterAskUser(Registry& registry, HostGetter host);
// A sub-agent's ask_user_question: always refuses.
base::Status RegisterAskUserDenied(Registry& registry);

}  // namespace vyx::tools
