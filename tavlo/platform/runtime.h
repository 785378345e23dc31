// The shell runtime's own HTTP path, which carries the page's bound calls in every form of the
// desktop (the window's app:// scheme and test-serve's loopback server go through the same
// handler): POST kRuntimeCallPath with the JSON body {"name": binding name, "args": [...]} is
// answered from the application's binding table, 200 with the result as JSON, or 500 with the
// failure's text as plain text (no newline added) for the page to show. Any thread.
#pragma once

#include <string_view>

#include "base/http_server.h"
#include "tavlo/platform/application.h"

namespace tavlo::platform {

// Every path of the runtime begins with this; the loopback host guard covers them.
inline constexpr std::string_view kRuntimePrefix = "/tavlo-runtime";
inline constexpr std::string_view kRuntimeCallPath = "/tavlo-runtime/call";

// The largest call body; larger ones get 413.
inline constexpr size_t kRuntimeBodyBytes = size_t(32) << 20;

// True for kRuntimePrefix and every path below it.
bool IsRuntimePath(std::string_view path);

// The route of a runtime request (a path IsRuntimePath accepts), calling into `app` (which must
// outlive the server). Other runtime paths answer 404, another method than POST 405
// "method not allowed", a body that is not {name: text, args: list (may be absent)} 400.
base::http::Route RuntimeRoute(const base::http::ServerRequest& head, const Application& app);

}  // namespace tavlo::platform
