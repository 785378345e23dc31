/*
 * Work handed in from other threads queues under mu_ and runs one item at a time on the thread
 * inside RunLoop, while its sender blocks on an event. Outside the loop, or on the loop's own
 * thread, InvokeSync calls straight through. Quit only sets a flag, so a call made before RunLoop
 * still ends it.
 */
#include "tavlo/platform/headless.h"

#include <cstdlib>

#include "base/event.h"

namespace tavlo::platform {

HeadlessApp::HeadlessApp(AppOptions options, EventSink sink) : Application(std::move(options)), sink_(std::move(sink)) {}

void HeadlessApp::Emit(const std::string& name, const base::Json& datum) {
  if (sink_) sink_(name, datum);
}

void HeadlessApp::InvokeSync(const std::function<void()>& fn) {
  // Shared with the queued work, so the event outlives a waiter that returns while Set is still
  // finishing.
  auto done = std::make_shared<base::Event>();
  bool queued = false;
  {
    base::MutexLock lock(mu_);
    // Queuing from the loop's own thread would wait for itself for ever.
    if (looping_ && std::this_thread::get_id() != main_) {
      queue_.push_back([fn, done] {
        fn();
        done->Set();
      });
      queued = true;
      cv_.NotifyAll();
    }
  }
  if (queued) {
    done->Wait();
  } else {
    fn();
  }
}

base::Result<std::string> HeadlessApp::ChooseFolder() {
  const char* picked = std::getenv("TAVLO_PICK_FOLDER");
  return std::string(picked != nullptr ? picked : "");
}

void HeadlessApp::Quit() {
  base::MutexLock lock(mu_);
  quit_ = true;
  cv_.NotifyAll();
}

void HeadlessApp::RunLoop() {
  base::MutexLock lock(mu_);
  main_ = std::this_thread::get_id();
  looping_ = true;
  while (true) {
    cv_.Wait(mu_, [&]() VYX_REQUIRES(mu_) { return quit_ || !queue_.empty(); });
    // An empty queue here means quit; work queued earlier still runs first.
    if (queue_.empty()) break;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked, because the work may itself call InvokeSync or Quit, which take mu_.
    lock.Unlock();
    work();
    lock.Lock();
  }
  looping_ = false;
}

}  // namespace tavlo::platform
