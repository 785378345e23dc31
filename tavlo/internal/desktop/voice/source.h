// Where the voice capture's samples come from: the default PulseAudio source, or, as a test
// facility, a WAV file named by the environment variable TAVLO_VB_SOURCE and played out in real
// time. A source delivers mono float blocks of at most 8192 frames to its callback on a capture
// thread of its own (the ring's one producer) from Start until Stop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tavlo::desktop {

using CaptureCallback = std::function<void(const float* frames, size_t n)>;

inline constexpr size_t kCaptureBlockFrames = 8192;

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;  // stops first
  // The sample rate the blocks come at.
  virtual int Rate() const = 0;
  // Starts the capture thread. Not called twice.
  virtual base::Status Start(CaptureCallback callback) = 0;
  // Ends the capture thread and waits for it: no callback runs after Stop returns.
  virtual void Stop() = 0;
};

// The default source of the sound server (PULSE_SERVER as PulseAudio reads it), mono float at
// that source's rate (48000 when it names none). Fails when no server or source answers.
base::Result<std::unique_ptr<CaptureSource>> OpenPulseSource();

// The first channel of a WAV file (16-bit integer or 32-bit float samples) at the file's rate,
// one block per block's duration, the first at once; after the last block the thread idles.
base::Result<std::unique_ptr<CaptureSource>> OpenFileSource(const std::string& path);

}  // namespace tavlo::desktop
