/*
 * Joins one sound source to one sample ring: the source's callback pushes samples in, and poll or
 * stop takes them out as Base64. The lock guards source and rate; the ring pointer is set once and
 * never replaced, which lets polls go without the lock. Start, stop and cancel end the running
 * source before they empty the ring.
 */
#include "tavlo/internal/desktop/voice/capture.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/crypto.h"
#include "base/mutex.h"
#include "tavlo/internal/desktop/voice/ring.h"
#include "tavlo/internal/desktop/voice/source.h"
#include "tavlo/platform/application.h"

namespace tavlo::desktop {
namespace {

constexpr uint64_t kPollSamples = 65536;

struct CaptureState {
  // Made by the first start and kept for the life of the process; read by polls without the lock.
  std::atomic<SampleRing*> ring{nullptr};

  base::Mutex mu;
  std::unique_ptr<CaptureSource> source VYX_GUARDED_BY(mu);
  int rate VYX_GUARDED_BY(mu) = 0;

  void StopSourceLocked() VYX_REQUIRES(mu) {
    // Stop joins the source's thread, so after it no callback can push into the ring.
    if (source) source->Stop();
    source.reset();
  }
};

CaptureState& State() {
  static CaptureState* state = new CaptureState();  // never destroyed: a capture may outlive main
  return *state;
}

void OnMainThread(const std::function<void()>& fn) {
  if (platform::Application* app = platform::Current()) {
    app->InvokeSync(fn);
  } else {
    fn();
  }
}

base::Result<std::unique_ptr<CaptureSource>> OpenSource() {
  const char* file = std::getenv("TAVLO_VB_SOURCE");
  // A variable that is set but empty counts as unset.
  if (file != nullptr && *file != '\0') return OpenFileSource(file);
  return OpenPulseSource();
}

std::optional<std::string> Encoded(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  return base::Base64Encode(bytes);
}

}  // namespace

const char* tavlo_vb_start(int* rate) {
  CaptureState& s = State();
  const char* error = nullptr;
  OnMainThread([&] {
    base::MutexLock lock(s.mu);
    // The old capture ends first, so a start that fails leaves none running, while the rate keeps
    // its last successful value.
    s.StopSourceLocked();
    SampleRing* ring = s.ring.load(std::memory_order_acquire);
    if (ring == nullptr) {
      ring = new (std::nothrow) SampleRing();
      if (ring == nullptr) {
        error = kVoiceNoBuffer;
        return;
      }
      // Release pairs with the acquire in the polls: whoever sees the pointer sees a fully built
      // ring.
      s.ring.store(ring, std::memory_order_release);
    }
    auto source = OpenSource();
    if (!source) {
      error = kVoiceNoDevice;
      return;
    }
    ring->Reset();  // no producer runs now
    // The callback holds the ring and not the source. On failure the local source is destroyed on
    // return, and the ring stays for the next start.
    if (!(*source)->Start([ring](const float* frames, size_t n) { ring->Push(frames, n); })) {
      error = kVoiceEngineFailed;
      return;
    }
    s.source = std::move(*source);
    s.rate = s.source->Rate();
    *rate = s.rate;
  });
  return error;
}

std::optional<std::string> tavlo_vb_poll() {
  SampleRing* ring = State().ring.load(std::memory_order_acquire);
  if (ring == nullptr) return std::nullopt;
  // At 48 kHz, 65,536 samples are about 1.4 seconds of sound; a caller that polls less often falls
  // behind.
  return Encoded(ring->Drain(kPollSamples));
}

int tavlo_vb_rate() {
  CaptureState& s = State();
  base::MutexLock lock(s.mu);
  return s.rate;
}

std::optional<std::string> tavlo_vb_stop() {
  CaptureState& s = State();
  std::optional<std::string> out;
  OnMainThread([&] {
    base::MutexLock lock(s.mu);
    s.StopSourceLocked();
    // With the source stopped nothing more arrives: every waiting sample goes out.
    if (SampleRing* ring = s.ring.load(std::memory_order_acquire)) out = Encoded(ring->Drain(SampleRing::kCapacity));
  });
  return out;
}

void tavlo_vb_cancel() {
  CaptureState& s = State();
  OnMainThread([&] {
    base::MutexLock lock(s.mu);
    s.StopSourceLocked();
    if (SampleRing* ring = s.ring.load(std::memory_order_acquire)) ring->Reset();
  });
}

uint64_t tavlo_vb_pending() {
  SampleRing* ring = State().ring.load(std::memory_order_acquire);
  return ring == nullptr ? 0 : ring->Pending();
}

}  // namespace tavlo::desktop
