#include "tavlo/platform/headless.h"

#include "base/event.h"

namespace tavlo::platform {

HeadlessApp::HeadlessApp(AppOptions options, EventSink sink) : Application(std::move(options)), sink_(std::move(sink)) {}

void HeadlessApp::Emit(const std::string& name, const base::Json& datum) {
  if (sink_) sink_(name, datum);
}

void HeadlessApp::InvokeSync(const std::function<void()>& fn) {
  auto done = std::make_shared<base::Event>();
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (looping_ && std::this_thread::get_id() != main_) {
      queue_.push_back([fn, done] {
        fn();
        done->Set();
      });
      queued = true;
      cv_.notify_all();
    }
  }
  if (queued) {
    done->Wait();
  } else {
    fn();
  }
}

void HeadlessApp::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void HeadlessApp::RunLoop() {
  std::unique_lock lock(mu_);
  main_ = std::this_thread::get_id();
  looping_ = true;
  while (true) {
    cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (queue_.empty()) break;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
  looping_ = false;
}

}  // namespace tavlo::platform
