/*
 * Turns the page's speech requests into calls to an upstream service and streams the answers back.
 * SpeechRoute sees a request's head first and picks the handler and how much body to read. The
 * handler then repeats the method and base checks, since it has to produce the error answers,
 * shapes the body and ends in RelayUpstream, which makes the upstream call. A refused request gets
 * its complete answer from Fail, after which the handler must return without touching the response
 * again.
 */
#include "tavlo/internal/desktop/voice/speech_relay.h"

#include <charconv>
#include <cmath>
#include <memory>

#include "base/crypto.h"
#include "base/http_relay.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"

namespace tavlo::desktop {
namespace {

namespace http = base::http;
using std::chrono::seconds;

// This limit applies to the body as received, so 32 MiB of base64 carries about 24 MiB of audio.
constexpr size_t kAudioLimit = size_t(32) << 20;
constexpr size_t kTextLimit = size_t(1) << 20;
constexpr size_t kListAnswer = size_t(4) << 20;
constexpr size_t kSpeechAnswer = size_t(16) << 20;

constexpr char kModelsPath[] = "/tavlo-api/speech/models";
constexpr char kTranscribePath[] = "/tavlo-api/speech/transcribe";
constexpr char kTtsPath[] = "/tavlo-api/speech/tts";

// Plain-text errors as the page reads them: the text and a line break.
void Fail(http::ServerResponse& res, int status, std::string_view text) {
  res.status = status;
  res.content_type = "text/plain; charset=utf-8";
  res.headers = {{"X-Content-Type-Options", "nosniff"}};
  res.body = std::string(text) + "\n";
}

// The base of a request, or "" after the route's log line and a 400 answer.
std::string BaseOr400(const http::ServerRequest& req, http::ServerResponse& res, std::string_view route) {
  // An empty result means the answer is already filled in, so callers just return.
  std::string base = SpeechBase(req);
  if (base.empty()) {
    base::Log("speechrelay: {} 缺少/非法基址(header={} query={})", route, base::Quote(req.Header("X-Tavlo-STT-Base")),
              base::Quote(req.Query("base")));
    Fail(res, 400, "missing or invalid base");
  }
  return base;
}

const http::Client& SharedClient() {
  // Created at the first call, which C++ guards against concurrent callers, and never deleted, so
  // a request thread still running at process exit does not lose it.
  static const http::Client* client = new http::Client();  // default settings; the deadline bounds each call
  return *client;
}

// Forwards to the upstream and streams its answer back: at most `limit` bytes, within `deadline`
// on top of the page's own departure.
void RelayUpstream(http::ServerResponse& res, const http::ServerRequest& req, const std::string& method,
                   const std::string& url, const std::optional<std::string>& body, const std::string& content_type,
                   std::chrono::nanoseconds deadline, size_t limit) {
  if (!base::ParseUrl(url)) {
    Fail(res, 400, "bad upstream url");
    return;
  }
  http::Request out;
  out.method = method;
  out.url = url;
  if (std::string auth = req.Header("Authorization"); !auth.empty()) out.headers.emplace_back("Authorization", auth);
  // An empty content_type falls back to the page's own type. Either is sent only along with a
  // body, so the models request carries none.
  std::string type = content_type.empty() ? req.Header("Content-Type") : content_type;
  if (body) {
    if (!type.empty()) out.headers.emplace_back("Content-Type", type);
    out.body = *body;
  }
  // The log lines below use this redacted copy, made before the request is moved away.
  std::string shown = http::RedactUrl(url);
  auto [ctx, cancel] = base::WithTimeout(req.ctx, deadline);
  // The client is process-wide; the relay's thread holds it by a pointer that never dangles.
  std::shared_ptr<const http::Client> client(&SharedClient(), [](const http::Client*) {});
  // When no answer head arrives, no stream function will run to release the timeout, so this
  // branch has to call cancel itself before it answers 502.
  auto head = http::RelayAnswer(ctx, client, std::move(out), res, limit);
  if (!head) {
    cancel();
    base::Log("speechrelay: {} {} 上游不可达: {}", method, shown, head.error().Message());
    Fail(res, 502, "upstream unreachable");
    return;
  }
  base::Log("speechrelay: {} {} → {}", method, shown, head->status);
  // Only the upstream's type passes; an answer without one must not go out as an event stream.
  std::string upstream_type = http::HeaderValue(head->headers, "Content-Type");
  res.headers = {{"Content-Type", upstream_type.empty() ? "application/octet-stream" : upstream_type},
                 {"X-Content-Type-Options", "nosniff"}};
  // The answer's body is still being streamed after this function returns. The timeout's cancel is
  // therefore chained behind the stream function; calling it here would end the context while the
  // body is in transit.
  res.event_stream = [stream = std::move(res.event_stream), cancel = cancel](http::EventStream& s) {
    stream(s);
    cancel();
  };
}

// A header parameter value in double quotes: quotes and backslashes escaped, and line breaks
// (which would end the part's header) left out.
std::string QuotedParam(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The transcription form: the audio as the file "speech.EXT", then "model" and "language" when
// given. Returns the body; `content_type` gets its type with the boundary.
std::string TranscriptionForm(const std::string& audio, const std::string& ext, const std::string& model,
                              const std::string& language, std::string& content_type) {
  // Random, so that the audio bytes are most unlikely to contain the boundary and end the part
  // early.
  std::string boundary = base::RandomHex(30);
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech." +
                     QuotedParam(ext) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + audio + "\r\n";
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"model", model}, {"language", language}}) {
    // An empty value sends no part at all, which leaves the choice to the upstream.
    if (value.empty()) continue;
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  content_type = "multipart/form-data; boundary=" + boundary;
  return body;
}

// A speed that parses whole as a finite number; anything else is left out.
std::optional<double> Speed(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so the end check is what rejects "1.5x"
  // while "1.25" passes. It also accepts "inf" and "nan", which JSON can't express, hence the
  // isfinite test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::string SpeechBase(const http::ServerRequest& req) {
  std::string text = base::TrimSpace(req.Query("base"));
  // The header counts only when the query value is blank. A malformed query base is refused and
  // does not fall back to the header.
  if (text.empty()) text = base::TrimSpace(req.Header("X-Tavlo-STT-Base"));
  auto url = base::ParseUrl(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return "";
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string AudioExt(std::string_view content_type) {
  // Searches for substrings, so a type with parameters such as "audio/ogg; codecs=opus" still
  // matches.
  if (content_type.find("mp4") != std::string_view::npos || content_type.find("m4a") != std::string_view::npos) {
    return "mp4";
  }
  if (content_type.find("ogg") != std::string_view::npos) return "ogg";
  return "webm";
}

std::optional<WavStats> WavHeadStats(std::string_view a) {
  // The uint8_t casts keep a signed char from spreading its sign bit: bytes 0x80 0x3e give 128 +
  // 62 * 256 = 16000.
  auto le16 = [&](size_t at) { return int(uint8_t(a[at])) | int(uint8_t(a[at + 1])) << 8; };
  auto le32 = [&](size_t at) { return uint32_t(le16(at)) | uint32_t(le16(at + 2)) << 16; };
  // 46 bytes are the 44-byte header and one sample, so the fixed offsets read below stay within
  // the data.
  if (a.size() < 46 || a.substr(0, 4) != "RIFF" || a.substr(8, 4) != "WAVE") return std::nullopt;
  uint32_t rate = le32(24);
  // A zero rate must be refused here because the durations divide by it.
  if (rate == 0 || le16(34) != 16) return std::nullopt;
  uint64_t count = (a.size() - 44) / 2, quiet = 0;
  // Stops at the first sample outside the quiet range, or after `rate` samples, which is one
  // second.
  for (; quiet < count && quiet < rate; ++quiet) {
    int v = static_cast<int16_t>(le16(44 + 2 * quiet));
    if (v < -600 || v > 600) break;
  }
  WavStats st;
  // The product fits in 64 bits: 32 MiB of audio is at most 16777216 samples, about 1.7e16 after
  // scaling. For example, 32044 bytes at 16000 Hz hold 16000 samples and give one second.
  st.duration = std::chrono::nanoseconds(int64_t(count * 1000000000ull / rate));
  st.silence = std::chrono::nanoseconds(int64_t(quiet * 1000000000ull / rate));
  return st;
}

void ServeSpeechModels(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "GET" && req.method != "POST") return Fail(res, 405, "method not allowed");
  std::string base = BaseOr400(req, res, "models");
  if (base.empty()) return;
  // The upstream method is GET even when the page used POST, and no body is passed on.
  RelayUpstream(res, req, "GET", base + "/models", std::nullopt, "", seconds(25), kListAnswer);
}

void ServeSpeechTranscribe(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "POST") return Fail(res, 405, "method not allowed");
  std::string base = BaseOr400(req, res, "transcribe");
  if (base.empty()) return;
  if (req.body.size() > kAudioLimit) return Fail(res, 413, "request body too large or unreadable");
  std::string url = base + "/audio/transcriptions";
  std::string type = req.Header("Content-Type");
  // A ready-made form goes through unchanged together with its type, because the type names the
  // boundary used in the body. The query's "model", "language" and "fmt" are not looked at on this
  // path.
  if (type.starts_with("multipart/form-data")) {
    RelayUpstream(res, req, "POST", url, req.body, type, seconds(70), kListAnswer);
    return;
  }
  std::string audio = req.body;
  if (req.Query("enc") == "b64") {
    auto decoded = base::Base64Decode(base::TrimSpace(req.body));
    if (!decoded) return Fail(res, 400, "invalid base64 audio");
    audio = std::move(*decoded);
    // The statistics feed the log line only; audio without a recognised header is still relayed.
    if (auto st = WavHeadStats(audio)) {
      base::Log("speechrelay: transcribe b64 音频 {} 字节(时长 {:.2f}s,头部静音 {:.2f}s)", audio.size(),
                std::chrono::duration<double>(st->duration).count(), std::chrono::duration<double>(st->silence).count());
    } else {
      base::Log("speechrelay: transcribe b64 音频 {} 字节(fmt={},非标准 WAV 头)", audio.size(), req.Query("fmt"));
    }
  }
  std::string ext = req.Query("fmt");
  // The page's "fmt" wins over the content type. A base64 body sent as text/plain without "fmt" is
  // therefore named "speech.webm".
  if (ext.empty()) ext = AudioExt(type);
  std::string form_type;
  std::string form = TranscriptionForm(audio, ext, req.Query("model"), req.Query("language"), form_type);
  RelayUpstream(res, req, "POST", url, form, form_type, seconds(70), kListAnswer);
}

void ServeSpeechTts(const http::ServerRequest& req, http::ServerResponse& res) {
  if (req.method != "POST") return Fail(res, 405, "method not allowed");
  std::string base = BaseOr400(req, res, "tts");
  if (base.empty()) return;
  if (req.body.size() > kTextLimit) return Fail(res, 413, "request body too large or unreadable");
  // Trimmed before the test, so a body of spaces alone is refused as empty.
  std::string text = base::TrimSpace(req.body);
  if (text.empty()) return Fail(res, 400, "empty input text");
  base::Json payload = {{"model", req.Query("model")}, {"input", text}};  // keys written in byte order
  if (std::string voice = req.Query("voice"); !voice.empty()) payload["voice"] = voice;
  // A missing or unparsable speed leaves the key out, and the request still goes ahead.
  if (auto speed = Speed(req.Query("speed"))) payload["speed"] = *speed;
  RelayUpstream(res, req, "POST", base + "/audio/speech", base::WriteJson(payload), "application/json", seconds(120),
                kSpeechAnswer);
}

std::optional<http::Route> SpeechRoute(const http::ServerRequest& head) {
  struct Entry {
    std::string_view path;
    http::Handler handler;
    size_t body_limit;  // 0: the body is not read
    bool post_only;
  };
  static const Entry kRoutes[] = {{kModelsPath, ServeSpeechModels, 0, false},
                                  {kTranscribePath, ServeSpeechTranscribe, kAudioLimit, true},
                                  {kTtsPath, ServeSpeechTts, kTextLimit, true}};
  for (const Entry& e : kRoutes) {
    if (head.path != e.path) continue;
    http::Route route;
    route.handler = e.handler;
    // A body is read only for a request that gets that far.
    bool reads = e.body_limit > 0 && (!e.post_only || head.method == "POST") && !SpeechBase(head).empty();
    // The extra byte lets the handler's size check fire: a 1 MiB limit reads up to 1048577 bytes,
    // and a body that long gets 413. A request bound to fail is still routed, with limit 0, so
    // that its handler can answer 405 or 400.
    route.body_limit = reads ? e.body_limit + 1 : 0;
    return route;
  }
  return std::nullopt;
}

}  // namespace tavlo::desktop
