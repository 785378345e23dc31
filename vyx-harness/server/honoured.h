// The fields of a create request that this server reads but cannot carry out, each refused by name
// (400, param the field) rather than answered 200 with the field dropped; and the conversation a
// request names to continue. Pure functions; any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "vyx-harness/server/wire.h"

namespace vyx::server {

// An ApiError (invalid_request, param the field) for the first field of the request that the turn
// would not honour: a tool of a type other than "function", a tool choice that forces a call,
// parallel_tool_calls false, temperature, top_p, max_output_tokens, a text format other than plain
// text or a verbosity, a background turn that is not stored. Ok otherwise.
base::Status RefuseUnhonoured(const CreateRequest& request);

// The id of the conversation that the request's "conversation" names (a text, or an object with an
// "id"); "" when the request names none. An ApiError (param "conversation") for another shape.
base::Result<std::string> ConversationOf(const CreateRequest& request);

}  // namespace vyx::server
