/*
 * Adapts the microphone capture functions to values the page can receive. The class has no fields,
 * so capture state lives behind the tavlo_vb functions and does not depend on the instance.
 */
#include "tavlo/internal/desktop/voice/voice_bridge.h"

#include "tavlo/internal/desktop/bind.h"
#include "tavlo/internal/desktop/voice/capture.h"

namespace tavlo::desktop {

int VoiceBridge::SampleRate() const {
  int rate = tavlo_vb_rate();
  return rate > 0 ? rate : 48000;
}

std::string VoiceBridge::Start() const {
  // Required by the call but not passed on; the page asks SampleRate instead.
  int rate = 0;
  const char* error = tavlo_vb_start(&rate);
  return error == nullptr ? "ok" : error;
}

// A missing result becomes empty text, so the page can't tell it from an empty one.
std::string VoiceBridge::Poll() const { return tavlo_vb_poll().value_or(""); }

std::string VoiceBridge::Stop() const { return tavlo_vb_stop().value_or(""); }

void VoiceBridge::Cancel() const { tavlo_vb_cancel(); }

platform::Service VoiceBridge::AsService() {
  VoiceBridge v;
  platform::Service s;
  s.name = "VoiceBridge";
  s.methods = {
      Bind("Supported", v, &VoiceBridge::Supported),
      Bind("SampleRate", v, &VoiceBridge::SampleRate),
      Bind("Start", v, &VoiceBridge::Start),
      Bind("Poll", v, &VoiceBridge::Poll),
      Bind("Stop", v, &VoiceBridge::Stop),
      Bind("Cancel", v, &VoiceBridge::Cancel),
  };
  return s;
}

}  // namespace tavlo::desktop
