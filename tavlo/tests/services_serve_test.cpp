// The terminal, file, voice and speech services as the page reaches them: `tavlo test-serve` as a
// process, bound calls on "/tavlo-runtime/call", desktop events on "/test-serve/events" and the
// speech relay under the root handler.
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "tavlo/tests/support.h"
#include "testing/fakes/fake_speech.h"
#include "testing/fakes/loopback_peer.h"
#include "testing/files.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::TestServe;
namespace http = base::http;

// Reads the event stream on a thread of its own and keeps every event ({"name", "data"}).
class EventTap {
 public:
  // The thread starts in the body because thread_ is declared before mu_, cv_, connected_ and
  // events_, and the reader must not run until those exist. The address is built beforehand and
  // captured by value, so the thread never touches serve.
  explicit EventTap(const TestServe& serve) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, url = serve.Url("test-serve/events"), ctx = ctx] {
      http::ClientOptions o;
      // The stream is on loopback, so a proxy named in the environment must not take the request.
      o.proxy_from_env = false;
      http::Request req;
      req.url = url;
      std::string pending;
      (void)http::Client(o).Stream(ctx, req, nullptr, [&](std::string_view chunk) {
        pending.append(chunk);
        size_t nl;
        // Chunks may break anywhere, so only whole lines are taken and the unfinished tail stays
        // in pending. A chunk ending in "data: {" yields nothing until a later chunk brings the
        // newline.
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          base::MutexLock lock(mu_);
          if (line == ": connected") connected_ = true;
          // Six is the length of "data: ". A payload that does not parse is kept as null, so the
          // entry still counts as an event.
          if (line.starts_with("data: ")) events_.push_back(base::ParseJson(line.substr(6)).value_or(nullptr));
          cv_.NotifyAll();
        }
        return true;
      });
    });
  }
  // Cancel comes first, because the stream has no end of its own for the join to wait on. The join
  // must finish before the members go, since the reader still uses mu_, cv_ and events_.
  ~EventTap() {
    cancel_();
    thread_.join();
  }
  // Tests call this before they cause any event, so that nothing they trigger can come ahead of
  // the subscription.
  bool WaitConnected() {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, 10s, [&]() VYX_REQUIRES(mu_) { return connected_; });
  }
  // Waits until some event satisfies match.
  bool Wait(const std::function<bool(const base::Json&)>& match) {
    base::MutexLock lock(mu_);
    // seen outlives the predicate's reruns, so within one Wait each event is handed to match once,
    // in order. Matchers that append output rely on this. A new Wait starts again at 0 and so also
    // finds events that arrived before it was called. match runs with mu_ held.
    size_t seen = 0;
    return cv_.WaitFor(mu_, 15s, [&]() VYX_REQUIRES(mu_) {
      for (; seen < events_.size(); ++seen) {
        if (match(events_[seen])) return true;
      }
      return false;
    });
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool connected_ VYX_GUARDED_BY(mu_) = false;
  std::vector<base::Json> events_ VYX_GUARDED_BY(mu_);
};

class ServicesServeTest : public ::testing::Test {
 protected:
  // A bound call: the result, or the failure's text.
  base::Result<base::Json> Call(const std::string& method, const base::Json& args) {
    base::Json body = {{"name", "tavlo/internal/desktop." + method}, {"args", args}};
    auto r = serve_->Do("POST", "/tavlo-runtime/call", {{"Content-Type", "application/json"}}, base::WriteJson(body));
    if (!r) return base::Err(r.error());
    // The body goes in as an argument, not as the format, so braces in a JSON failure text stay
    // plain text.
    if (r->status != 200) return base::Errf("{}", r->body);
    return base::ParseJson(r->body);
  }
  // Called by each test instead of by SetUp, since the environment ("KEY=value" entries) differs
  // from test to test and has to be known when the process is launched.
  void Start(std::vector<std::string> env = {}) {
    TestServe::Options o;
    o.server_mode = "remote";  // no harness server is needed here
    o.env = std::move(env);
    serve_ = std::make_unique<TestServe>(o);
    ASSERT_TRUE(serve_->Ready()) << serve_->Stderr();
  }

  // Empty until Start has run. As a fixture member it outlives an EventTap local to the test body,
  // so the tap's thread is joined before the server goes away.
  std::unique_ptr<TestServe> serve_;
};

// Follows one terminal from start to kill and checks both ways to its output: pushed events and a
// later read from offset 0.
TEST_F(ServicesServeTest, TerminalOutputArrivesAsEventsAndReadTermCatchesUp) {
  Start({"SHELL=/bin/bash"});
  EventTap tap(*serve_);
  ASSERT_TRUE(tap.WaitConnected());
  auto started = Call("TerminalManager.StartTerm", base::Json::array({"", 80, 24}));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  std::string id = (*started)["id"];
  // The terminal echoes the typed line, which holds h''i. The shell drops the empty quotes, so
  // plain "hi" can only come from the command having run, not from the echo.
  ASSERT_TRUE(Call("TerminalManager.WriteTerm", base::Json::array({id, "echo h''i\n"})));
  std::string seen;
  // Output may be split over several events, so the decoded pieces are joined before the search.
  // The "\r\n" is the terminal's own translation of the newline that echo writes.
  EXPECT_TRUE(tap.Wait([&](const base::Json& e) {
    if (e["name"] != "tavlo:term-data:" + id) return false;
    seen += base::Base64Decode(e["data"].get<std::string>()).value_or("");
    return seen.find("hi\r\n") != std::string::npos;
  })) << seen;
  auto read = Call("TerminalManager.ReadTerm", base::Json::array({id, 0}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["from"], 0);
  EXPECT_NE(base::Base64Decode((*read)["data"].get<std::string>()).value_or("").find("hi\r\n"), std::string::npos);
  ASSERT_TRUE(Call("TerminalManager.KillTerm", base::Json::array({id})));
  // The id is part of the event's name, so another terminal's exit cannot match. A killed terminal
  // reports -1 as its exit value.
  EXPECT_TRUE(tap.Wait([&](const base::Json& e) { return e["name"] == "tavlo:term-exit:" + id && e["data"] == -1; }));
  // Asked only after the exit event, by which time the session must be gone. The expected text
  // says that the terminal session does not exist.
  auto gone = Call("TerminalManager.ReadTerm", base::Json::array({id, 0}));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "终端会话不存在");
}

// Checks listing and reading inside the home folder, then the refusal of a file that exists
// outside it, so the failure is about the path and not about a missing file.
TEST_F(ServicesServeTest, FilesBelowTheAllowedRootsOnly) {
  // Made before Start, because its path is passed in the environment of the launched process.
  testutil::TempDir outside("serve-outside");
  testutil::WriteFile(outside / "secret.txt", "secret");
  Start({"TAVLO_PICK_FOLDER=" + outside.path()});
  testutil::WriteFile(serve_->Home() + "/notes.txt", "hello");
  auto list = Call("Desktop.ListDir", base::Json::array({serve_->Home()}));
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  bool found = false;
  for (const auto& e : *list) found = found || e["name"] == "notes.txt";
  EXPECT_TRUE(found) << list->dump();
  // value_or(nullptr) turns a failed call into JSON null, which differs from "hello", so a failure
  // shows as a mismatch instead of an access to a missing value.
  EXPECT_EQ(Call("Desktop.ReadFile", base::Json::array({serve_->Home() + "/notes.txt"})).value_or(nullptr), "hello");
  auto refused = Call("Desktop.ReadFile", base::Json::array({outside / "secret.txt"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "path not allowed(仅限用户主目录、vyxh 数据目录与项目目录)");
  // With the variable set, the picker answers with that folder. This comes last, so the refusal
  // above is checked while the folder has not been picked.
  EXPECT_EQ(Call("Desktop.PickFolder", base::Json::array()).value_or(nullptr), outside.path());
}

TEST_F(ServicesServeTest, VoiceWithTheFileSource) {
  // A WAV of four 16-bit samples at 8 kHz.
  auto le = [](uint32_t v, int n) {
    // Gives the low n bytes of v, lowest first, as WAV fields need: le(8000, 2) is 0x40 0x1f.
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  // 0xfc18 is -1000 in 16-bit two's complement: 64536 - 65536. The four samples take 8 bytes.
  std::string data = le(1000, 2) + le(0xfc18, 2) + le(0, 2) + le(7, 2);
  testutil::TempDir tmp("serve-voice");
  // The RIFF size counts what follows it: 36 bytes of header plus 8 of data. The format fields are
  // PCM, one channel, 8000 samples and 16000 bytes per second, 2 bytes per frame and 16 bits per
  // sample.
  testutil::WriteFile(tmp / "in.wav", "RIFF" + le(36 + 8, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                                          le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(8, 4) + data);
  Start({"TAVLO_VB_SOURCE=" + tmp / "in.wav"});
  // Before Start the rate is 48000; once the source is open it is the file's own 8000, asked again
  // below.
  EXPECT_EQ(Call("VoiceBridge.SampleRate", base::Json::array()).value_or(nullptr), 48000);
  EXPECT_EQ(Call("VoiceBridge.Start", base::Json::array()).value_or(nullptr), "ok");
  EXPECT_EQ(Call("VoiceBridge.SampleRate", base::Json::array()).value_or(nullptr), 8000);
  std::string got;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        // Poll hands over base64 of what has gathered, perhaps nothing, so the pieces are added up
        // until all 8 bytes are there. A failed call counts as an empty piece.
        got += base::Base64Decode(Call("VoiceBridge.Poll", base::Json::array()).value_or("").get<std::string>()).value();
        return got.size() >= 8;
      },
      10s));
  // 16-bit samples come back as they were, within one step of the float round trip.
  ASSERT_EQ(got.size(), 8u);
  const int want[] = {1000, -1000, 0, 7};
  for (int i = 0; i < 4; ++i) {
    // Each char goes through uint8_t first, or a byte above 0x7f would be sign-extended and spoil
    // the other half. Bytes 0x18 and 0xfc join to 0xfc18, which int16_t reads as -1000.
    int v = static_cast<int16_t>(uint16_t(uint8_t(got[2 * i])) | uint16_t(uint8_t(got[2 * i + 1])) << 8);
    EXPECT_LE(std::abs(v - want[i]), 1) << i;
  }
  EXPECT_EQ(Call("VoiceBridge.Stop", base::Json::array()).value_or(nullptr), "");
}

// Shows that the relay is mounted in the whole program: its routes answer, the key passes through,
// and the method and Host checks apply. The relay's details have their own tests on a bare server.
TEST_F(ServicesServeTest, SpeechRelayUnderTheRootHandler) {
  fakes::FakeSpeech fake;
  ASSERT_TRUE(fake.Ok()) << fake.StartError();
  Start();
  std::string base = "base=" + fake.BaseUrl();
  auto models = serve_->Do("GET", "/tavlo-api/speech/models?" + base, {{"Authorization", "Bearer sk-x"}});
  ASSERT_TRUE(models.has_value());
  EXPECT_EQ(models->status, 200);
  EXPECT_NE(models->body.find("whisper-1"), std::string::npos);
  // The fake logs what reached it, so this proves that the caller's key went on unchanged.
  EXPECT_EQ(fake.Requests().back()["headers"]["Authorization"], "Bearer sk-x");
  auto get = serve_->Do("GET", "/tavlo-api/speech/tts?" + base);
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 405);
  auto tts = serve_->Do("POST", "/tavlo-api/speech/tts?" + base, {}, "hello");
  ASSERT_TRUE(tts.has_value());
  EXPECT_EQ(tts->body, "ID3fake-mp3");
  // Only a local Host reaches the relay.
  auto foreign = serve_->Do("GET", "/tavlo-api/speech/models?" + base, {{"Host", "example.com"}});
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->status, 403);
}


// The agent's road: the plugin wrapper that the desktop installed runs `tavlo console-shim`, whose
// lines reach the tool server, which opens a real terminal and drives the interface through events.
TEST_F(ServicesServeTest, ConsoleToolsThroughTheInstalledWrapper) {
  Start({"SHELL=/bin/bash"});
  EventTap tap(*serve_);
  ASSERT_TRUE(tap.WaitConnected());
  const std::string wrapper = serve_->Dir() / "vyx/plugins/tavlo-console";
  // The server can be ready before the wrapper is in place, so its appearance is waited for. The
  // configuration file is read only after that.
  ASSERT_TRUE(testing::WaitFor([&] { return base::FileExists(wrapper); }, 60s));
  auto cfg = base::ParseJson(base::ReadFile(serve_->ConfigDir() + "/console-mcp.json").value_or(""));
  ASSERT_TRUE(cfg.has_value());
  // The wrapper must name the port this run wrote to its configuration, or the shim would talk to
  // some other server.
  EXPECT_NE(base::ReadFile(wrapper).value_or("").find("http://127.0.0.1:" + std::to_string((*cfg)["port"].get<int>()) + "/mcp"),
            std::string::npos);
  // Builds one JSON-RPC request. The newline at the end matters, because the shim's input is one
  // message per line.
  auto call = [](int id, const std::string& tool, const base::Json& args) {
    return base::WriteJson(base::Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                                      {"params", {{"name", tool}, {"arguments", args}}}}) + "\n";
  };
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n" +
                      call(2, "tavlo_terminal_new", base::Json::object());
  ASSERT_TRUE(base::WriteFileAtomic(serve_->Dir() / "in1", input, 0600));
  std::string out = serve_->Dir() / "out1";
  // Run as the user's vyxh runs it, with the desktop's configuration folder, where the shim reads
  // the tokens of the desktop's run.
  const std::string as_user = "XDG_CONFIG_HOME=" + serve_->Dir() / "xdg" + " " + wrapper;
  // The input is a file, so the shim meets its end after the last request and exits. Zero means
  // that the shell and the shim both succeeded, and only then is the output read.
  ASSERT_EQ(std::system((as_user + " < " + serve_->Dir() / "in1" + " > " + out).c_str()), 0);
  std::string lines = base::ReadFile(out).value_or("");
  // The new terminal's id stands between this phrase and the next "(". The tool's text is the only
  // place the test learns it from.
  size_t at = lines.find("已新建终端 ");
  ASSERT_NE(at, std::string::npos) << lines;
  std::string id = lines.substr(at + std::string("已新建终端 ").size());
  id = id.substr(0, id.find("("));
  EXPECT_TRUE(tap.Wait([&](const base::Json& e) {
    return e["name"] == "tavlo:console-ui" && e["data"] == base::Json{{"action", "terminal_open"}, {"params", {{"id", id}}}};
  }));
  // In the C++ literal "\\n" is a backslash and an n, so the tool receives those two characters
  // and not a newline. The wait for "hi" passes only if the line was nevertheless entered.
  input = call(3, "tavlo_terminal_send", {{"id", id}, {"text", "echo h''i\\n"}}) +
          call(4, "tavlo_ui_do", {{"action", "show_sidebar"}}) +
          call(5, "tavlo_ui_do", {{"action", "open_browser"}, {"params", {{"url", "javascript:alert(1)"}}}}) +
          call(6, "tavlo_ui_do", {{"action", "show_bottom"}, {"params", {{"on", true}}}});
  ASSERT_TRUE(base::WriteFileAtomic(serve_->Dir() / "in2", input, 0600));
  ASSERT_EQ(std::system((as_user + " < " + serve_->Dir() / "in2" + " > " + out).c_str()), 0);
  std::string seen;
  EXPECT_TRUE(tap.Wait([&](const base::Json& e) {
    if (e["name"] != "tavlo:term-data:" + id) return false;
    seen += base::Base64Decode(e["data"].get<std::string>()).value_or("");
    return seen.find("hi\r\n") != std::string::npos;
  })) << seen;
  std::vector<base::Json> actions;
  EXPECT_TRUE(tap.Wait([&](const base::Json& e) {
    // This Wait rereads the events from the first, so the earlier terminal_open turns up again and
    // is left out. Had the refused call, sent between the other two, emitted an action, it would
    // stand second and fail the comparison.
    if (e["name"] == "tavlo:console-ui" && e["data"]["action"] != "terminal_open") actions.push_back(e["data"]);
    return actions.size() == 2;
  }));
  // The javascript address was refused and emitted nothing.
  EXPECT_EQ(actions, (std::vector<base::Json>{{{"action", "show_sidebar"}, {"params", base::Json::object()}},
                                              {{"action", "show_bottom"}, {"params", {{"on", true}}}}}));
  // A terminal opened by a tool is read by the same bound call as one opened from the page, so
  // both share one set of sessions.
  auto read = Call("TerminalManager.ReadTerm", base::Json::array({id, 0}));
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(base::Base64Decode((*read)["data"].get<std::string>()).value_or("").find("hi\r\n"), std::string::npos);
}

// Popen's output of a command, whole.
std::string Output(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  // fread returns 0 at the end or on an error. Appending by count keeps zero bytes and needs no
  // terminator in buf.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The standard client (the npm SDK) script with its folder, against a started desktop whose
// plugin wrapper is installed.
class StandardClientTest : public ServicesServeTest {
 protected:
  void SetUp() override {
    // A std::string must not be built from a null pointer, so an unset variable becomes "".
    const std::string source = std::getenv("VYX_SOURCE_DIR") ? std::getenv("VYX_SOURCE_DIR") : "";
    const std::string sdk = source + "/testing/npm/node_modules/@modelcontextprotocol/sdk";
    // Without the SDK the test fails where the npm peers are required and is skipped elsewhere.
    // Either way SetUp returns before a desktop is started, and the test body does not run.
    if (!base::IsDir(sdk)) {
      if (::fakes::NpmPeersRequired()) FAIL() << "testing/npm/node_modules is missing";
      GTEST_SKIP() << "testing/npm/node_modules is missing: run scripts/bootstrap";
    }
    Start();
    wrapper = serve_->Dir() / "vyx/plugins/tavlo-console";
    ASSERT_TRUE(testing::WaitFor([&] { return base::FileExists(wrapper); }, 60s));
    auto cfg = base::ParseJson(base::ReadFile(serve_->ConfigDir() + "/console-mcp.json").value_or(""));
    ASSERT_TRUE(cfg.has_value());
    // The token and port are written anew by the started desktop, so they are read from its file
    // rather than fixed here.
    token = (*cfg)["token"];
    endpoint = "http://127.0.0.1:" + std::to_string((*cfg)["port"].get<int>()) + "/mcp";
    // With the desktop's configuration folder, as the user's vyxh runs the wrapper.
    script = "XDG_CONFIG_HOME=" + serve_->Dir() / "xdg" + " node " + source + "/tavlo/tests/console_sdk_client.mjs " + sdk;
  }
  // Filled by SetUp. script is an unfinished shell command: each test appends the mode and its
  // arguments.
  std::string wrapper, token, endpoint, script;
};

// Over its streamable HTTP transport and over standard input and output through the installed
// wrapper.
TEST_F(StandardClientTest, ConsoleTools) {
  // The first word picks the transport and the rest is what it needs: address and token for HTTP,
  // the wrapper to launch for stdio. Both must give the same summary.
  for (const std::string& how : {"http " + endpoint + " " + token, "stdio " + wrapper}) {
    SCOPED_TRACE(how);
    auto summary = base::ParseJson(Output(script + " " + how));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ((*summary)["server"], "tavlo-console");
    EXPECT_EQ((*summary)["capabilities"], (base::Json{{"tools", base::Json::object()}}));
    // These two counts change with the tool list, so adding a tool or altering its read-only mark
    // means changing them here.
    EXPECT_EQ((*summary)["tools"], 25);
    EXPECT_EQ((*summary)["readOnly"], 7);
    // No page is open in this test, so the state tool has nothing to show and says that the
    // interface has not reported yet.
    EXPECT_EQ((*summary)["state"], "(界面状态尚未上报:前端窗口可能未聚焦/未连接)");
    EXPECT_EQ((*summary)["unknownIsError"], true);
  }
}

// With the desktop gone, the shim answers a call at once with the failure line of that request,
// though its arguments hold an "id" of their own.
TEST_F(StandardClientTest, FailsAtOnceWithTheDesktopGone) {
  auto out = base::ParseJson(Output(script + " gone " + serve_->Url("test-serve/quit") + " " + endpoint + " stdio " + wrapper));
  ASSERT_TRUE(out.has_value());
  // -32000 lies in the range JSON-RPC leaves to servers for their own errors.
  EXPECT_EQ((*out)["failure"]["code"], -32000) << out->dump();
  // Only the fixed start of the message is compared, as the cause after the colon depends on the
  // system.
  EXPECT_NE((*out)["failure"]["message"].get<std::string>().find("tavlo-console 桌面端不可达: "), std::string::npos)
      << out->dump();
}

}  // namespace
}  // namespace tavlo
