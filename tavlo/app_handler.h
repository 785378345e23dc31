// The desktop's handler of every page request, the same behind the window's app:// scheme and
// test-serve's loopback server: the loopback host guard, then the runtime call path into the
// application's bound methods, then the root handler over the embedded web interface.
#pragma once

#include "base/http_server.h"
#include "tavlo/platform/application.h"

namespace tavlo {

// app must outlive every request.
base::http::Router AppHandler(const platform::Application* app);

}  // namespace tavlo
