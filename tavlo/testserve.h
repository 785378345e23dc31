// `tavlo test-serve`: the whole desktop application without a window, served on 127.0.0.1 to an
// ordinary browser behind a per-run token, with the desktop events as a server-sent stream and an
// embedded test guide for AI testers. Run from the main task only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "tavlo/platform/application.h"
#include "tavlo/testtransport.h"

namespace tavlo {

inline constexpr int kTestServeDefaultPort = 7460;
inline constexpr char kTestTokenCookie[] = "tavlo-test-token";
// The page counts this ".localhost" host as the desktop form.
inline constexpr char kTestServeHost[] = "tavlo.localhost";

// Runs test-serve with the arguments from "test-serve" on; returns when the application has quit
// (quit route, SIGINT or SIGTERM) and its services have stopped. A flag error (or "-h") comes back
// as the flag set's complaint; a port that cannot be had as "无法监听 127.0.0.1:PORT".
base::Status RunTestServe(const std::vector<std::string>& args);

// 32 lower-case hex characters from 16 random bytes.
std::string RandToken();

// The token check of a request: a non-empty "t" query value must equal the token (and then sets
// the cookie through *set_cookie), even when a good cookie comes too; without "t" the first
// "tavlo-test-token" cookie must equal it. Compared in constant time.
bool TestTokenOK(const base::http::ServerRequest& head, std::string_view token, std::string* set_cookie);

// The test gate in front of the rest: the probe without a token, then the token check, the guide,
// events and quit routes, then the loopback host guard, the runtime call path and the root handler
// over the embedded web interface. quit (called by the quit route before its 204 goes out) only
// starts the quit on another task.
struct TestServeParts {
  std::string token;
  std::shared_ptr<TestTransport> transport;
  const platform::Application* app = nullptr;  // the bound calls' table
  std::function<void()> quit;
};
base::http::Router TestServeHandler(TestServeParts parts);

// The AI test guide (Chinese Markdown).
std::string_view TestGuide();

}  // namespace tavlo
