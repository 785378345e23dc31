// The WAV file source of the voice capture (a test facility: no sound device is needed).
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"
#include "tavlo/internal/desktop/voice/source.h"

namespace tavlo::desktop {
namespace {

// Each byte goes through uint8_t first, since a negative char would spread its sign over the
// higher bits. The bytes 80 BB 00 00 give 48000. The caller makes sure that four bytes are there.
uint32_t Le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t Le16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

struct Wav {
  int rate = 0;
  std::vector<float> samples;  // the first channel
};

base::Result<Wav> ParseWav(const std::string& b) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return base::Errf("not a WAV file");
  uint16_t format = 0, channels = 0, bits = 0;
  Wav wav;
  for (size_t at = 12; at + 8 <= b.size();) {
    std::string id = b.substr(at, 4);
    size_t size = Le32(b, at + 4), body = at + 8;
    // A chunk that claims more than the file holds is cut to what is left. The loop condition
    // keeps body within the file, so the subtraction cannot wrap.
    size = std::min(size, b.size() - body);
    if (id == "fmt " && size >= 16) {
      format = Le16(b, body);
      channels = Le16(b, body + 2);
      wav.rate = static_cast<int>(Le32(b, body + 4));
      bits = Le16(b, body + 14);
    } else if (id == "data") {
      // Also catches a rate too large for int, which turned negative above.
      if (channels == 0 || wav.rate <= 0) return base::Errf("WAV data before its format");
      size_t width = bits / 8, frame = width * channels;
      bool pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
      if (!pcm16 && !float32) return base::Errf("WAV format {} with {} bits is not read", format, bits);
      // Takes the first channel of each whole frame and drops a partial one at the end: 10 bytes
      // of 16-bit stereo, 4 per frame, give 2 samples.
      for (size_t f = body; f + frame <= body + size; f += frame) {
        if (pcm16) {
          wav.samples.push_back(static_cast<float>(static_cast<int16_t>(Le16(b, f))) / 32768.0f);
        } else {
          uint32_t u = Le32(b, f);
          float x;
          std::memcpy(&x, &u, sizeof x);
          wav.samples.push_back(x);
        }
      }
      return wav;
    }
    // RIFF pads chunks to an even length, so a chunk of 5 bytes is followed by the next one 6
    // bytes after its body.
    at = body + size + (size & 1);
  }
  return base::Errf("WAV file without data");
}

// Plays the samples from its own thread at the pace of a live device. Start it once: a second
// Start would assign over a joinable thread, which ends the process.
class FileSource : public CaptureSource {
 public:
  explicit FileSource(Wav wav) : wav_(std::move(wav)) {}
  ~FileSource() override { Stop(); }

  int Rate() const override { return wav_.rate; }

  base::Status Start(CaptureCallback callback) override {
    thread_ = std::thread([this, callback = std::move(callback)] { Play(callback); });
    return base::Ok();
  }

  void Stop() override {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
      cv_.NotifyAll();
    }
    // Joined after the lock is released, because Play needs the lock to finish. The joinable test
    // lets the destructor call Stop again.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Play(const CaptureCallback& callback) {
    auto due = std::chrono::steady_clock::now();
    base::MutexLock lock(mu_);
    for (size_t at = 0; !stop_ && at < wav_.samples.size(); at += kCaptureBlockFrames) {
      size_t n = std::min(kCaptureBlockFrames, wav_.samples.size() - at);
      // Released around the callback so that Stop can set its flag meanwhile.
      lock.Unlock();
      callback(wav_.samples.data() + at, n);
      lock.Lock();
      // Counted from the previous due time and not from now, so delays do not add up. A block of
      // 8192 frames at 48 kHz adds 170,666 microseconds.
      due += std::chrono::microseconds(int64_t(n) * 1000000 / wav_.rate);
      while (!stop_ && cv_.WaitUntil(mu_, due)) {
      }
    }
    // After the last sample the thread waits for Stop and delivers nothing more.
    cv_.Wait(mu_, [&]() VYX_REQUIRES(mu_) { return stop_; });
  }

  const Wav wav_;
  std::thread thread_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool stop_ VYX_GUARDED_BY(mu_) = false;
};

}  // namespace

base::Result<std::unique_ptr<CaptureSource>> OpenFileSource(const std::string& path) {
  VYX_ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(path, size_t(256) << 20));
  auto wav = ParseWav(bytes);
  if (!wav) return base::Err(base::Wrap(wav.error(), "{}", path));
  return std::unique_ptr<CaptureSource>(new FileSource(std::move(*wav)));
}

}  // namespace tavlo::desktop
