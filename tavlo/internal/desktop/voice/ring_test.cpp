#include "tavlo/internal/desktop/voice/ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavlo::desktop {
namespace {

std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<int16_t>(uint16_t(uint8_t(bytes[i])) | uint16_t(uint8_t(bytes[i + 1])) << 8));
  }
  return out;
}

TEST(SampleRingTest, FloatsBecomeClampedSixteenBitSamples) {
  struct Case {
    float in;
    int16_t out;
  };
  for (const Case& c : {Case{2.0f, 32767}, Case{-2.0f, -32767}, Case{0.5f, 16383}, Case{-0.5f, -16383},
                        Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{0.0f, 0}}) {
    EXPECT_EQ(FloatToS16(c.in), c.out) << c.in;
  }
  SampleRing ring;
  const float in[] = {2.0f, -2.0f, 0.5f, -0.5f};
  ring.Push(in, 4);
  // Little-endian bytes.
  EXPECT_EQ(ring.Drain(10), std::string("\xff\x7f\x01\x80\xff\x3f\x01\xc0", 8));
  EXPECT_EQ(ring.Drain(10), "");
}

TEST(SampleRingTest, DrainsAtMostTheAskedCountAndDropsWholeBuffersThatDoNotFit) {
  SampleRing ring;
  std::vector<float> block(100000, 0.25f);
  ring.Push(block.data(), block.size());
  EXPECT_EQ(ring.Pending(), 100000u);
  EXPECT_EQ(ring.Drain(65536).size(), 65536u * 2);
  EXPECT_EQ(ring.Drain(65536).size(), 34464u * 2);
  EXPECT_EQ(ring.Pending(), 0u);

  // At most capacity - 1 samples wait: a buffer that does not fit whole is dropped whole.
  std::vector<float> big(SampleRing::kCapacity - 2, 0.0f);
  ring.Push(big.data(), big.size());
  float two[] = {0.5f, 0.5f};
  ring.Push(two, 2);
  EXPECT_EQ(ring.Pending(), SampleRing::kCapacity - 2);
  ring.Push(two, 1);
  EXPECT_EQ(ring.Pending(), SampleRing::kCapacity - 1);
  ring.Reset();
  EXPECT_EQ(ring.Pending(), 0u);
}

// One producer thread and one consumer: every sample arrives once, in order, across many wraps of
// the ring (also run under ThreadSanitizer).
TEST(SampleRingTest, OneProducerAndOneConsumerWithoutALock) {
  SampleRing ring;
  constexpr int kBlocks = 2000, kFrames = 1000;
  std::thread producer([&] {
    std::vector<float> block(kFrames);
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < kFrames; ++i) block[size_t(i)] = float((b * kFrames + i) % 30000) / 32767.0f;
      // Waits for room instead of dropping, so that the consumer can check every sample.
      while (SampleRing::kCapacity - 1 - ring.Pending() < kFrames) std::this_thread::yield();
      ring.Push(block.data(), block.size());
    }
  });
  int64_t next = 0;
  while (next < int64_t(kBlocks) * kFrames) {
    for (int16_t s : Samples(ring.Drain(4096))) {
      ASSERT_EQ(s, FloatToS16(float(next % 30000) / 32767.0f)) << next;
      ++next;
    }
  }
  producer.join();
  EXPECT_EQ(ring.Pending(), 0u);
}

}  // namespace
}  // namespace tavlo::desktop
