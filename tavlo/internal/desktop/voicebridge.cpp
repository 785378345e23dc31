/*
 * Exposes the microphone capture to the page as named methods that return JSON. The methods ignore
 * their arguments and forward to the tavlo_vb functions, which hold the capture's state.
 */
#include "tavlo/internal/desktop/voicebridge.h"

#include "tavlo/internal/desktop/voice_capture.h"

namespace tavlo::desktop {

int VoiceBridge::SampleRate() const {
  int rate = tavlo_vb_rate();
  return rate > 0 ? rate : 48000;
}

std::string VoiceBridge::Start() const {
  // Filled for the call's sake and then dropped; SampleRate reports the rate.
  int rate = 0;
  const char* error = tavlo_vb_start(&rate);
  return error == nullptr ? "ok" : error;
}

// A missing result and an empty one both reach the page as "".
std::string VoiceBridge::Poll() const { return tavlo_vb_poll().value_or(""); }

std::string VoiceBridge::Stop() const { return tavlo_vb_stop().value_or(""); }

void VoiceBridge::Cancel() const { tavlo_vb_cancel(); }

platform::Service VoiceBridge::AsService() {
  using R = base::Result<base::OrderedJson>;
  // Each lambda copies this local, so the methods remain usable after AsService returns.
  VoiceBridge v;
  platform::Service s;
  s.name = "VoiceBridge";
  s.methods = {
      {"Supported", [v](const base::Json&) -> R { return base::OrderedJson(v.Supported()); }},
      {"SampleRate", [v](const base::Json&) -> R { return base::OrderedJson(v.SampleRate()); }},
      {"Start", [v](const base::Json&) -> R { return base::OrderedJson(v.Start()); }},
      {"Poll", [v](const base::Json&) -> R { return base::OrderedJson(v.Poll()); }},
      {"Stop", [v](const base::Json&) -> R { return base::OrderedJson(v.Stop()); }},
      {"Cancel",
       [v](const base::Json&) -> R {
         v.Cancel();
         // Cancel has no result, so a default-constructed value stands for success.
         return base::OrderedJson();
       }},
  };
  return s;
}

}  // namespace tavlo::desktop
