// The PulseAudio source of the voice capture: the default source's rate is asked of the server,
// then the simple API records mono float on a capture thread in 8192-frame blocks. The client
// libraries are opened at the first capture, not linked: with their two dozen dependencies they
// would cost every start of the program (console-shim's above all) a few milliseconds.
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

#include "base/dynlib.h"
#include "tavlo/internal/desktop/voice/source.h"

namespace tavlo::desktop {
namespace {

constexpr int kDefaultRate = 48000;
constexpr auto kAskLimit = std::chrono::seconds(5);

// The functions of libpulse and libpulse-simple that the capture calls.
struct Pulse {
  // The types come from the PulseAudio headers through decltype, which does not evaluate its
  // operand, so naming the functions here creates no link dependency on the library.
  decltype(&pa_mainloop_new) mainloop_new;
  decltype(&pa_mainloop_get_api) mainloop_get_api;
  decltype(&pa_mainloop_prepare) mainloop_prepare;
  decltype(&pa_mainloop_poll) mainloop_poll;
  decltype(&pa_mainloop_dispatch) mainloop_dispatch;
  decltype(&pa_mainloop_free) mainloop_free;
  decltype(&pa_context_new) context_new;
  decltype(&pa_context_connect) context_connect;
  decltype(&pa_context_disconnect) context_disconnect;
  decltype(&pa_context_unref) context_unref;
  decltype(&pa_context_get_state) context_get_state;
  decltype(&pa_context_errno) context_errno;
  decltype(&pa_context_get_server_info) context_get_server_info;
  decltype(&pa_context_get_source_info_by_name) context_get_source_info_by_name;
  decltype(&pa_operation_unref) operation_unref;
  decltype(&pa_strerror) strerror;
  decltype(&pa_simple_new) simple_new;
  decltype(&pa_simple_read) simple_read;
  decltype(&pa_simple_free) simple_free;
};

base::Result<const Pulse*> LoadPulse() {
  VYX_ASSIGN_OR_RETURN(void* lib, base::OpenLibrary("libpulse.so.0"));
  VYX_ASSIGN_OR_RETURN(void* simple_lib, base::OpenLibrary("libpulse-simple.so.0"));
  // Static, so that the pointer handed out stays valid for the whole run; PulseSource keeps a
  // reference to it.
  static Pulse api;
  base::LibrarySymbols pulse(lib, "libpulse.so.0");
  pulse.Resolve("pa_mainloop_new", api.mainloop_new);
  pulse.Resolve("pa_mainloop_get_api", api.mainloop_get_api);
  pulse.Resolve("pa_mainloop_prepare", api.mainloop_prepare);
  pulse.Resolve("pa_mainloop_poll", api.mainloop_poll);
  pulse.Resolve("pa_mainloop_dispatch", api.mainloop_dispatch);
  pulse.Resolve("pa_mainloop_free", api.mainloop_free);
  pulse.Resolve("pa_context_new", api.context_new);
  pulse.Resolve("pa_context_connect", api.context_connect);
  pulse.Resolve("pa_context_disconnect", api.context_disconnect);
  pulse.Resolve("pa_context_unref", api.context_unref);
  pulse.Resolve("pa_context_get_state", api.context_get_state);
  pulse.Resolve("pa_context_errno", api.context_errno);
  pulse.Resolve("pa_context_get_server_info", api.context_get_server_info);
  pulse.Resolve("pa_context_get_source_info_by_name", api.context_get_source_info_by_name);
  pulse.Resolve("pa_operation_unref", api.operation_unref);
  pulse.Resolve("pa_strerror", api.strerror);
  // The Resolve calls are not checked one by one; this is the single check for the whole group,
  // made before any pointer is used.
  VYX_RETURN_IF_ERROR(pulse.Done());
  base::LibrarySymbols simple(simple_lib, "libpulse-simple.so.0");
  simple.Resolve("pa_simple_new", api.simple_new);
  simple.Resolve("pa_simple_read", api.simple_read);
  simple.Resolve("pa_simple_free", api.simple_free);
  VYX_RETURN_IF_ERROR(simple.Done());
  return &api;
}

// Opened once; every later call gets the same table or the same error.
base::Result<const Pulse*> Lib() {
  // A failure is kept as well: libraries installed while the program runs are noticed only after a
  // restart.
  static const base::Result<const Pulse*> loaded = LoadPulse();
  return loaded;
}

// What the server says of its default source.
struct SourceInfo {
  // Set by the callbacks and watched by Iterate; it has to be cleared between two requests that
  // share the object.
  bool done = false;
  std::string name;
  int rate = 0;
};

// Runs the loop until done() or the time limit; false when the limit passed.
bool Iterate(const Pulse& pa, pa_mainloop* loop, const std::function<bool()>& done) {
  // The limit applies to each call. DefaultSourceRate waits up to three times, so it may take
  // about 15 seconds in all.
  auto deadline = std::chrono::steady_clock::now() + kAskLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The timeout is in microseconds: each round sleeps at most 0.1 s, after which done() and the
    // deadline are looked at again.
    if (pa.mainloop_prepare(loop, 100000) < 0 || pa.mainloop_poll(loop) < 0 || pa.mainloop_dispatch(loop) < 0) {
      return false;
    }
  }
  return true;
}

// The default source's rate (kDefaultRate when it names none), or an error when no server or no
// default source answers.
base::Result<int> DefaultSourceRate(const Pulse& pa) {
  pa_mainloop* loop = pa.mainloop_new();
  if (loop == nullptr) return base::Errf("pulse: no main loop");
  pa_context* ctx = pa.context_new(pa.mainloop_get_api(loop), "tavlo");
  auto cleanup = [&] {
    // The context works on the loop's API, so it goes first and the loop last.
    if (ctx != nullptr) {
      pa.context_disconnect(ctx);
      pa.context_unref(ctx);
    }
    pa.mainloop_free(loop);
  };
  // The reason arrives as a std::string, copied before cleanup frees the context that the error
  // was read from.
  auto fail = [&](std::string why) -> base::Result<int> {
    cleanup();
    return base::Errf("pulse: {}", why);
  };
  if (ctx == nullptr) return fail("no context");
  // NOAUTOSPAWN keeps the library from starting a server of its own when none is running.
  if (pa.context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(pa.strerror(pa.context_errno(ctx)));
  auto state = [&] { return pa.context_get_state(ctx); };
  // The wait ends on readiness as well as on a failed or closed connection, hence the second look
  // at the state.
  if (!Iterate(pa, loop, [&] { return !PA_CONTEXT_IS_GOOD(state()) || state() == PA_CONTEXT_READY; }) ||
      state() != PA_CONTEXT_READY) {
    return fail(pa.strerror(pa.context_errno(ctx)));
  }
  SourceInfo info;
  // A lambda without captures converts to the C callback type, so the result travels through the
  // user data pointer. The callback runs while Iterate dispatches the loop, not during this call.
  pa_operation* op = pa.context_get_server_info(
      ctx,
      [](pa_context*, const pa_server_info* i, void* data) {
        auto* info = static_cast<SourceInfo*>(data);
        // Copied into a std::string, because the server's structure is valid only during the
        // callback.
        if (i != nullptr && i->default_source_name != nullptr) info->name = i->default_source_name;
        info->done = true;
      },
      &info);
  // Gives up only this reference; the request goes on and its callback still arrives.
  if (op != nullptr) pa.operation_unref(op);
  if (op == nullptr || !Iterate(pa, loop, [&] { return info.done; }) || info.name.empty()) return fail("no default source");
  // Without this the next wait would end at once on the first request's flag, with the rate still
  // 0.
  info.done = false;
  op = pa.context_get_source_info_by_name(
      ctx, info.name.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* data) {
        auto* info = static_cast<SourceInfo*>(data);
        // Called with eol 0 for the source found, then once more with a nonzero eol to end the
        // list. An error also comes as a nonzero eol and leaves the rate at 0, which becomes
        // kDefaultRate below.
        if (eol == 0 && i != nullptr) info->rate = static_cast<int>(i->sample_spec.rate);
        if (eol != 0) info->done = true;
      },
      &info);
  if (op != nullptr) pa.operation_unref(op);
  if (op == nullptr || !Iterate(pa, loop, [&] { return info.done; })) return fail("no source information");
  cleanup();
  return info.rate > 0 ? info.rate : kDefaultRate;
}

// Owns the stream and the thread that reads it. The stop flag is never cleared, so an object
// serves one capture; tavlo_vb_start opens a new source each time.
class PulseSource : public CaptureSource {
 public:
  PulseSource(const Pulse& pa, pa_simple* stream, int rate) : pa_(pa), stream_(stream), rate_(rate) {}
  ~PulseSource() override {
    // The thread must be gone before the stream is freed, as it may still be inside simple_read.
    Stop();
    pa_.simple_free(stream_);
  }

  int Rate() const override { return rate_; }

  base::Status Start(CaptureCallback callback) override {
    thread_ = std::thread([this, callback = std::move(callback)] {
      std::vector<float> block(kCaptureBlockFrames);
      while (!stop_.load(std::memory_order_acquire)) {
        int err = 0;
        // Blocks until the whole block is filled. A read error ends the thread without a report:
        // the callback simply falls silent, and Stop still joins as usual.
        if (pa_.simple_read(stream_, block.data(), block.size() * sizeof(float), &err) < 0) return;
        callback(block.data(), block.size());
      }
    });
    return base::Ok();
  }

  // The thread notices within one block (about 170 ms at 48 kHz).
  void Stop() override {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }

 private:
  const Pulse& pa_;
  pa_simple* const stream_;
  const int rate_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<CaptureSource>> OpenPulseSource() {
  base::Result<const Pulse*> lib = Lib();
  if (!lib) return base::Errf("pulse: {}", lib.error().Message());
  const Pulse& pa = **lib;
  VYX_ASSIGN_OR_RETURN(int rate, DefaultSourceRate(pa));
  // One float channel at the source's own rate; the server converts from the device's layout, so
  // the callback gets mono samples.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), 1};
  int err = 0;
  // The null server and device names select the defaults, the same ones that DefaultSourceRate
  // asked about.
  pa_simple* stream = pa.simple_new(nullptr, "tavlo", PA_STREAM_RECORD, nullptr, "voice", &spec, nullptr, nullptr, &err);
  if (stream == nullptr) return base::Errf("pulse: {}", pa.strerror(err));
  // The stream passes to the PulseSource, whose destructor frees it, even if it is never started.
  return std::unique_ptr<CaptureSource>(new PulseSource(pa, stream, rate));
}

}  // namespace tavlo::desktop
