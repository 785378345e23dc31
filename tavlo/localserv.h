// The one local HTTP server of a test-serve process, on 127.0.0.1: read-header time-out 10 s,
// whole request 60 s, idle 120 s, no write time-out (event streams stay open). Start and stop from
// the main task.
#pragma once

#include <string>

#include "base/http_server.h"

namespace tavlo {

// Listens on 127.0.0.1:port (0: a free one) with the router and serves on threads of its own;
// returns "http://" + host + ":" + the actual port + "/", or "" when the port cannot be had.
// The server is remembered for StopLocalServer.
std::string ServeLocal(const std::string& host, int port, base::http::Router router);

// Closes the remembered server (its streams end); nothing when none runs.
void StopLocalServer();

}  // namespace tavlo
