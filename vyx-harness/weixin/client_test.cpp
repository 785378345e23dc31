/*
 * Runs the client against a fake bot service and checks both ends of each call: the path, headers
 * and body the fake logged, and the value or APIError the client handed back. Helpers that need no
 * network are tested without the fixture. Tests that use it script a reply or a token list on the
 * fake first, then call, then read the log, whose entries stand in call order.
 */
#include "vyx-harness/weixin/client.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/crypto.h"
#include "base/text.h"
#include "testing/fakes/fake_weixin.h"

namespace vyx::weixin {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no client calls a fake that did
  // not start.
  void SetUp() override { ASSERT_TRUE(fake_.Ok()) << fake_.StartError(); }
  fakes::FakeWeixin fake_;
};

TEST(ClientPiecesTest, JoinURL) {
  struct Case {
    std::string base, path, want;
  };
  for (const auto& c : std::vector<Case>{{"https://h/", "/ilink/bot/x", "https://h/ilink/bot/x"},
                                         {"https://h//", "//a", "https://h/a"},
                                         {"https://h/v1", "a?b=1", "https://h/v1/a?b=1"},
                                         {"https://h", "", "https://h/"}}) {
    EXPECT_EQ(Client::JoinURL(c.base, c.path), c.want);
  }
}

TEST(ClientPiecesTest, IdentifiersAndErrorText) {
  std::set<std::string> uins;
  // Unix milliseconds have 13 digits from 2001 until 2286.
  std::regex client_id(R"(zaruzade-weixin:\d{13}-[0-9a-f]{4,})");
  for (int i = 0; i < 200; ++i) {
    std::string uin = RandomUin();
    auto decimal = base::Base64Decode(uin);
    ASSERT_TRUE(decimal);
    EXPECT_TRUE(!decimal->empty() && decimal->find_first_not_of("0123456789") == std::string::npos) << *decimal;
    // The number is not padded: a leading zero is right only for "0" itself.
    EXPECT_TRUE(decimal->size() == 1 || (*decimal)[0] != '0') << *decimal;
    uins.insert(uin);
    std::string id = GenerateClientID();
    EXPECT_TRUE(std::regex_match(id, client_id)) << id;
    // The pattern would let "ffff" through, so the excluded value needs its own check.
    EXPECT_FALSE(base::HasSuffix(id, "ffff")) << id;
  }
  // 200 draws from 32 bits hardly ever collide; the slack rules out a chance failure, while a
  // constant or a small range still fails.
  EXPECT_GT(uins.size(), 190u);

  APIError e{"POST", "ilink/bot/x", 500, -1, std::nullopt, "boom", ""};
  EXPECT_EQ(e.Text(), "POST ilink/bot/x HTTP 500 ret=-1: boom");
  EXPECT_FALSE(e.IsStaleToken());
  // -14 in errcode is enough when ret is absent.
  EXPECT_TRUE((APIError{"GET", "p", 200, std::nullopt, -14, "", ""}).IsStaleToken());
  // Rounding down would give -15 and miss the stale-token code.
  EXPECT_EQ(JsonInteger(base::Json(-14.9)), -14);
  EXPECT_EQ(JsonInteger(base::Json(3)), 3);
  EXPECT_EQ(JsonInteger(base::Json("0")), std::nullopt);
  // Converting a double this large straight to int64_t is undefined in C++, so the result must be
  // clamped first.
  EXPECT_EQ(JsonInteger(base::Json(1e30)), INT64_MAX);
}

TEST_F(ClientTest, SuccessRule) {
  struct Case {
    int status;
    std::string body;  // JSON text, or anything else
    bool ok;
    std::optional<int64_t> ret, errcode;
    std::string msg;
  };
  const std::string path = "/ilink/bot/msg/notifystart";
  // A numeric ret outranks errcode, so ret 0 succeeds beside errcode -14, while errcode -14 alone
  // fails. A ret of "x" counts as absent and 0.7 truncates to 0. A bad HTTP status fails even with
  // ret 0, and a body that is no JSON object fails even with status 200.
  for (const auto& c : std::vector<Case>{
           {200, R"({"ret": 0, "errcode": -14})", true, {}, {}, ""},
           {200, R"({"errcode": -14, "errmsg": "stale"})", false, std::nullopt, -14, "stale"},
           {200, R"({"ret": "x"})", true, {}, {}, ""},
           {200, R"({"ret": 0.7})", true, {}, {}, ""},
           {200, R"({})", true, {}, {}, ""},
           {200, "", false, std::nullopt, std::nullopt, "响应不是合法 JSON"},
           {200, "<html>", false, std::nullopt, std::nullopt, "响应不是合法 JSON"},
           {200, "[1]", false, std::nullopt, std::nullopt, "响应不是合法 JSON"},
           {500, R"({"ret": -1, "errmsg": "down"})", false, -1, std::nullopt, "down"},
           {404, R"({"ret": 0})", false, 0, std::nullopt, ""},
       }) {
    fake_.Fail(path, c.status, c.body, 1);
    Client client(Endpoint{"tok", fake_.BaseUrl()});
    auto r = client.Do(base::Context::Background(), "POST", path, nullptr, true, std::chrono::seconds(10));
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    // r is tested too, so that an unexpected success, already reported above, is not asked for an
    // error it does not hold.
    if (c.ok || r) continue;
    const APIError* e = AsAPIError(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->http, c.status);
    EXPECT_EQ(e->ret, c.ret) << c.body;
    EXPECT_EQ(e->errcode, c.errcode) << c.body;
    EXPECT_EQ(e->msg, c.msg);
    // The body is kept even when it did not parse, as with "<html>".
    EXPECT_EQ(e->raw, c.body);
    EXPECT_EQ(e->path, path);
    EXPECT_EQ(r.error().Message(), e->Text());
  }
  // The 500 case's text shows both numbers.
  fake_.Fail(path, 500, R"({"ret": -1, "errmsg": "down"})", 1);
  Client client(Endpoint{"", fake_.BaseUrl()});
  auto r = client.Do(base::Context::Background(), "POST", path, nullptr, true, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "POST " + path + " HTTP 500 ret=-1: down");
}

TEST_F(ClientTest, HeadersTokenAndBodies) {
  // The fake now knows one token, so the anonymous call below is answered as a stale one.
  fake_.ValidTokens({"tok-1"});
  // The extra "/" must not show up in the logged path.
  Client client(Endpoint{"tok-1", fake_.BaseUrl() + "/"});
  base::Context bg = base::Context::Background();
  ASSERT_TRUE(client.SendMessage(bg, "wxid_a", "ctx-1", "你好 <b>"));
  ASSERT_TRUE(client.NotifyLifecycle(bg, "/ilink/bot/msg/notifystart"));
  Client anonymous(Endpoint{"", fake_.BaseUrl()});
  auto no_token = anonymous.NotifyLifecycle(bg, "ilink/bot/msg/notifystop");
  ASSERT_FALSE(no_token);
  EXPECT_TRUE(AsAPIError(no_token.error())->IsStaleToken());

  auto log = fake_.Log();
  auto reqs = log["requests"];
  // The refused call is logged too; a shorter log must stop the test before reqs[2] is read.
  ASSERT_EQ(reqs.size(), 3u);
  auto h = reqs[0]["headers"];
  EXPECT_EQ(reqs[0]["path"], "/ilink/bot/sendmessage");
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_EQ(h["Authorizationtype"], "ilink_bot_token");
  EXPECT_EQ(h["Ilink-App-Id"], "bot");
  EXPECT_EQ(h["Ilink-App-Clientversion"], "132102");
  EXPECT_EQ(h["Authorization"], "Bearer tok-1");
  // Two calls of one client must differ here: the value is drawn for each request, not for each
  // client.
  EXPECT_NE(h["X-Wechat-Uin"], reqs[1]["headers"]["X-Wechat-Uin"]);
  // Without a token the header is left out, not sent with an empty value.
  EXPECT_FALSE(reqs[2]["headers"].contains("Authorization"));

  auto msg = reqs[0]["body"]["msg"];
  EXPECT_EQ(msg["from_user_id"], "");
  EXPECT_EQ(msg["to_user_id"], "wxid_a");
  EXPECT_EQ(msg["message_type"], 2);
  EXPECT_EQ(msg["message_state"], 2);
  EXPECT_EQ(msg["context_token"], "ctx-1");
  EXPECT_EQ(msg["item_list"], nlohmann::json::parse(R"([{"type": 1, "text_item": {"text": "你好 <b>"}}])"));
  auto info = reqs[0]["body"]["base_info"];
  EXPECT_EQ(info["channel_version"], "2.4.6");
  EXPECT_TRUE(base::HasPrefix(info["bot_agent"].get<std::string>(), "vyx-harness/"));
  // Comparing the whole body also catches any member besides base_info.
  EXPECT_EQ(reqs[1]["body"], nlohmann::json({{"base_info", info}}));
  EXPECT_EQ(log["sends"].size(), 1u);
}

TEST_F(ClientTest, LoginCallsEscapeTheirQuery) {
  Client client(Endpoint{"", fake_.BaseUrl()});
  base::Context bg = base::Context::Background();
  // Of these 14 entries, " a " is trimmed, the empty one dropped and the second "a" skipped as a
  // duplicate. That leaves the twelve from a to l, of which the first ten, a to j, are sent.
  auto qr = client.FetchLoginQRCode(bg, {" a ", "", "b", "a", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"});
  ASSERT_TRUE(qr) << qr.error().Message();
  EXPECT_EQ(qr->code, "Q1");
  EXPECT_EQ(qr->image_content, fake_.BaseUrl() + "/qr/Q1");
  (void)client.PollLoginStatus(bg, "a b&c", "1 2");
  auto reqs = fake_.Log()["requests"];
  EXPECT_EQ(reqs[0]["path"], "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(reqs[0]["body"]["local_token_list"],
            nlohmann::json({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
  EXPECT_FALSE(reqs[0]["body"].contains("base_info"));
  EXPECT_EQ(reqs[1]["method"], "GET");
  // An unescaped "&" in the code would begin another query parameter; spaces travel as "+".
  EXPECT_EQ(reqs[1]["path"], "/ilink/bot/get_qrcode_status?qrcode=a+b%26c&verify_code=1+2");
  EXPECT_EQ(reqs[1]["headers"]["Content-Type"], "application/json");

  // This reply passes the success rule, so the error must come from the check of the code itself.
  fake_.Fail("/ilink/bot/get_bot_qrcode", 200, R"({"ret": 0, "qrcode": ""})", 1);
  auto missing = client.FetchLoginQRCode(bg, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "二维码响应缺少 qrcode 字段");
}

}  // namespace
}  // namespace vyx::weixin
