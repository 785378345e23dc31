// The PulseAudio source of the voice capture: the default source's rate is asked of the server,
// then the simple API records mono float on a capture thread in 8192-frame blocks.
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "tavlo/internal/desktop/voice_source.h"

namespace tavlo::desktop {
namespace {

constexpr int kDefaultRate = 48000;
// Applies to each wait, not to the whole query: DefaultSourceRate waits up to three times, so it
// can take about 15 seconds.
constexpr auto kAskLimit = std::chrono::seconds(5);

// What the server says of its default source.
struct SourceInfo {
  // Set by the server's callbacks and tested by the waiting loop.
  bool done = false;
  std::string name;
  int rate = 0;
};

// Runs the loop until done() or the time limit; false when the limit passed.
bool Iterate(pa_mainloop* loop, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kAskLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The prepare step takes microseconds, so a silent server wakes the loop about every 0.1 s to
    // test the deadline. A loop failure also returns false, and callers can't tell it from a
    // timeout.
    if (pa_mainloop_prepare(loop, 100000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
      return false;
    }
  }
  return true;
}

// The default source's rate (kDefaultRate when it names none), or an error when no server or no
// default source answers.
base::Result<int> DefaultSourceRate() {
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return base::Errf("pulse: no main loop");
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "tavlo");
  // The context goes before the loop, since it was created on that loop's API.
  auto cleanup = [&] {
    if (ctx != nullptr) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    pa_mainloop_free(loop);
  };
  auto fail = [&](std::string why) -> base::Result<int> {
    cleanup();
    return base::Errf("pulse: {}", why);
  };
  if (ctx == nullptr) return fail("no context");
  // NOAUTOSPAWN makes a missing server an error instead of launching one. The error text is copied
  // into fail's argument before cleanup releases the context it is read from.
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(pa_strerror(pa_context_errno(ctx)));
  auto state = [&] { return pa_context_get_state(ctx); };
  // A failed connection also ends the wait, at once rather than after the limit, so the state has
  // to be tested again for READY.
  if (!Iterate(loop, [&] { return !PA_CONTEXT_IS_GOOD(state()) || state() == PA_CONTEXT_READY; }) ||
      state() != PA_CONTEXT_READY) {
    return fail(pa_strerror(pa_context_errno(ctx)));
  }
  SourceInfo info;
  // The callbacks run on this thread, from within Iterate, so they can write to the local info
  // without a lock.
  pa_operation* op = pa_context_get_server_info(
      ctx,
      [](pa_context*, const pa_server_info* i, void* data) {
        auto* info = static_cast<SourceInfo*>(data);
        if (i != nullptr && i->default_source_name != nullptr) info->name = i->default_source_name;
        info->done = true;
      },
      &info);
  // Drops only this function's reference; the request itself stays in progress.
  if (op != nullptr) pa_operation_unref(op);
  if (op == nullptr || !Iterate(loop, [&] { return info.done; }) || info.name.empty()) return fail("no default source");
  // Without this reset the next wait would return at once, with the rate still 0.
  info.done = false;
  op = pa_context_get_source_info_by_name(
      ctx, info.name.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* data) {
        auto* info = static_cast<SourceInfo*>(data);
        if (eol == 0 && i != nullptr) info->rate = static_cast<int>(i->sample_spec.rate);
        if (eol != 0) info->done = true;
      },
      &info);
  if (op != nullptr) pa_operation_unref(op);
  if (op == nullptr || !Iterate(loop, [&] { return info.done; })) return fail("no source information");
  cleanup();
  return info.rate > 0 ? info.rate : kDefaultRate;
}

// Owns the stream it is given and reads it on its own thread. The destructor joins that thread
// before freeing the stream, which a read may still be using. stop_ is never cleared, so an object
// can't capture again after Stop.
class PulseSource : public CaptureSource {
 public:
  PulseSource(pa_simple* stream, int rate) : stream_(stream), rate_(rate) {}
  ~PulseSource() override {
    Stop();
    pa_simple_free(stream_);
  }

  int Rate() const override { return rate_; }

  base::Status Start(CaptureCallback callback) override {
    thread_ = std::thread([this, callback = std::move(callback)] {
      std::vector<float> block(kCaptureBlockFrames);
      while (!stop_.load(std::memory_order_acquire)) {
        int err = 0;
        // Blocks until all 8192 floats (32768 bytes) have arrived, so the callback gets full
        // blocks only. A read error ends the thread without notice to the callback.
        if (pa_simple_read(stream_, block.data(), block.size() * sizeof(float), &err) < 0) return;
        callback(block.data(), block.size());
      }
    });
    return base::Ok();
  }

  // The thread notices within one block (about 170 ms at 48 kHz).
  void Stop() override {
    stop_.store(true, std::memory_order_release);
    // The joinable test covers a source that was never started and the destructor's second Stop.
    if (thread_.joinable()) thread_.join();
  }

 private:
  pa_simple* const stream_;
  const int rate_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<CaptureSource>> OpenPulseSource() {
  VYX_ASSIGN_OR_RETURN(int rate, DefaultSourceRate());
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), 1};
  int err = 0;
  // A second connection, separate from the one that asked for the rate. The null device selects
  // the default source, and the server converts to the mono float format in spec.
  pa_simple* stream = pa_simple_new(nullptr, "tavlo", PA_STREAM_RECORD, nullptr, "voice", &spec, nullptr, nullptr, &err);
  if (stream == nullptr) return base::Errf("pulse: {}", pa_strerror(err));
  return std::unique_ptr<CaptureSource>(new PulseSource(stream, rate));
}

}  // namespace tavlo::desktop
