// VoiceBridge through its bound methods in a running headless application (start, stop and cancel
// then run on its main thread), with the WAV file source, and with no sound server at all.
#include "tavlo/internal/desktop/voice/voice_bridge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "tavlo/internal/desktop/voice/capture.h"
#include "tavlo/tests/app_runner.h"
#include "tavlo/tests/support.h"
#include "testing/files.h"

namespace tavlo::desktop {
namespace {

using namespace std::chrono_literals;

// A mono WAV of 32-bit float samples.
std::string FloatWav(const std::vector<float>& samples, uint32_t rate) {
  std::string data;
  for (float x : samples) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }
  return tavlo::testing::MonoWav(3, 32, rate, data);
}

std::vector<int16_t> Decoded(const std::string& b64) {
  std::string bytes = base::Base64Decode(b64).value();
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<int16_t>(uint16_t(uint8_t(bytes[i])) | uint16_t(uint8_t(bytes[i + 1])) << 8));
  }
  return out;
}

class VoiceTest : public ::testing::Test {
 protected:
  std::string Call(const std::string& method) {
    auto r = app_.Call("VoiceBridge." + method, base::Json::array());
    EXPECT_TRUE(r.has_value()) << method;
    return r && r->is_string() ? r->get<std::string>() : "";
  }
  // Points the file source at a WAV of these samples.
  void Source(const std::vector<float>& samples, uint32_t rate) {
    std::string path = tmp_ / "in.wav";
    testutil::WriteFile(path, FloatWav(samples, rate));
    ::setenv("TAVLO_VB_SOURCE", path.c_str(), 1);
  }
  bool WaitPending(uint64_t n) {
    return tavlo::testing::WaitFor([&] { return tavlo_vb_pending() == n; }, 60s);
  }

  testutil::TempDir tmp_{"voice"};
  tavlo::testing::RunningApp app_{{VoiceBridge::AsService()}};
};

TEST_F(VoiceTest, BeforeAnyStart) {
  EXPECT_EQ(app_.Call("VoiceBridge.Supported", base::Json::array()).value(), true);
  EXPECT_EQ(app_.Call("VoiceBridge.SampleRate", base::Json::array()).value(), 48000);
  EXPECT_EQ(Call("Poll"), "");
  EXPECT_EQ(Call("Stop"), "");
  EXPECT_EQ(app_.Call("VoiceBridge.Cancel", base::Json::array()).value(), nullptr);
}

TEST_F(VoiceTest, SamplesAreConvertedAtTheSourcesRate) {
  Source({2.0f, -2.0f, 0.5f, -0.5f}, 16000);
  ::setenv("TAVLO_VB_SKIP_TCC", "1", 1);  // accepted, without effect here
  ASSERT_EQ(Call("Start"), "ok");
  EXPECT_EQ(app_.Call("VoiceBridge.SampleRate", base::Json::array()).value(), 16000);
  ASSERT_TRUE(WaitPending(4));
  EXPECT_EQ(Decoded(Call("Poll")), (std::vector<int16_t>{32767, -32767, 16383, -16383}));
  EXPECT_EQ(Call("Poll"), "");
  EXPECT_EQ(Call("Stop"), "");
  EXPECT_EQ(app_.Call("VoiceBridge.SampleRate", base::Json::array()).value(), 16000);  // kept after the stop
}

TEST_F(VoiceTest, PollsHandOutAtMost65536SamplesAndStopHandsOutTheRest) {
  // 100,000 samples at 192 kHz: about half a second of playing.
  std::vector<float> samples(100000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 1000) / 32767.0f;
  Source(samples, 192000);
  ASSERT_EQ(Call("Start"), "ok");
  ASSERT_TRUE(WaitPending(100000));
  std::vector<int16_t> first = Decoded(Call("Poll"));
  std::vector<int16_t> second = Decoded(Call("Poll"));
  ASSERT_EQ(first.size(), 65536u);
  ASSERT_EQ(second.size(), 34464u);
  EXPECT_EQ(first[999], 999);
  EXPECT_EQ(second.back(), 99999 % 1000);

  // A new start begins empty; a stop whose last poll lagged still hands out the whole tail.
  ASSERT_EQ(Call("Start"), "ok");
  ASSERT_TRUE(WaitPending(100000));
  std::vector<int16_t> tail = Decoded(Call("Stop"));
  ASSERT_EQ(tail.size(), 100000u);
  EXPECT_EQ(tail[99999], 99999 % 1000);
  EXPECT_EQ(Call("Poll"), "");
}

TEST_F(VoiceTest, CancelForgetsTheWaitingSamples) {
  Source(std::vector<float>(5000, 0.1f), 48000);
  ASSERT_EQ(Call("Start"), "ok");
  ASSERT_TRUE(WaitPending(5000));
  EXPECT_EQ(app_.Call("VoiceBridge.Cancel", base::Json::array()).value(), nullptr);
  EXPECT_EQ(Call("Poll"), "");
  EXPECT_EQ(Call("Stop"), "");
}

// Without a sound server there is no microphone to speak of: the text says so, and does not
// blame another application for holding one.
TEST_F(VoiceTest, NoSoundServerMeansNoMicrophone) {
  ::unsetenv("TAVLO_VB_SOURCE");
  ::setenv("PULSE_SERVER", ("unix:" + tmp_ / "no-such-socket").c_str(), 1);
  EXPECT_EQ(Call("Start"), kVoiceNoDevice);
  ::setenv("PULSE_SERVER", "tcp:127.0.0.1:1", 1);
  EXPECT_EQ(Call("Start"), kVoiceNoDevice);
  EXPECT_EQ(app_.Call("VoiceBridge.SampleRate", base::Json::array()).value(), 48000);
  // A file source that is no WAV fails the same way.
  testutil::WriteFile(tmp_ / "bad.wav", "not audio");
  ::setenv("TAVLO_VB_SOURCE", (tmp_ / "bad.wav").c_str(), 1);
  EXPECT_EQ(Call("Start"), kVoiceNoDevice);
  EXPECT_EQ(Call("Poll"), "");
}

}  // namespace
}  // namespace tavlo::desktop
