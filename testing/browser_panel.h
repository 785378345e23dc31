// The desktop's browser panel as its tests meet it.
#pragma once

#include <string>

#include "base/json.h"

namespace testutil {

// The arguments of tavlo_browser_wait_for for text on the panel's first page. That page's load
// starts the panel's web process, which on two loaded cores took longer than the wait's 10 s
// default (and than the navigation tool's own wait): the wait takes the tool's longest limit.
inline base::Json FirstPageWait(const std::string& text) { return base::Json{{"text", text}, {"timeout_ms", 30000}}; }

}  // namespace testutil
