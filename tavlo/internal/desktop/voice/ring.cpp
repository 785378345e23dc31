/*
 * Converts float samples to 16-bit ones and hands them from one thread to another. The two
 * counters only grow between resets and are masked just when they index the array, so their
 * difference is the number of samples waiting.
 */
#include "tavlo/internal/desktop/voice/ring.h"

#include <algorithm>

namespace tavlo::desktop {

int16_t FloatToS16(float x) {
  float v = x < -1.0f ? -32767.0f : std::min(x, 1.0f) * 32767.0f;
  return static_cast<int16_t>(v);  // truncates toward zero
}

void SampleRing::Push(const float* frames, size_t n) {
  uint64_t w = write_.load(std::memory_order_relaxed);  // only this side writes it
  uint64_t r = read_.load(std::memory_order_acquire);
  // With 1048570 samples waiting, 5 places are free: n = 5 is stored and n = 6 is dropped.
  if (kCapacity - 1 - (w - r) < n) return;
  for (size_t i = 0; i < n; ++i) samples_[(w + i) & kMask] = FloatToS16(frames[i]);
  write_.store(w + n, std::memory_order_release);
}

std::string SampleRing::Drain(uint64_t max_samples) {
  uint64_t r = read_.load(std::memory_order_relaxed);  // only this side writes it
  uint64_t w = write_.load(std::memory_order_acquire);
  uint64_t n = std::min(w - r, max_samples);
  std::string out(n * 2, '\0');
  for (uint64_t i = 0; i < n; ++i) {
    auto s = static_cast<uint16_t>(samples_[(r + i) & kMask]);
    out[2 * i] = static_cast<char>(s & 0xff);
    out[2 * i + 1] = static_cast<char>(s >> 8);
  }
  read_.store(r + n, std::memory_order_release);
  return out;
}

uint64_t SampleRing::Pending() const {
  // The read counter is loaded first: in the other order a drain between the loads could make the
  // difference wrap to a huge number.
  uint64_t r = read_.load(std::memory_order_acquire);
  return write_.load(std::memory_order_acquire) - r;
}

void SampleRing::Reset() {
  write_.store(0, std::memory_order_release);
  read_.store(0, std::memory_order_release);
}

}  // namespace tavlo::desktop
