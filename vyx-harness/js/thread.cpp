/*
 * Runs functions on threads with a stack of kScriptStackBytes, joined in RunOnLargeStack or
 * detached and counted in StartTask. Both wrap the function in a Start, which Create passes to
 * Trampoline. The flag that Trampoline sets lets nested calls of RunOnLargeStack run in place.
 */
#include "vyx-harness/js/thread.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>

#include "vyx-harness/js/value.h"

namespace vyx::js {

namespace {

thread_local bool g_large_stack = false;
std::atomic<int> g_live_tasks{0};

struct Start {
  std::function<void()> fn;
  bool task = false;
};

void* Trampoline(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  g_large_stack = true;
  s->fn();
  if (s->task) {
    s->fn = nullptr;  // release what the task held before it counts as ended
    g_live_tasks.fetch_sub(1, std::memory_order_acq_rel);
  }
  return nullptr;
}

// Creates the thread; on failure returns the error number and leaves `s` with the caller.
int Create(pthread_t* t, std::unique_ptr<Start>& s, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kScriptStackBytes);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(t, &attr, Trampoline, s.get());
  pthread_attr_destroy(&attr);
  // The new thread owns the Start from here on and may have freed it already, so the pointer is
  // dropped without being read.
  if (rc == 0) s.release();
  return rc;
}

}  // namespace

bool OnLargeStack() { return g_large_stack; }

int LiveTasks() { return g_live_tasks.load(std::memory_order_acquire); }

base::Status RunOnLargeStack(const std::function<void()>& fn) {
  if (g_large_stack) {
    fn();
    return base::Ok();
  }
  std::exception_ptr thrown;
  auto s = std::make_unique<Start>();
  // An exception leaving a thread's function would end the process, so it is kept and thrown after
  // the join. The join also keeps the captured references valid.
  s->fn = [&fn, &thrown] {
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  pthread_t t;
  if (int rc = Create(&t, s, false); rc != 0) {
    return base::Err(RtErr("cannot start the script's thread: {}", std::strerror(rc)));
  }
  pthread_join(t, nullptr);
  if (thrown) std::rethrow_exception(thrown);
  return base::Ok();
}

base::Status StartTask(std::function<void()> fn) {
  // Counts first and checks after, so two callers cannot both take the last place: with 1000 live,
  // fetch_add returns 1000 and the claim is undone.
  int live = g_live_tasks.fetch_add(1, std::memory_order_acq_rel);
  if (live >= kMaxLiveTasks) {
    g_live_tasks.fetch_sub(1, std::memory_order_acq_rel);
    return base::Err(RtErr("too many asynchronous tasks running (limit {})", kMaxLiveTasks));
  }
  auto s = std::make_unique<Start>();
  s->fn = std::move(fn);
  s->task = true;
  pthread_t t;
  if (int rc = Create(&t, s, true); rc != 0) {
    g_live_tasks.fetch_sub(1, std::memory_order_acq_rel);
    return base::Err(RtErr("cannot start an asynchronous task: {}", std::strerror(rc)));
  }
  return base::Ok();
}

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace vyx::js
