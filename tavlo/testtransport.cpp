/*
 * Fans desktop events out to the connected event streams. A dispatch encodes the event once as
 * JSON and offers the text to the queue of each subscriber; a stream owns one queue, registers it
 * in the shared set, sends what it receives and removes it at the end. The mutex guards that set
 * between dispatching and streaming threads.
 */
#include "tavlo/testtransport.h"

namespace tavlo {

void TestTransport::DispatchEvent(const std::string& name, const base::Json& data, const std::string& sender) {
  base::OrderedJson event = base::OrderedJson::object();
  event["name"] = name;
  event["data"] = data;
  // The key is left out altogether when there is no sender.
  if (!sender.empty()) event["sender"] = sender;
  std::string message;
  try {
    message = base::WriteJson(event);
  } catch (const std::exception&) {
    return;  // an event that cannot be encoded is dropped
  }
  base::MutexLock lock(mu_);
  for (const auto& queue : subs_) (void)queue->TrySend(message);  // a full queue loses it
}

size_t TestTransport::Subscribers() const {
  base::MutexLock lock(mu_);
  return subs_.size();
}

void TestTransport::ServeEvents(const base::http::ServerRequest& req, base::http::ServerResponse& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.headers.emplace_back("Allow", "GET, HEAD");
    res.body = "method not allowed\n";
    return;
  }
  // Replaces the whole header list, so anything added to the response earlier is dropped.
  res.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
  // The captured shared pointer keeps the transport alive until the stream has unsubscribed.
  res.event_stream = [self = shared_from_this()](base::http::EventStream& stream) {
    // Subscribed before the opening comment: whoever has read it gets every later event.
    auto queue = std::make_shared<Queue>(kQueueSize);
    {
      base::MutexLock lock(self->mu_);
      self->subs_.insert(queue);
    }
    if (stream.Comment("connected")) {
      for (;;) {
        auto message = queue->Recv(stream.Ctx());
        if (!message || !stream.Send(*message)) break;
      }
    }
    base::MutexLock lock(self->mu_);
    self->subs_.erase(queue);
  };
}

}  // namespace tavlo
