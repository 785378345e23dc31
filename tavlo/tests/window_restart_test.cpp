// An answer the window's close cuts short is kept: the desktop stops its managed server in order,
// the server stops the running turn as the user's Stop would and saves the message and the answer
// so far, marked interrupted; the next start shows that session, and its next message goes on in
// the same conversation and workspace.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "tavlo/tests/snoop_listener.h"
#include "tavlo/tests/window_program.h"
#include "testing/fakes/fake_provider.h"

namespace tavlo::platform::gtk {
namespace {

// Another program took the managed server's address while the desktop was closed (a confined
// command may listen on loopback): the desktop opened after it asks it to prove itself and never
// sends it the token of the server's data folder.
TEST(WindowProgram, ARestartMeetsAnotherProgramOnTheServersAddress) {
  testing::DesktopHome home;
  std::string addr, token;
  {
    Program first(home);
    first.Window();
    ASSERT_TRUE(testing::WaitFor([&] { return testing::Listening(first.ServerAddr()); }, 60s)) << first.Stderr();
    addr = first.ServerAddr();
    token = base::TrimSpace(base::ReadFile(first.Config() + "/server-data/token").value_or(""));
    auto status = first.Close();
    ASSERT_TRUE(status);
  }
  ASSERT_FALSE(token.empty());
  testing::SnoopListener other(std::stoi(addr.substr(addr.rfind(':') + 1)));
  ASSERT_TRUE(other.Ok());
  Program second(home, /*again=*/true);
  second.Window();
  ASSERT_TRUE(testing::WaitFor([&] { return !other.Received().empty(); }, 60s)) << second.Stderr();
  EXPECT_FALSE(other.Saw(token)) << other.Received()[0];
  auto status = second.Close();
  ASSERT_TRUE(status);
  EXPECT_FALSE(other.Saw(token));
}

TEST(WindowProgram, AnAnswerCutByTheCloseSurvivesARestart) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  // An answer far longer than the test: only the close ends it.
  nlohmann::json pieces = nlohmann::json::array();
  for (int i = 0; i < 600; i++) pieces.push_back("piece " + std::to_string(i) + " ");
  provider.Script(nlohmann::json::array({{{"content_deltas", pieces}, {"delay_ms", 100}}, {{"content", "the second answer"}}}));
  ASSERT_TRUE(UseProvider(home, provider));
  std::string sid, workspace;
  {
    Program tavlo(home);
    const std::string wid = tavlo.Window();
    ASSERT_TRUE(ShellReady(tavlo)) << tavlo.Stderr();
    TypeAndSend(wid, "the first question");
    ASSERT_TRUE(testing::WaitFor([&] { return !RequestsWith(provider, "the first question").empty(); }, 60s)) << tavlo.Stderr();
    std::vector<base::Json> listed;
    ASSERT_TRUE(testing::WaitFor([&] { return (listed = Conversations(tavlo)).size() == 1; }, 20s));
    sid = listed[0].value("id", "");
    workspace = listed[0].value("workspace", "");
    EXPECT_FALSE(workspace.empty() || workspace.starts_with(tavlo.Config())) << "not the session's own workspace: " << workspace;
    // Some of the answer has streamed: ten pieces past the first two, which the check below reads.
    ASSERT_TRUE(testing::WaitFor([&] { return EventsSentTo(provider, "the first question") > 12; }, 60s))
        << tavlo.Stderr();
    Shot("tavlo-answer-before-close");
    auto status = tavlo.Close();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << tavlo.Stderr();
  }
  {
    Program tavlo(home, /*again=*/true);
    const std::string wid = tavlo.Window();
    ASSERT_TRUE(ShellReady(tavlo)) << tavlo.Stderr();
    std::string ui;
    EXPECT_TRUE(testing::WaitFor(
        [&] { return (ui = tavlo.ToolText("tavlo_ui_state", base::Json::object())).find("\"activeSessionId\":\"" + sid + "\"") != std::string::npos; },
        60s))
        << "the session of the cut answer is not the one shown: " << ui;
    // The message and the answer so far, the answer marked as cut.
    base::Json items = base::Json::array();
    for (const base::Json& m : tavlo.ServerGet("/v1/conversations/" + sid + "/items").value("data", base::Json::array())) {
      if (m.value("role", "") != "system") items.push_back(m);
    }
    ASSERT_EQ(items.size(), 2u) << items.dump();
    EXPECT_EQ(items[0].value("content", ""), "the first question");
    const std::string partial = items[1].value("content", "");
    EXPECT_EQ(partial.rfind("piece 0 piece 1 ", 0), 0u) << partial;
    EXPECT_NE(partial.find("[interrupted:"), std::string::npos) << partial;
    base::Json conversation = tavlo.ServerGet("/v1/conversations/" + sid);
    base::Json cut = tavlo.ServerGet("/v1/responses/" + conversation.value("last_response_id", ""));
    EXPECT_EQ(cut.value("status", ""), "cancelled") << cut.dump();
    Shot("tavlo-answer-after-restart");

    // The next message goes on in the same conversation, in the session's own workspace.
    TypeAndSend(wid, "the second question");
    std::vector<nlohmann::json> asked;
    ASSERT_TRUE(testing::WaitFor([&] { return !(asked = RequestsWith(provider, "the second question")).empty(); }, 60s))
        << tavlo.Stderr();
    const std::string sent = asked[0]["body"]["messages"].dump();
    EXPECT_NE(sent.find("the first question"), std::string::npos) << sent;
    EXPECT_NE(sent.find("piece 0 piece 1 "), std::string::npos) << sent;
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          return tavlo.ServerGet("/v1/conversations/" + sid + "/items").dump().find("the second answer") != std::string::npos;
        },
        60s));
    std::vector<base::Json> listed = Conversations(tavlo);
    ASSERT_EQ(listed.size(), 1u) << "a second conversation was started";
    EXPECT_EQ(listed[0].value("id", ""), sid);
    EXPECT_EQ(listed[0].value("workspace", ""), workspace);
    EXPECT_TRUE(testing::WaitFor(
        [&] { return tavlo.ToolText("tavlo_ui_state", base::Json::object()).find("\"activeSessionId\":\"" + sid + "\"") != std::string::npos; },
        20s));
    Shot("tavlo-second-message-after-restart");
    auto status = tavlo.Close();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << tavlo.Stderr();
  }
}

}  // namespace
}  // namespace tavlo::platform::gtk
