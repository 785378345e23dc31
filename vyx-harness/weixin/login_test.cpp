/*
 * Tests reply parsing, the URL check, the login loop and the state file. The login tests run a
 * real Client against a local fake service, whose script holds one list of replies for each code,
 * and compare the printed text with what the loop should say. The state tests point VYX_HOME at a
 * temporary directory and read back what was saved. The last test joins both halves by running
 * LoginInteractive with a saved state. Tuning and environment variables belong to the whole
 * process, so they are put back after use.
 */
#include "vyx-harness/weixin/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "testing/fakes/fake_weixin.h"
#include "testing/files.h"

namespace vyx::weixin {
namespace {

using nlohmann::json;

// Moves on by one character after each hit, so overlapping matches count: "aa" is found twice in
// "aaa".
int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Runs LoginWithQRCode against the fake and gathers everything printed in out_.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Ok()) << fake_.StartError();
    Tuning t;
    t.status_pause = std::chrono::milliseconds(10);
    t.verify_wait = std::chrono::milliseconds(300);
    // This 500 ms is shorter than the 900 ms for which PairingTimeoutHeldPollsBoundAndRedirects
    // holds a reply; a change to one has to keep that order.
    t.status_poll = std::chrono::milliseconds(500);
    t.login_total = std::chrono::seconds(20);
    SetTuning(t);
  }
  // CurrentTuning is read by the login code itself, so short waits left in place would reach later
  // tests.
  void TearDown() override { SetTuning(Tuning{}); }

  // Without a channel nothing can be typed, and a pairing prompt runs into its timeout. out_ is
  // not cleared between calls, so a second login in one test adds to it.
  base::Result<LoginStatus> Login(base::Chan<std::string>* lines = nullptr) {
    return LoginWithQRCode(client_, base::Context::Background(), {}, LoginIO{[this](std::string_view s) { out_ += s; }, lines});
  }

  fakes::FakeWeixin fake_;
  // Must stay declared after fake_, since members are built in order and this one asks fake_ for
  // its URL.
  Client client_{Endpoint{"", fake_.BaseUrl()}};
  std::string out_;
};

// LoginWithQRCode hands this base URL back without checking or calling it; the check is made in
// LoginInteractive.
const json kConfirmed = {{"status", "confirmed"}, {"bot_token", "T1"}, {"baseurl", "https://b.example"},
                         {"ilink_bot_id", "B"}, {"ilink_user_id", "U"}};

// Compares whole LoginStatus values, so a flag set by mistake fails a case just as a missing one
// does.
TEST(LoginStatusTest, Parse) {
  struct Case {
    json reply;
    LoginStatus want;
  };
  LoginStatus confirmed;
  confirmed.bot_token = "T";
  confirmed.base_url = "https://x";
  confirmed.ilink_bot_id = "B";
  confirmed.ilink_user_id = "U";
  // Expects no bot id because the reply gives it as the number 5, and expects base_url because
  // baseurl is empty there.
  LoginStatus fallback;
  fallback.bot_token = "T";
  fallback.base_url = "https://y";
  LoginStatus bound;
  bound.bound = true;
  LoginStatus scanned;
  scanned.scanned = true;
  LoginStatus verify;
  verify.need_verify_code = true;
  LoginStatus blocked;
  blocked.verify_blocked = true;
  LoginStatus expired;
  expired.expired = true;
  auto redirect = [](std::string host) {
    LoginStatus s;
    s.redirect_host = std::move(host);
    return s;
  };
  // The first reply sets binded_redirect next to a token and still reads as confirmed, which pins
  // the order of the branches.
  for (const auto& c : std::vector<Case>{
           {{{"status", "confirmed"}, {"bot_token", "T"}, {"baseurl", "https://x"}, {"base_url", "https://y"},
             {"ilink_bot_id", "B"}, {"ilink_user_id", "U"}, {"binded_redirect", true}},
            confirmed},
           {{{"bot_token", "T"}, {"baseurl", ""}, {"base_url", "https://y"}, {"ilink_bot_id", 5}}, fallback},
           {{{"status", "binded_redirect"}}, bound},
           {{{"status", "wait"}, {"binded_redirect", true}}, bound},
           {{{"status", "expired"}}, expired},
           {{{"status", "scaned_but_redirect"}, {"redirect_host", "h.example:8443//"}}, redirect("https://h.example:8443")},
           {{{"status", "scaned_but_redirect"}, {"redirect_host", "http://127.0.0.1:9/"}}, redirect("http://127.0.0.1:9")},
           {{{"status", "scaned_but_redirect"}}, LoginStatus{}},
           {{{"status", "scaned"}}, scanned},
           {{{"status", "need_verifycode"}}, verify},
           {{{"need_verifycode", true}}, verify},
           {{{"status", "verify_code_blocked"}}, blocked},
           {{{"status", "wait"}}, LoginStatus{}},
           {json::object(), LoginStatus{}},
       }) {
    EXPECT_EQ(ParseLoginStatus(c.reply), c.want) << c.reply.dump();
  }
}

TEST(LoginStatusTest, TokenURLs) {
  for (std::string ok : {"https://a.example", "http://127.0.0.1:8080", "http://localhost/x", "http://[::1]:5"}) {
    EXPECT_TRUE(CheckTokenURL(ok)) << ok;
  }
  // The second URL begins like a loopback address but its host splits into six parts, and
  // "a.example" has no scheme.
  for (std::string bad : {"http://a.example", "http://127.0.0.1.evil.example", "ftp://a", "a.example", ""}) {
    EXPECT_FALSE(CheckTokenURL(bad)) << bad;
  }
}

TEST_F(LoginTest, ScannedOncePairingNumberThenConfirmed) {
  // One code with seven replies: the first "scaned" prints the notice and the later ones stay
  // silent, the pairing request takes the waiting line, and the last reply ends the login.
  fake_.Login({{{{"status", "wait"}}, {{"status", "scaned"}}, {{"status", "scaned"}}, {{"status", "scaned"}},
                {{"status", "need_verifycode"}}, {{"_verify", "4321"}, {"status", "scaned"}}, kConfirmed}});
  base::Chan<std::string> lines(1);
  ASSERT_TRUE(lines.TrySend("4321"));  // typed before the prompt: held until it comes
  auto s = Login(&lines);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->bot_token, "T1");
  EXPECT_EQ(s->ilink_bot_id, "B");
  EXPECT_EQ(Count(out_, "✅ 已扫码,请在手机上确认…\n"), 1) << out_;
  EXPECT_EQ(Count(out_, "请输入手机微信显示的数字配对码: "), 1) << out_;
  EXPECT_NE(out_.find("\n════════ 微信 ClawBot 扫码登录 ════════\n  浏览器打开以下链接,用微信扫页面上的二维码:\n\n  " +
                      fake_.BaseUrl() + "/qr/Q1\n\n  (微信 → 我 → 设置 → 插件 → 开启 ClawBot)\n  第 1/3 个二维码,等待扫码…\n\n"),
            std::string::npos)
      << out_;
  auto reqs = fake_.Log()["requests"];
  // The last request is the second one after the prompt, so this shows that the number is sent
  // with each later poll and not just the next.
  EXPECT_TRUE(base::HasSuffix(reqs.back()["path"].get<std::string>(), "qrcode=Q1&verify_code=4321"));
}

// Each code ends in another way: expired, confirmed without a bot id, and blocked. The second
// gives an empty status, so it prints its own line and then the same renewal line as the first.
TEST_F(LoginTest, CodesThatEndWithoutATokenCostOneEach) {
  fake_.Login({{{{"status", "expired"}}},
               {{{"status", "confirmed"}, {"bot_token", "T"}}},  // no bot id
               {{{"status", "verify_code_blocked"}}}});
  auto s = Login();
  ASSERT_FALSE(s);
  // None of the three rounds returned, so the loop ran out and gave its closing error.
  EXPECT_EQ(s.error().Message(), "二维码多次失效或登录超时,请稍后重试");
  EXPECT_NE(out_.find("二维码已过期或超时,正在重新生成…\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("confirmed 响应缺少 ilink_bot_id,登录状态异常\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("多次输入配对码错误,正在刷新二维码…\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("第 3/3 个二维码"), std::string::npos);
}

TEST_F(LoginTest, PairingTimeoutHeldPollsBoundAndRedirects) {
  // With no channel, the first code is lost after the 300 ms pairing wait. The second code
  // redirects to the fake's own address, which passes the URL check as a loopback host, and then
  // reports bound.
  fake_.Login({{{{"status", "need_verifycode"}}},
               {{{"_hold_ms", 900}, {"status", "scaned"}}, {{"status", "scaned_but_redirect"}, {"redirect_host", fake_.BaseUrl()}},
                {{"status", "binded_redirect"}}}});
  auto s = Login();
  ASSERT_TRUE(s) << s.error().Message();
  // Bound counts as success even though there is no token.
  EXPECT_TRUE(s->bound);
  // The prompt has no line end, so the timeout text follows on the same line.
  EXPECT_NE(out_.find("请输入手机微信显示的数字配对码: 配对码输入超时\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("扫码轮询切换到新节点: " + fake_.BaseUrl() + "\n"), std::string::npos) << out_;
  // The held poll counted as "wait": no failure line.
  EXPECT_EQ(out_.find("轮询扫码状态失败"), std::string::npos) << out_;
}

// The error ends the login at the first code, and the base URL is unchanged because the check
// comes before the switch.
TEST_F(LoginTest, RedirectThatWouldCarryTheLoginInTheClearFails) {
  fake_.Login({{{{"status", "scaned_but_redirect"}, {"redirect_host", "http://node.example"}}}});
  auto s = Login();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("http://node.example"), std::string::npos) << s.error().Message();
  EXPECT_EQ(client_.BaseURL(), fake_.BaseUrl());
}

TEST_F(LoginTest, FailedPollsAreRetriedAndAFailedFetchEnds) {
  // Only one code is scripted, so the two failed polls must be retried on that code and not cost a
  // new one.
  fake_.Login({{kConfirmed}});
  fake_.Fail("/ilink/bot/get_qrcode_status", 502, "bad gateway", 2);
  auto s = Login();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Count(out_, "轮询扫码状态失败: GET ilink/bot/get_qrcode_status?qrcode=Q1 HTTP 502"), 2) << out_;

  // Fetching a code is not retried: a single failure ends the login, with the service's message in
  // the error.
  fake_.Fail("/ilink/bot/get_bot_qrcode", 503, json{{"errmsg", "busy"}}, 1);
  auto failed = Login();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "获取二维码失败: POST ilink/bot/get_bot_qrcode?bot_type=3 HTTP 503: busy");
}

class StateTest : public ::testing::Test {
 protected:
  // Nothing in the fixture makes the home directory, so the first SaveState has to.
  void SetUp() override { setenv("VYX_HOME", (dir_.path() + "/home").c_str(), 1); }
  void TearDown() override { unsetenv("VYX_HOME"); }
  testutil::TempDir dir_{"weixin"};
};

TEST_F(StateTest, LayoutModeAndReading) {
  EXPECT_EQ(LoadState(), State{});
  State s{"tok", "https://b", "bot", "user", "cur", {}, {}, {}};
  ASSERT_TRUE(SaveState(s));
  auto text = base::ReadFile(StateFile());
  ASSERT_TRUE(text);
  // The full text is compared, which fixes the key order, the indent, the missing final line end
  // and the absence of empty lists.
  EXPECT_EQ(*text,
            "{\n  \"bot_token\": \"tok\",\n  \"baseurl\": \"https://b\",\n  \"ilink_bot_id\": \"bot\",\n"
            "  \"ilink_user_id\": \"user\",\n  \"get_updates_buf\": \"cur\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(StateFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadState(), s);

  // A number as token reads as empty and the unknown key is ignored, while the good baseurl is
  // kept.
  ASSERT_TRUE(base::WriteFileAtomic(StateFile(), R"({"bot_token": 5, "baseurl": "u", "x": 1})", 0600));
  EXPECT_EQ(LoadState(), (State{"", "u", "", "", "", {}, {}, {}}));
  // The trailing comma makes the whole text unparsable, so not even the token before it is taken.
  ASSERT_TRUE(base::WriteFileAtomic(StateFile(), R"({"bot_token": "t",)", 0600));
  EXPECT_EQ(LoadState(), State{});
}

TEST_F(StateTest, SaveReplacesTheFileWhole) {
  // A reader that holds the old file (here a second link) keeps it whole: the new state arrives
  // by rename, never by rewriting the file in place.
  ASSERT_TRUE(SaveState(State{"old", "https://b", "", "", "", {}, {}, {}}));
  // Hard links work only within one file system, so the link is placed in the same temporary
  // directory as the home.
  std::string link = dir_.path() + "/old-state";
  ASSERT_EQ(::link(StateFile().c_str(), link.c_str()), 0);
  ASSERT_TRUE(SaveState(State{"new", "https://b", "", "", "cursor", {}, {}, {}}));
  EXPECT_NE(base::ReadFile(link)->find("\"old\""), std::string::npos);
  EXPECT_EQ(LoadState().bot_token, "new");
}

TEST_F(StateTest, ForegroundLoginSavesOnlyASafeBaseURL) {
  fakes::FakeWeixin fake;
  ASSERT_TRUE(fake.Ok()) << fake.StartError();
  // LoginInteractive builds its own client, so the test cannot pass one in and steers it to the
  // fake through the environment.
  setenv("VYX_WEIXIN_BASE", fake.BaseUrl().c_str(), 1);
  ASSERT_TRUE(SaveState(State{"old", "https://b", "bot", "user", "cursor", {}, {}, {}}));
  // Each login below uses up one list: the first has a token but a plain http base URL, the second
  // has no base URL.
  fake.Login({{{{"status", "confirmed"}, {"bot_token", "T9"}, {"baseurl", "http://bot.example"}, {"ilink_bot_id", "B"}}},
              {{{"status", "confirmed"}, {"bot_token", "T9"}, {"ilink_bot_id", "B2"}, {"ilink_user_id", "U2"}}}});
  auto refused = LoginInteractive(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("http://bot.example"), std::string::npos);
  EXPECT_EQ(LoadState().bot_token, "old");
  // The saved token goes along as a local token; a reply without a base URL keeps the saved one.
  ASSERT_TRUE(LoginInteractive(base::Context::Background()));
  // The ids come from the second reply, and the old cursor is gone because a new login clears it.
  EXPECT_EQ(LoadState(), (State{"T9", "https://b", "B2", "U2", "", {}, {}, {}}));
  // Request 0 is the first login's fetch of a code, which sent the token saved before it.
  EXPECT_EQ(fake.Log()["requests"][0]["body"]["local_token_list"], json({"old"}));
  unsetenv("VYX_WEIXIN_BASE");
}

}  // namespace
}  // namespace vyx::weixin
