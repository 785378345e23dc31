// The turn webhook against a receiver on 127.0.0.1: the record, the signature over the raw body,
// no signature without a secret, and the log lines of failures.
#include "vyx-harness/server/webhook.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/event.h"
#include "base/http_server.h"
#include "base/mutex.h"

namespace vyx::server {
namespace {

using namespace std::chrono_literals;

// The parts of one request that the tests compare; signature is "" when the header was not sent.
struct Received {
  std::string body;
  std::string signature;
  std::string content_type;
};

// A local endpoint for one delivery. The handler stores the request under mu_ and then signals
// arrived_; Wait blocks on that signal and returns a copy.
class Receiver {
 public:
  Receiver() {
    server_.Handle("POST", "/hook", [this](const base::http::ServerRequest& r, base::http::ServerResponse& w) {
      {
        base::MutexLock lock(mu_);
        got_ = Received{r.body, r.Header(kSignatureHeader), r.Header("Content-Type")};
      }
      // Set after the record is stored and the lock released, so a woken Wait finds the complete
      // request.
      arrived_.Set();
      w.status = 500;  // the status is not looked at
    });
    // Port 0 lets the system choose a free port, so the tests depend on no fixed one.
    auto port = server_.Start("127.0.0.1", 0);
    EXPECT_TRUE(port.has_value());
    url_ = "http://127.0.0.1:" + std::to_string(port.value_or(0)) + "/hook";
  }
  const std::string& Url() const { return url_; }
  Received Wait() {
    // Longer than the 5 seconds a delivery may take. On a timeout the test goes on with an empty
    // record, so later checks may fail as well.
    EXPECT_TRUE(arrived_.WaitFor(10s));
    base::MutexLock lock(mu_);
    return got_;
  }

 private:
  base::http::Server server_;
  std::string url_;
  base::Mutex mu_;
  Received got_;
  base::Event arrived_;
};

// A finished turn whose values the signed test expects literally in the body; 10 input and 5
// output tokens make the total of 15.
ResponseResource Turn() {
  ResponseResource r;
  r.id = "resp_0123456789abcdef_0003";
  r.status = "completed";
  r.model = "fake/m";
  r.session_id = "0123456789abcdef";
  r.usage = Usage{10, 5, 15, UsageTokenKind{}, UsageTokenKind{}};
  return r;
}

TEST(WebhookTest, SignedRecordOverTheRawBody) {
  Receiver rx;
  TurnWebhook hook{rx.Url(), "s3cret"};
  ResponseResource turn = Turn();
  hook.PostTurn(&turn);
  Received got = rx.Wait();
  EXPECT_EQ(got.content_type, "application/json");
  // The expected signature is computed from the bytes received, which shows that the signed text
  // and the sent text are the same.
  EXPECT_EQ(got.signature, "sha256=" + base::HexEncode(base::HmacSha256("s3cret", got.body)));
  // A full match also fixes the key order and the absence of spaces. The time varies between runs,
  // so only its form is checked.
  EXPECT_TRUE(RE2::FullMatch(
      got.body,
      R"(\{"model":"fake/m","response_id":"resp_0123456789abcdef_0003","session_id":"0123456789abcdef",)"
      R"("status":"completed","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","type":"turn.settled",)"
      R"("usage":\{"input_tokens":10,"output_tokens":5,"total_tokens":15\}\})"))
      << got.body;
}

TEST(WebhookTest, NoSignatureWithoutSecretAndZeroUsage) {
  Receiver rx;
  TurnWebhook hook{rx.Url(), ""};
  ResponseResource turn = Turn();
  turn.status = "failed";
  // With no usage at all the record must still hold the three counts, as zeros.
  turn.usage.reset();
  hook.PostTurn(&turn);
  Received got = rx.Wait();
  EXPECT_EQ(got.signature, "");
  EXPECT_NE(got.body.find(R"("status":"failed")"), std::string::npos);
  EXPECT_NE(got.body.find(R"("usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0})"), std::string::npos);
}

TEST(WebhookTest, FailuresAreLogged) {
  TurnWebhook off;
  EXPECT_FALSE(off.Enabled());
  // Null is allowed here, and nothing is sent.
  off.PostTurn(nullptr);

  // A port that nobody listens on: bind one, close it.
  std::string url;
  {
    // The server goes at the end of this block, which frees the port, so the later connection
    // finds no listener.
    base::http::Server s;
    auto port = s.Start("127.0.0.1", 0);
    ASSERT_TRUE(port);
    // The query stands for a secret, to be searched for in the log below.
    url = "http://127.0.0.1:" + std::to_string(*port) + "/hook?token=abc";
  }
  ::testing::internal::CaptureStderr();
  // Called directly rather than through PostTurn, so the delivery runs on this thread and its log
  // line is written before the capture ends.
  DeliverTurn(TurnWebhook{url, "k"}, "resp_x_0001", "{}");
  // The space in the host is caught by the URL check, so this one fails before any connection and
  // logs the other message.
  DeliverTurn(TurnWebhook{"http://bad host/", ""}, "resp_x_0002", "{}");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(RE2::PartialMatch(log, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d turn webhook 投递失败\(resp_x_0001\): )")) << log;
  EXPECT_NE(log.find("turn webhook 构建请求失败: "), std::string::npos) << log;
  EXPECT_EQ(log.find("token=abc"), std::string::npos) << "no secret of the URL in the log";
}

TEST(WebhookTest, FromEnvironment) {
  ::setenv("VYX_TURN_WEBHOOK_URL", "http://127.0.0.1:1/x", 1);
  ::setenv("VYX_TURN_WEBHOOK_SECRET", " k ", 1);
  // The spaces around the secret must survive, as trimming would change the signing key.
  TurnWebhook hook = TurnWebhookFromEnv();
  EXPECT_EQ(hook.url, "http://127.0.0.1:1/x");
  EXPECT_EQ(hook.secret, " k ");
  EXPECT_TRUE(hook.Enabled());
  ::unsetenv("VYX_TURN_WEBHOOK_URL");
  ::unsetenv("VYX_TURN_WEBHOOK_SECRET");
  // Reads the environment anew: with both variables removed, the URL is empty and the hook is off.
  EXPECT_FALSE(TurnWebhookFromEnv().Enabled());
}

}  // namespace
}  // namespace vyx::server
