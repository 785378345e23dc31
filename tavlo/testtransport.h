// Test-serve's transport of desktop events: every event the shell emits is encoded once and offered
// to every open event stream ("/test-serve/events") without waiting. Each stream has a queue of
// kQueueSize messages; a stream that does not keep up loses messages, never the shell its time.
// Keep it in a shared_ptr (open streams hold it). Safe from any thread; streams come and go with
// their requests.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "base/chan.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/mutex.h"

namespace tavlo {

class TestTransport : public std::enable_shared_from_this<TestTransport> {
 public:
  static constexpr size_t kQueueSize = 1024;

  // The fan-out: {"name", "data", "sender" (only when not empty)} as one JSON line, offered to
  // every subscriber queue under the lock; a full queue drops it.
  void DispatchEvent(const std::string& name, const base::Json& data, const std::string& sender = "");

  // The events route: GET or HEAD (else 405 "method not allowed"); "text/event-stream",
  // "Cache-Control: no-store", "X-Accel-Buffering: no"; ": connected", then "data: JSON" per event,
  // each flushed, until the request ends, when its queue is removed.
  void ServeEvents(const base::http::ServerRequest& req, base::http::ServerResponse& res);

  size_t Subscribers() const;

 private:
  using Queue = base::Chan<std::string>;

  mutable base::Mutex mu_;
  std::set<std::shared_ptr<Queue>> subs_ VYX_GUARDED_BY(mu_);
};

}  // namespace tavlo
