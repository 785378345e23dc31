// The parts of a turn of the create pipeline that need no server: the rules of a paused
// conversation and the status of a finished turn. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/http_server.h"
#include "vyx-harness/agent/pause.h"
#include "vyx-harness/llm/message.h"
#include "vyx-harness/server/bridge.h"
#include "vyx-harness/server/input.h"
#include "vyx-harness/server/wire.h"

namespace vyx::server {

// Now in Unix seconds.
int64_t NowUnix();
// The tokens between two statistics of a model client, each count at least 0.
Usage TurnUsage(const llm::StatsSnapshot& before, const llm::StatsSnapshot& after);

// Checks the input against the pause of the conversation; a refusal is answered 400 "input" and
// gives false.
bool ValidatePausedState(base::http::ServerResponse& w, bool paused, const ParsedInput& input);

// Sets status, incomplete_details, error and output of a finished turn from its outcome: the final
// text, the paused turn (or null), the error (or null) and whether the request went away. The
// bridge gives the items (and is finished by it).
void FinalizeStatus(ResponseResource& resource, const std::string& final_text, const agent::PausedTurn* paused,
                    const base::Error* err, Bridge& bridge, bool request_ended);

}  // namespace vyx::server
