// The desktop's one microphone capture, process-wide: a capture source feeding the sample ring
// (2^20 samples), drained as base64 of little-endian signed 16-bit mono samples at the source's
// rate. Start, stop and cancel run on the application's main thread (directly when no application
// runs) under the capture lock, so they never overlap; polls drain the ring without the lock.
// Any thread may call these.
//
// The source is PulseAudio's default source, or, as a test facility, the WAV file that the
// environment variable TAVLO_VB_SOURCE names, played out in real time. There is no permission
// step on this platform: "PERMISSION" never arises and TAVLO_VB_SKIP_TCC has no effect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavlo::desktop {

inline constexpr char kVoiceNoBuffer[] = "录音缓冲分配失败";
inline constexpr char kVoiceEngineFailed[] = "音频引擎启动失败(麦克风可能被其他应用独占)";
inline constexpr char kVoiceNoDevice[] = "未找到可用的麦克风设备";

// Starts a capture with an empty ring, ending a running one first: nullptr with *rate set to the
// source's rate, or one of the constant texts above: kVoiceNoDevice when no source can be opened
// (no sound server, no input source), kVoiceEngineFailed when an opened one does not start.
const char* tavlo_vb_start(int* rate);
// Base64 of at most 65,536 waiting samples; nullopt when none wait or nothing ever started.
std::optional<std::string> tavlo_vb_poll();
// The rate of the last successful start; 0 before any.
int tavlo_vb_rate();
// Ends the capture and hands back every sample still waiting (the tail of a recording whose
// last poll lagged included); nullopt when none wait.
std::optional<std::string> tavlo_vb_stop();
// Ends the capture and forgets the waiting samples.
void tavlo_vb_cancel();
// Samples waiting now (for tests and diagnostics).
uint64_t tavlo_vb_pending();

}  // namespace tavlo::desktop
