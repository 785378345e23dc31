// Drives the scripted harness fake through its C++ starter and the project's HTTP client: a seeded
// conversation whose chain tail moves on answers a turn on the old tail with the server's 409.
#include "testing/fakes/fake_harness.h"

#include <gtest/gtest.h>

#include "base/http_client.h"

namespace fakes {
namespace {

using nlohmann::json;

TEST(FakeHarnessTest, SeededConversationAdvancesAndRefusesTheOldTail) {
  FakeHarness fake;
  ASSERT_TRUE(fake.Ok()) << fake.StartError();
  json seeded = fake.Conversation({{"history", json::array({{{"role", "user"}, {"content", "hi"}}})},
                                   {"responses", json::array({json::object()})}});
  std::string id = seeded.value("id", "");
  std::string old_tail = seeded.value("last_response_id", "");
  ASSERT_EQ(old_tail, "resp_" + id + "_0001");
  EXPECT_EQ(fake.Advance(id), "resp_" + id + "_0002");
  EXPECT_FALSE(fake.WaitHold("nobody", 10));

  base::http::Client client;
  base::http::Request req;
  req.method = "POST";
  req.url = fake.BaseUrl() + "/v1/responses";
  req.headers = {{"Authorization", "Bearer " + fake.Token()}};
  req.body = json{{"stream", true}, {"input", "again"}, {"previous_response_id", old_tail}}.dump();
  auto res = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 409);
  EXPECT_NE(res->body.find("is not the latest response (chain tail is resp_" + id + "_0002)"), std::string::npos);
  json log = fake.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"]["previous_response_id"], old_tail);
  EXPECT_EQ(fake.State()[id]["tail"], "resp_" + id + "_0002");
}

}  // namespace
}  // namespace fakes
