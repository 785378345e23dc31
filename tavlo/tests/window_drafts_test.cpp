// What the user typed stays in the session it was typed for, whatever ends the desktop: messages
// queued behind the answers of two sessions when the desktop is killed come back each in its own
// session and go there once; text typed and not sent is there again after the window is closed.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/http_client.h"
#include "base/json.h"
#include "tavlo/tests/window_program.h"
#include "testing/fakes/fake_provider.h"

namespace tavlo::platform::gtk {
namespace {

// A turn through the managed server's API, as another window would run it: the response (null
// when the server gave none). It runs until its answer ends or the server stops.
base::Json Ask(const Program& p, const std::string& text, const std::string& previous = "") {
  const std::string token = base::TrimSpace(base::ReadFile(p.Config() + "/server-data/token").value_or(""));
  base::Json body{{"model", "fake/m"}, {"input", text}};
  if (!previous.empty()) body["previous_response_id"] = previous;
  base::http::ClientOptions co;
  co.proxy_from_env = false;
  base::http::Client client(co);
  base::http::Request req{"POST", "http://" + p.ServerAddr() + "/v1/responses",
                          {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, base::WriteJson(body)};
  auto res = client.Do(base::Context::Background(), req);
  return res && res->status == 200 ? base::ParseJson(res->body).value_or(base::Json()) : base::Json();
}

// The conversation of a response id ("resp_" + conversation + "_" + sequence).
std::string ConversationOf(const std::string& response) {
  const std::string rest = response.substr(std::min<size_t>(5, response.size()));
  return rest.substr(0, rest.rfind('_'));
}

// The conversation whose stored messages name text ("" until there is one).
std::string ConversationWith(Program& p, const std::string& text) {
  for (const base::Json& c : Conversations(p)) {
    const std::string id = c.value("id", "");
    if (p.ServerGet("/v1/conversations/" + id + "/items").dump().find(text) != std::string::npos) return id;
  }
  return "";
}

// Shows the session in the window, as the agent's interface tool does.
bool Focus(Program& p, const std::string& id) {
  p.Tool("tavlo_ui_do", base::Json{{"action", "focus_session"}, {"params", {{"id", id}}}});
  return testing::WaitFor([&] { return Shows(p, id); }, 30s);
}

// A field of the session's entry in the page's index (null when absent).
base::Json Saved(Program& p, const std::string& sid, const std::string& field) {
  return IndexedSessions(p).value(sid, base::Json::object()).value(field, base::Json());
}

TEST(WindowDrafts, MessagesQueuedInTwoSessionsWhenTheDesktopIsKilledComeBackEachInItsOwnAndGoOnce) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  provider.Script(nlohmann::json::array({{{"content", "answer of A"}}, {{"content", "answer of B"}}, EndlessAnswer(), EndlessAnswer(),
                                         {{"content", "the next answer"}}, {{"content", "one more answer"}}}));
  ASSERT_TRUE(UseProvider(home, provider));
  std::string a, b;
  {
    Program tavlo(home);
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    // Two conversations with an answer each, then an answer running in each.
    const std::string first_a = Ask(tavlo, "question of A").value("id", "");
    const std::string first_b = Ask(tavlo, "question of B").value("id", "");
    ASSERT_FALSE(first_a.empty() || first_b.empty()) << tavlo.Stderr();
    a = ConversationOf(first_a);
    b = ConversationOf(first_b);
    std::jthread ask_a([&] { Ask(tavlo, "more of A", first_a); });
    ASSERT_TRUE(testing::WaitFor([&] { return EventsSentTo(provider, "more of A") > 3; }, 60s));
    std::jthread ask_b([&] { Ask(tavlo, "more of B", first_b); });
    ASSERT_TRUE(testing::WaitFor([&] { return EventsSentTo(provider, "more of B") > 3; }, 60s));
    // The page lists both sessions (its list is read every 5 s).
    ASSERT_TRUE(testing::WaitFor([&] { return IndexedSessions(tavlo).contains(a) && IndexedSessions(tavlo).contains(b); }, 30s));
    // Each session runs its answer: what is sent from the window waits behind it.
    ASSERT_TRUE(Focus(tavlo, a)) << tavlo.Stderr();
    TypeAndSend(wid, "queued in A");
    ASSERT_TRUE(testing::WaitFor([&] { return Saved(tavlo, a, "unsent") == base::Json::array({{{"text", "queued in A"}}}); }, 20s))
        << IndexedSessions(tavlo).dump();
    ASSERT_TRUE(Focus(tavlo, b));
    TypeAndSend(wid, "queued in B");
    ASSERT_TRUE(testing::WaitFor([&] { return Saved(tavlo, b, "unsent") == base::Json::array({{{"text", "queued in B"}}}); }, 20s))
        << IndexedSessions(tavlo).dump();
    Shot("tavlo-drafts-queued-in-two-sessions");
    // The desktop is killed, its server with it (the program's cleanup): the turns end with them.
    tavlo.Signal(SIGKILL);
    ASSERT_TRUE(tavlo.WaitExit(20s));
    KillGroupOf(vyxhserver::ListenerPid(tavlo.ServerAddr()));
  }
  {
    Program tavlo(home, /*again=*/true);
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    ASSERT_TRUE(testing::WaitFor([&] { return Shows(tavlo, b); }, 60s));
    // Each queue is its own session's draft now, and nothing else.
    ASSERT_TRUE(testing::WaitFor([&] { return Saved(tavlo, a, "draft") == base::Json{{"text", "queued in A"}}; }, 20s))
        << IndexedSessions(tavlo).dump();
    EXPECT_EQ(Saved(tavlo, b, "draft"), (base::Json{{"text", "queued in B"}}));
    EXPECT_TRUE(Saved(tavlo, a, "unsent").is_null());
    EXPECT_TRUE(Saved(tavlo, b, "unsent").is_null());
    Shot("tavlo-drafts-b-after-the-kill");
    // Enter in B sends B's message, into B; A's stays where it is.
    ASSERT_TRUE(EnterUntilAsked(wid, provider, "queued in B")) << tavlo.Stderr();
    const std::string to_b = RequestsWith(provider, "queued in B").at(0).dump();
    EXPECT_NE(to_b.find("question of B"), std::string::npos) << to_b;
    EXPECT_EQ(to_b.find("queued in A"), std::string::npos) << to_b;
    EXPECT_TRUE(RequestsWith(provider, "queued in A").empty());
    ASSERT_TRUE(testing::WaitFor([&] { return tavlo.ServerGet("/v1/conversations/" + b + "/items").dump().find("the next answer") != std::string::npos; }, 60s));
    ASSERT_TRUE(Focus(tavlo, a));
    ASSERT_TRUE(EnterUntilAsked(wid, provider, "queued in A")) << tavlo.Stderr();
    const std::string to_a = RequestsWith(provider, "queued in A").at(0).dump();
    EXPECT_NE(to_a.find("question of A"), std::string::npos) << to_a;
    EXPECT_EQ(to_a.find("queued in B"), std::string::npos) << to_a;
    EXPECT_TRUE(testing::WaitFor([&] { return Saved(tavlo, a, "draft").is_null() && Saved(tavlo, b, "draft").is_null(); }, 20s))
        << IndexedSessions(tavlo).dump();
    // Each went once.
    EXPECT_EQ(RequestsWith(provider, "queued in A").size(), 1u);
    EXPECT_EQ(RequestsWith(provider, "queued in B").size(), 1u);
    CloseCleanly(tavlo);
  }
}

TEST(WindowDrafts, TextTypedAndNotSentIsThereAgainAfterTheWindowIsClosed) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  provider.Script(nlohmann::json::array({{{"content", "the first answer"}}, {{"content", "the typed one answered"}}}));
  ASSERT_TRUE(UseProvider(home, provider));
  std::string sid;
  {
    Program tavlo(home);
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    TypeAndSend(wid, "the first question");
    ASSERT_TRUE(testing::WaitFor([&] { return !(sid = ConversationWith(tavlo, "the first answer")).empty(); }, 60s)) << tavlo.Stderr();
    // Typed, not sent; the window is closed once the page has kept it.
    gtk::Run({"xdotool", "type", "--delay", "15", "typed and left"});
    ASSERT_TRUE(testing::WaitFor([&] { return Saved(tavlo, sid, "draft") == base::Json{{"text", "typed and left"}}; }, 20s))
        << IndexedSessions(tavlo).dump();
    CloseCleanly(tavlo);
  }
  {
    Program tavlo(home, /*again=*/true);
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    ASSERT_TRUE(testing::WaitFor([&] { return Shows(tavlo, sid); }, 60s));
    Shot("tavlo-drafts-typed-after-the-close");
    ASSERT_TRUE(EnterUntilAsked(wid, provider, "typed and left")) << tavlo.Stderr();
    EXPECT_NE(RequestsWith(provider, "typed and left").at(0).dump().find("the first question"), std::string::npos);
    EXPECT_TRUE(testing::WaitFor([&] { return Saved(tavlo, sid, "draft").is_null(); }, 20s)) << "still kept once sent";
    EXPECT_EQ(Conversations(tavlo).size(), 1u);
    CloseCleanly(tavlo);
  }
}

}  // namespace
}  // namespace tavlo::platform::gtk
