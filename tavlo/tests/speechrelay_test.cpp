// The speech relay's three routes on a loopback server, against the project's fake speech service.
#include "tavlo/internal/desktop/voice/speech_relay.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "tavlo/tests/support.h"
#include "testing/fakes/fake_speech.h"

namespace tavlo::desktop {
namespace {

namespace http = base::http;

// A canonical mono 16-bit WAV at 16 kHz.
std::string Wav(const std::vector<int16_t>& samples) {
  std::string data;
  for (int16_t s : samples) {
    // Unsigned, so the shift brings in zeros. The low byte goes first: -1000 is 0xfc18 and is
    // written as 0x18 0xfc.
    auto u = static_cast<uint16_t>(s);
    data.push_back(static_cast<char>(u & 0xff));
    data.push_back(static_cast<char>(u >> 8));
  }
  return tavlo::testing::MonoWav(1, 16, 16000, data);
}

class SpeechRelayTest : public ::testing::Test {
 protected:
  // Puts the relay's routes alone on a server at a free port. A path that SpeechRoute does not
  // know gets an empty Route.
  void SetUp() override {
    ASSERT_TRUE(fake_.Ok()) << fake_.StartError();
    http::ServerOptions o;
    o.router = [](const http::ServerRequest& head) { return SpeechRoute(head).value_or(http::Route{}); };
    server_ = std::make_unique<http::Server>(o);
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    origin_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  http::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                    http::Headers headers = {}) {
    // The call blocks until the relay has answered, so the fake's log already holds the forwarded
    // request when a test looks. A transport failure is recorded and an empty Response returned,
    // as ASSERT cannot be used in a function with a result.
    auto r = client_.Do(base::Context::Background(), http::Request{method, origin_ + target, std::move(headers), body});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(http::Response{});
  }
  // The query value of the fake's base.
  std::string Base(const std::string& suffix = "") { return "base=" + Escape(fake_.BaseUrl() + suffix); }
  static std::string Escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }
  // The newest entry in the fake's log. If the relay refused the request itself, this is still an
  // earlier one, so tests check the status first.
  nlohmann::json LastUpstream() {
    auto log = fake_.Requests();
    EXPECT_FALSE(log.empty());
    return log.empty() ? nlohmann::json() : log.back();
  }
  static std::string Body(const nlohmann::json& logged) {
    // The fake logs bodies as base64, which lets arbitrary bytes pass through its JSON log.
    return base::Base64Decode(logged["body_b64"].get<std::string>()).value();
  }

  // Declared before server_, so it is destroyed after it and the relay never outlives its
  // upstream.
  fakes::FakeSpeech fake_;
  std::unique_ptr<http::Server> server_;
  std::string origin_;
  http::Client client_{[] {
    http::ClientOptions o;
    o.proxy_from_env = false;
    return o;
  }()};
};

TEST_F(SpeechRelayTest, MethodsAndTheModelList) {
  for (const char* path : {"/tavlo-api/speech/transcribe", "/tavlo-api/speech/tts"}) {
    http::Response r = Do("GET", std::string(path) + "?" + Base());
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, "method not allowed\n");
  }
  EXPECT_EQ(Do("PUT", "/tavlo-api/speech/models?" + Base()).status, 405);
  // Both methods are accepted here, yet each must reach the upstream as a GET without the caller's
  // body.
  for (const char* method : {"GET", "POST"}) {
    http::Response r = Do(method, "/tavlo-api/speech/models?" + Base(), "ignored",
                          {{"Authorization", "Bearer sk-1"}, {"Cookie", "a=b"}, {"X-Other", "1"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(base::ParseJson(r.body).value()["data"][0]["id"], "whisper-1");
    EXPECT_EQ(http::HeaderValue(r.headers, "Content-Type"), "application/json");
    EXPECT_EQ(http::HeaderValue(r.headers, "X-Content-Type-Options"), "nosniff");
    nlohmann::json up = LastUpstream();
    EXPECT_EQ(up["method"], "GET");
    EXPECT_EQ(up["path"], "/v1/models");
    EXPECT_EQ(Body(up), "");
    EXPECT_EQ(up["headers"].value("Authorization", ""), "Bearer sk-1");
    // Of the caller's three headers only Authorization is passed on. A cookie meant for the
    // desktop must not reach the speech service.
    EXPECT_FALSE(up["headers"].contains("Cookie"));
    EXPECT_FALSE(up["headers"].contains("X-Other"));
  }
}

TEST_F(SpeechRelayTest, BaseFromQueryOrHeader) {
  struct Case {
    std::string query, header;
    int status;
  };
  // Refused are a foreign scheme, an address without a host in either place, text that is no URL,
  // and no base at all. The last two rows succeed: surplus slashes are cut, and a blank query
  // gives way to the header.
  const Case cases[] = {
      {"base=ftp%3A%2F%2Fexample.com%2Fv1", "", 400},
      {"base=http%3A%2F%2F", "", 400},
      {"base=not%20a%20url", "", 400},
      {"", "", 400},
      {"", "HTTPS://", 400},
      {Base("///"), "", 200},
      {"base=%20", fake_.BaseUrl() + "/", 200},  // a blank query falls back to the header
  };
  for (const Case& c : cases) {
    http::Headers h;
    if (!c.header.empty()) h.emplace_back("X-Tavlo-STT-Base", c.header);
    ::testing::internal::CaptureStderr();
    // stderr is captured around this one request, so each log line is checked against its own
    // case.
    http::Response r = Do("GET", "/tavlo-api/speech/models?" + c.query, "", h);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status) << c.query << " " << c.header;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "missing or invalid base\n");
      EXPECT_NE(log.find("speechrelay: models 缺少/非法基址(header=\"" + c.header + "\" query=\""), std::string::npos) << log;
    } else {
      EXPECT_EQ(LastUpstream()["path"], "/v1/models");  // every trailing "/" gone
    }
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Do("POST", "/tavlo-api/speech/tts?base=ftp%3A%2F%2Fx", "hi").status, 400);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(R"(speechrelay: tts 缺少/非法基址(header="" query="ftp://x"))"),
            std::string::npos);
}

TEST_F(SpeechRelayTest, MultipartPassesByteForByte) {
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.webm\"\r\n\r\n\x01\x02\x00\xff\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--XyZ--\r\n";
  body.insert(body.find("\x01") + 2, 1, '\0');
  http::Response r = Do("POST", "/tavlo-api/speech/transcribe?" + Base(), body,
                        {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Authorization", "Bearer k"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(base::ParseJson(r.body).value()["text"], "你好");
  nlohmann::json up = LastUpstream();
  EXPECT_EQ(up["path"], "/v1/audio/transcriptions");
  EXPECT_EQ(Body(up), body);
  // The boundary parameter has to arrive as sent, because the body is passed on as it is and the
  // upstream splits it by that string.
  EXPECT_EQ(up["headers"]["Content-Type"], "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(up["headers"]["Authorization"], "Bearer k");
}

TEST_F(SpeechRelayTest, Base64WavIsLoggedAndSentAsAForm) {
  std::vector<int16_t> samples(16000, 0);
  // Sample 8000 at 16000 per second is the first that is not silent, hence 0.50 s of leading
  // silence in a clip of 1.00 s.
  samples[8000] = 1000;
  std::string wav = Wav(samples);
  // A 44-byte header plus 16000 samples of 2 bytes.
  ASSERT_EQ(wav.size(), 32044u);
  struct Case {
    std::string audio, log;
  };
  // The second clip is silent throughout, so its silence equals its length. The third is no WAV:
  // only the log line changes, and its 16 bytes are still sent upstream.
  const Case cases[] = {
      {wav, "speechrelay: transcribe b64 音频 32044 字节(时长 1.00s,头部静音 0.50s)"},
      {Wav(std::vector<int16_t>(16000, 0)), "speechrelay: transcribe b64 音频 32044 字节(时长 1.00s,头部静音 1.00s)"},
      {"not a wav at all", "speechrelay: transcribe b64 音频 16 字节(fmt=wav,非标准 WAV 头)"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // The blank and line breaks around the base64 text must be dropped before decoding, since the
    // decoded audio is compared exactly.
    http::Response r = Do("POST", "/tavlo-api/speech/transcribe?enc=b64&fmt=wav&model=whisper-1&language=zh&" + Base(),
                          "\n " + base::Base64Encode(c.audio) + "\n");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_NE(log.find("speechrelay: POST " + fake_.BaseUrl() + "/audio/transcriptions → 200"), std::string::npos) << log;
    nlohmann::json up = LastUpstream();
    std::string type = up["headers"]["Content-Type"];
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    // 30 is the length of "multipart/form-data; boundary=". The relay makes up the boundary
    // itself, so the expected body is rebuilt around the value found here.
    std::string b = type.substr(30);
    EXPECT_EQ(b.size(), 60u);
    EXPECT_EQ(Body(up), "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n" +
                            "Content-Type: application/octet-stream\r\n\r\n" + c.audio + "\r\n--" + b +
                            "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" + b +
                            "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nzh\r\n--" + b + "--\r\n");
  }
  // Text that cannot be decoded is answered by the relay itself with 400.
  http::Response bad = Do("POST", "/tavlo-api/speech/transcribe?enc=b64&" + Base(), "@@not base64@@");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid base64 audio\n");
}

TEST_F(SpeechRelayTest, RawAudioGetsItsExtensionFromItsType) {
  struct Case {
    std::string type, query, filename;
  };
  // The type picks the extension, with parameters such as codecs ignored and webm for a type that
  // names no known audio. A "fmt" in the query wins over the type. In the last row the quote is
  // escaped and the line break removed, so all of it stays inside the file name.
  const Case cases[] = {
      {"audio/mp4", "", "speech.mp4"},       {"audio/x-m4a", "", "speech.mp4"},
      {"audio/ogg; codecs=opus", "", "speech.ogg"}, {"audio/webm", "", "speech.webm"},
      {"application/octet-stream", "", "speech.webm"}, {"audio/mp4", "&fmt=mp3", "speech.mp3"},
      // A quote or line break in "fmt" cannot end the part's header.
      {"audio/ogg", "&fmt=a%22%0D%0AX-Evil%3A%201", "speech.a\\\"X-Evil: 1"},
  };
  for (const Case& c : cases) {
    http::Response r = Do("POST", "/tavlo-api/speech/transcribe?" + Base() + c.query, "RAW", {{"Content-Type", c.type}});
    EXPECT_EQ(r.status, 200) << c.type;
    std::string body = Body(LastUpstream());
    // Searching from the filename to the end of the audio also proves that no header slipped in
    // between them.
    EXPECT_NE(body.find("; filename=\"" + c.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\nRAW\r\n"),
              std::string::npos)
        << c.type << "\n" << body;
    EXPECT_EQ(body.find("name=\"model\""), std::string::npos);  // no model given
  }
}

TEST_F(SpeechRelayTest, SpeechPayload) {
  struct Case {
    std::string query, payload;
  };
  const Case cases[] = {
      {"&model=tts-1&voice=alloy&speed=1.5", R"({"input":"hello \u003cb\u003e","model":"tts-1","speed":1.5,"voice":"alloy"})"},
      {"&speed=abc", R"({"input":"hello \u003cb\u003e","model":""})"},
      {"&speed=NaN", R"({"input":"hello \u003cb\u003e","model":""})"},
      {"&speed=Inf", R"({"input":"hello \u003cb\u003e","model":""})"},
      {"&speed=2", R"({"input":"hello \u003cb\u003e","model":"","speed":2})"},
  };
  for (const Case& c : cases) {
    http::Response r = Do("POST", "/tavlo-api/speech/tts?" + Base() + c.query, "  hello <b>\n");
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, "ID3fake-mp3");
    EXPECT_EQ(http::HeaderValue(r.headers, "Content-Type"), "audio/mpeg");
    nlohmann::json up = LastUpstream();
    EXPECT_EQ(up["path"], "/v1/audio/speech");
    EXPECT_EQ(up["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(Body(up), c.payload) << c.query;
  }
  // Nothing is left after trimming, so the relay refuses the request itself.
  http::Response blank = Do("POST", "/tavlo-api/speech/tts?" + Base(), " \n\t ");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "empty input text\n");
  // The limit is 1 << 20, or 1048576 bytes. One byte more gives 413, while the last line of the
  // test sends exactly the limit and passes.
  http::Response big = Do("POST", "/tavlo-api/speech/tts?" + Base(), std::string((1 << 20) + 1, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body too large or unreadable\n");
  EXPECT_EQ(Do("POST", "/tavlo-api/speech/tts?" + Base(), std::string(1 << 20, 'a')).status, 200);
}

TEST_F(SpeechRelayTest, UpstreamStatusesAndCaps) {
  // A refusal by the upstream is an answer like any other: status, body and type must come through
  // unchanged, so the page can show the service's own reason.
  fake_.Script({{"route", "transcriptions"}, {"status", 401}, {"content_type", "application/json"},
                {"body", R"({"error":"bad key"})"}});
  http::Response denied = Do("POST", "/tavlo-api/speech/transcribe?" + Base(), "RAW", {{"Content-Type", "audio/webm"}});
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, R"({"error":"bad key"})");
  EXPECT_EQ(http::HeaderValue(denied.headers, "Content-Type"), "application/json");

  // Longer than the route's 4 MiB: the answer simply ends there.
  fake_.Script({{"route", "models"}, {"status", 200}, {"long", 5 << 20}});
  http::Response cut = Do("GET", "/tavlo-api/speech/models?" + Base());
  EXPECT_EQ(cut.status, 200);
  // 5242880 bytes were offered and 4194304 come back, still with status 200, so the cut is not
  // reported as an error.
  ASSERT_EQ(cut.body.size(), size_t(4) << 20);
  // The fake's filler has byte i equal to i % 256, so position 300 holds 44. This shows real
  // content and not just the right length.
  EXPECT_EQ(cut.body[300], static_cast<char>(300 % 256));
  EXPECT_EQ(http::HeaderValue(cut.headers, "Content-Type"), "application/octet-stream");  // the upstream named none

  ::testing::internal::CaptureStderr();
  // Nothing is expected to listen on port 1, so the connection fails. The caller gets a fixed text
  // with 502, while the address and the cause go to the log only.
  http::Response gone = Do("GET", "/tavlo-api/speech/models?base=http%3A%2F%2F127.0.0.1%3A1%2Fv1");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "upstream unreachable\n");
  EXPECT_NE(log.find("speechrelay: GET http://127.0.0.1:1/v1/models 上游不可达: "), std::string::npos) << log;
}

TEST(SpeechRelayUnitTest, WavStatsAndAudioExt) {
  EXPECT_FALSE(WavHeadStats(std::string(45, 'x')).has_value());
  // One sample makes 46 bytes. Cut to 45, the file no longer holds a whole sample and there is
  // nothing to measure.
  EXPECT_FALSE(WavHeadStats(Wav({1}).substr(0, 45)).has_value());
  std::string eight_bit = Wav({1, 2, 3});
  // Offset 34 holds the low byte of the bits-per-sample field, so the header now claims 8-bit
  // audio, which is not measured.
  eight_bit[34] = 8;
  EXPECT_FALSE(WavHeadStats(eight_bit).has_value());
  auto st = WavHeadStats(Wav({0, 700, 0}));
  ASSERT_TRUE(st.has_value());
  // Three samples at 16000 per second last 187500 ns. Only the first counts as leading silence,
  // 62500 ns: 700 ends it, and the zero after that is not added.
  EXPECT_EQ(st->duration.count(), 3 * 1000000000LL / 16000);
  EXPECT_EQ(st->silence.count(), 1000000000LL / 16000);
  EXPECT_EQ(AudioExt("audio/mp4"), "mp4");
  EXPECT_EQ(AudioExt(""), "webm");
}

}  // namespace
}  // namespace tavlo::desktop
