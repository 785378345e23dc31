// The main view's app:// scheme: every request goes in process to a router (the desktop's root
// handler), whose handler runs on a thread of its own; the answer reaches the page as it is
// written (an event stream event by event), and a request the page abandons ends its handler's
// context. Requests that name another Origin than the page's own ("null" included) get 403, so
// a frame of another origin or a sandboxed frame cannot reach the desktop through the scheme.
#pragma once

#include <webkit2/webkit2.h>

#include "base/http_server.h"

namespace tavlo::platform::gtk {

inline constexpr char kAppScheme[] = "app";
inline constexpr char kAppHost[] = "tavlo.localhost";
inline constexpr char kAppOrigin[] = "app://tavlo.localhost";

// Registers app:// (secure, CORS-enabled) on a web context before its first view. Main thread.
void RegisterAppScheme(WebKitWebContext* context, base::http::Router router);

}  // namespace tavlo::platform::gtk
