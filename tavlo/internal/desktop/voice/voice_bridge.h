// VoiceBridge: the bound service over the desktop's microphone capture (capture.h). The
// page starts a capture, polls the samples captured so far every few hundred milliseconds and
// stops or cancels; start failures come back as text, never as errors. Any thread.
#pragma once

#include <string>

#include "tavlo/platform/application.h"

namespace tavlo::desktop {

class VoiceBridge {
 public:
  bool Supported() const { return true; }
  // The rate of the last successful start, 48000 before any.
  int SampleRate() const;
  // "ok", or the start's failure text.
  std::string Start() const;
  // Base64 of captured little-endian 16-bit samples; empty text when none wait.
  std::string Poll() const;
  std::string Stop() const;
  void Cancel() const;

  // The six methods bound under "VoiceBridge".
  static platform::Service AsService();
};

}  // namespace tavlo::desktop
