#include "base/http_relay.h"

#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace base::http {
namespace {

// Hands the upstream's answer from the transfer's thread to the request's: the head, and the body
// pieces that come before the answer streams (at most kPending bytes held); from then on the
// transfer's thread writes each piece to the answer itself. At most `cap` bytes of body are
// passed on (0: all).
class Pipe {
 public:
  static constexpr size_t kPending = size_t(1) << 20;

  explicit Pipe(size_t cap) : cap_(cap) {}

  void Headers(int status, const http::Headers& headers) {
    MutexLock lock(mu_);
    status_ = status;
    headers_ = headers;
    have_headers_ = true;
    cv_.NotifyAll();
  }
  // False once the reader is gone or the cap is reached: the transfer should end. Once the answer
  // streams, the piece is written straight to it from the transfer's thread: a hand-over to the
  // request's thread per piece would make every event wait for that thread to be scheduled.
  bool Push(std::string_view chunk) {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() VYX_REQUIRES(mu_) { return reader_gone_ || sink_ != nullptr || pending_ < kPending; });
    if (reader_gone_ || sink_failed_) return false;
    bool more = true;
    if (cap_ > 0 && passed_ + chunk.size() >= cap_) {
      chunk = chunk.substr(0, cap_ - passed_);
      more = false;
    }
    passed_ += chunk.size();
    if (sink_ != nullptr) {
      // Only this thread writes while the sink is set, and the reader waits in Stream() until
      // the transfer has finished or a write failed, so the sink stays valid.
      EventStream* sink = sink_;
      bool wrote = true;
      lock.Unlock();
      if (!chunk.empty()) wrote = sink->Write(chunk);
      lock.Lock();
      if (!wrote) {
        sink_failed_ = true;
        cv_.NotifyAll();
        return false;
      }
      return more;
    }
    pending_ += chunk.size();
    if (!chunk.empty()) chunks_.emplace_back(chunk);
    cv_.NotifyAll();
    return more;
  }
  void Finish(std::optional<Error> error) {
    MutexLock lock(mu_);
    finished_ = true;
    error_ = std::move(error);
    cv_.NotifyAll();
  }
  void ReaderGone() {
    MutexLock lock(mu_);
    reader_gone_ = true;
    cv_.NotifyAll();
  }
  // Waits for the headers or the end: the answer's head, or the failure before it.
  Result<Response> WaitHeaders() {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() VYX_REQUIRES(mu_) { return have_headers_ || finished_; });
    if (!have_headers_) return Err(error_.value_or(Error("upstream ended without an answer")));
    Response r;
    r.status = status_;
    r.headers = headers_;
    return r;
  }
  // Writes the body to `stream` until the transfer ends or the client is gone: first what came
  // before the answer streamed, then every piece as the transfer's thread receives it. True when
  // the body was cut (the upstream broke off).
  bool Stream(EventStream& stream) {
    MutexLock lock(mu_);
    while (!chunks_.empty()) {
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      pending_ -= chunk.size();
      cv_.NotifyAll();
      lock.Unlock();
      bool wrote = stream.Write(chunk);
      lock.Lock();
      if (!wrote) return false;
    }
    if (!finished_) {
      sink_ = &stream;
      cv_.NotifyAll();
      cv_.Wait(mu_, [&]() VYX_REQUIRES(mu_) { return finished_ || sink_failed_; });
      sink_ = nullptr;
      if (sink_failed_) return false;
    }
    return error_.has_value();
  }

 private:
  const size_t cap_;
  Mutex mu_;
  CondVar cv_;
  bool have_headers_ VYX_GUARDED_BY(mu_) = false;
  int status_ VYX_GUARDED_BY(mu_) = 0;
  http::Headers headers_ VYX_GUARDED_BY(mu_);
  std::deque<std::string> chunks_ VYX_GUARDED_BY(mu_);
  size_t pending_ VYX_GUARDED_BY(mu_) = 0;
  size_t passed_ VYX_GUARDED_BY(mu_) = 0;
  bool finished_ VYX_GUARDED_BY(mu_) = false;
  bool reader_gone_ VYX_GUARDED_BY(mu_) = false;
  EventStream* sink_ VYX_GUARDED_BY(mu_) = nullptr;  // the answer, once it streams
  bool sink_failed_ VYX_GUARDED_BY(mu_) = false;
  std::optional<Error> error_ VYX_GUARDED_BY(mu_);
};

}  // namespace

Result<Response> RelayAnswer(const Context& ctx, std::shared_ptr<const Client> client, Request request,
                             ServerResponse& res, size_t max_answer_bytes, std::optional<BodySource> upload) {
  auto pipe = std::make_shared<Pipe>(max_answer_bytes);
  // The upstream request lives as long as the answer, or less when the client stops reading.
  auto [transfer_ctx, cancel] = WithCancel(ctx);
  std::thread([client = std::move(client), pipe, ctx = transfer_ctx, out = std::move(request),
               upload = std::move(upload)] {
    auto on_headers = [&](int status, const Headers& headers) {
      pipe->Headers(status, headers);
      return true;
    };
    auto on_data = [&](std::string_view chunk) { return pipe->Push(chunk); };
    auto result = upload ? client->StreamUpload(ctx, out, *upload, on_headers, on_data)
                         : client->Stream(ctx, out, on_headers, on_data);
    pipe->Finish(result.has_value() ? std::nullopt : std::optional<Error>(result.error()));
  }).detach();

  // Whenever the answer ends (the client left, the body ran out, or the stream never ran), the
  // transfer is let go and cancelled, so its thread never waits on a reader that is gone.
  auto done = std::shared_ptr<void>(nullptr, [pipe, cancel = cancel](void*) {
    pipe->ReaderGone();
    cancel();
  });
  Result<Response> head = pipe->WaitHeaders();
  if (!head) return head;
  res.status = head->status;
  res.headers.clear();
  res.content_type.clear();
  res.event_stream = [pipe, done](EventStream& stream) {
    if (pipe->Stream(stream)) stream.Abort();
  };
  return head;
}

}  // namespace base::http
