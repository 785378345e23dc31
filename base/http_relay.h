// Relaying an upstream HTTP answer into a server's answer as it arrives: the one piece shared by
// the desktop's forwarding routes (the harness proxy, the speech relay). The upstream request runs
// on a thread of its own, which writes each body piece to the answer as it arrives (what comes
// before the answer streams waits in a bounded buffer of 1 MiB), so a slow client slows the
// upstream down instead of filling memory. Any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_server.h"

namespace base::http {

// Sends `request` through `client` and waits for the upstream's status and headers. On success
// they are returned (without a body) and `res` is set to answer with that status and to stream
// the upstream body, each piece flushed as it arrives; the caller then picks the headers to copy
// (res.headers starts empty and res.content_type cleared; a streamed answer without a
// Content-Type goes out as an event stream, so set one). At most `max_answer_bytes` of the body
// are passed on (0: all), the answer ending properly there. The transfer ends with ctx, when the
// answer ends for any reason (the client left) or at that limit; an upstream that breaks off
// mid-body breaks the answer off (it arrives cut). A failure before the upstream answers is
// returned and leaves `res` untouched. With `upload` the request's body comes from it as the
// transfer asks (request.body is then not sent).
Result<Response> RelayAnswer(const Context& ctx, std::shared_ptr<const Client> client, Request request,
                             ServerResponse& res, size_t max_answer_bytes = 0,
                             std::optional<BodySource> upload = std::nullopt);

}  // namespace base::http
