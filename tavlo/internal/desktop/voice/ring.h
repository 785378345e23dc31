// The voice capture's sample ring: 2^20 signed 16-bit mono samples shared by one producer (the
// capture thread) and one consumer (the drains) without a lock. The producer stores samples
// before it advances the write counter, the consumer copies them before it advances the read
// counter, and each side reads the other's counter with acquire and publishes its own with
// release ordering. Reset only while no producer runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavlo::desktop {

// A float sample as a 16-bit one: below -1 gives -32767 (never -32768), above 1 gives 32767,
// else x * 32767 truncated toward zero.
int16_t FloatToS16(float x);

class SampleRing {
 public:
  static constexpr uint64_t kCapacity = uint64_t(1) << 20;
  static constexpr uint64_t kMask = kCapacity - 1;

  SampleRing() : samples_(new int16_t[kCapacity]) {}

  // Producer: stores n float samples converted, or drops the whole buffer when fewer than n
  // places are free (at most kCapacity - 1 samples wait at once).
  void Push(const float* frames, size_t n);
  // Consumer: takes at most max_samples of the waiting samples as little-endian bytes (empty when
  // none wait).
  std::string Drain(uint64_t max_samples);
  // Samples waiting (either side).
  uint64_t Pending() const;
  // Both counters back to 0: only while no producer runs and no drain is under way.
  void Reset();

 private:
  std::unique_ptr<int16_t[]> samples_;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
};

}  // namespace tavlo::desktop
