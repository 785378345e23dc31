// The speech relay: three loopback routes through which the page reaches its OpenAI-style speech
// service when the web view refuses the direct cross-origin request. Each checks the method, then
// the base URL (query "base", else the header X-Tavlo-STT-Base), then reads the body under its
// limit, builds the upstream request and streams the upstream's answer back, capped:
//   "/tavlo-api/speech/models"      GET or POST -> GET <base>/models                  25 s, 4 MiB
//   "/tavlo-api/speech/transcribe"  POST, 32 MiB -> POST <base>/audio/transcriptions  70 s, 4 MiB
//   "/tavlo-api/speech/tts"         POST, 1 MiB  -> POST <base>/audio/speech          120 s, 16 MiB
// Only the page's Authorization goes upstream and only the upstream's Content-Type comes back
// (with "X-Content-Type-Options: nosniff"). Lines of the log begin "speechrelay: "; URLs in them
// have user parts and secret-looking query values hidden. Handlers run on the server's request
// threads, several at once; they share one HTTP client.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_server.h"

namespace tavlo::desktop {

void ServeSpeechModels(const base::http::ServerRequest& req, base::http::ServerResponse& res);
void ServeSpeechTranscribe(const base::http::ServerRequest& req, base::http::ServerResponse& res);
void ServeSpeechTts(const base::http::ServerRequest& req, base::http::ServerResponse& res);

// The route of one of the three paths for a router that sees the request's head: its handler, and
// a body read one byte past the route's limit (so a longer one is told apart), or none when the
// method or the base already fail. nullopt for any other path.
std::optional<base::http::Route> SpeechRoute(const base::http::ServerRequest& head);

// The request's base URL, every trailing "/" removed; "" unless it is an http(s) URL with a host.
std::string SpeechBase(const base::http::ServerRequest& req);
// The file extension for a raw audio body's content type: "mp4" (mp4 or m4a), "ogg", else "webm".
std::string AudioExt(std::string_view content_type);

// Duration and leading silence (samples within -600...600, at most one second) of a plain 16-bit
// WAV (44-byte header assumed); nullopt for anything else.
struct WavStats {
  std::chrono::nanoseconds duration{0};
  std::chrono::nanoseconds silence{0};
};
std::optional<WavStats> WavHeadStats(std::string_view audio);

}  // namespace tavlo::desktop
