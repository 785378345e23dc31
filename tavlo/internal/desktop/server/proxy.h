// The root loopback handler: the desktop's loopback API under "/tavlo-api" in front of the embedded
// web interface. Routes in order: "/tavlo-api/token" and "/tavlo-api/local-file" (exact), the three
// speech relay routes "/tavlo-api/speech/{models,transcribe,tts}" (exact), then the harness proxy
// for "/tavlo-api/" (subtree) and "/tavlo-api" (exact), then the asset router for everything else.
// Every "/tavlo-api" route answers only a local Host, and only requests whose Origin (when sent)
// names that same host: a document in an opaque origin (a previewed file under its sandbox, Origin
// "null") or on another site cannot reach the token, the files or the harness.
// No TCP port serves this without a secret in front (the window uses app://, test-serve its token).
// Routers are called from the server's network threads; handlers on request threads; any number
// at once.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/http_server.h"
#include "tavlo/pkg/vyxhserver/proxy.h"

namespace tavlo::desktop {

inline constexpr std::string_view kApiPrefix = "/tavlo-api";

// The router of the whole root handler over the given asset router.
base::http::Router RootHandler(base::http::Router assets);

// Wraps a whole router: a request whose path begins with "/tavlo-api" or the shell runtime's
// prefix must carry a local Host (403 "forbidden host"); other paths pass unchecked.
base::http::Router LoopbackHostGuard(base::http::Router inner);

// Wraps one route's router: every request must carry a local Host and, when it sends an Origin,
// one naming that host and port (403 "forbidden host" otherwise).
base::http::Router GuardLocalHost(base::http::Router inner);

// A Host header naming this machine: empty, "127.0.0.1", "localhost" or a name ending in
// ".localhost", any port; IPv6 loopback and every other name refused.
bool LocalHostAllowed(std::string_view host);

// The token route (any method): {addr, mode, running, token: ""} of the managed server in managed
// mode (the page never holds its token: the proxy adds it), else {mode, token: remoteToken}; keys
// sorted, one newline.
void ServeManagedToken(const base::http::ServerRequest& req, base::http::ServerResponse& res);

// The upstream of a proxied request: in remote mode with a remote URL, RemoteUpstream; else the
// managed server's address and token while it runs (proven before each request when it was
// adopted without its process id), and while it does not, nothing (down, with its last error; a
// restart asked for in the background).
base::Result<vyxhserver::Upstream> DesktopProxy(const base::http::ServerRequest& req);

// The upstream of a remote URL (its own path dropped), with the page's own token: an http URL goes
// to the number its host is or resolves to (once; a name is still sent as the Host), and where
// that is this machine's own address the page's token is proven there first (prove); https goes
// as it is (its certificate answers for the server); a name that does not resolve is down.
base::Result<vyxhserver::Upstream> RemoteUpstream(std::string url);

}  // namespace tavlo::desktop
