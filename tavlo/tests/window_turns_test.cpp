// Turns the desktop keeps whatever ends its server or its window: a first answer whose server is
// killed goes on in one session, messages queued behind a running answer come back after a
// close and stay saved until sent, and a turn the server never saved stays in its session after
// the session moved on.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "tavlo/pkg/vyxhserver/listener.h"
#include "tavlo/tests/window_program.h"
#include "testing/fakes/fake_provider.h"

namespace tavlo::platform::gtk {
namespace {

// The text of the conversation's stored messages, system message left out.
std::string StoredText(Program& p, const std::string& id) {
  std::string out;
  for (const base::Json& m :
       p.ServerGet("/v1/conversations/" + id + "/items").value("data", base::Json::array())) {
    if (m.value("role", "") != "system") out += m.dump() + "\n";
  }
  return out;
}

// A provider that gives these answers, one a request, and the harness settings of home that use it.
bool AnswerWith(const testing::TempDir& home, fakes::FakeProvider& provider,
                const nlohmann::json& answers) {
  if (!provider.Ok()) return false;
  provider.Script(answers);
  return UseProvider(home, provider);
}

// One conversation listed, once there is one; its id.
std::string TheConversation(Program& p) {
  std::vector<base::Json> listed;
  EXPECT_TRUE(testing::WaitFor([&] { return (listed = Conversations(p)).size() == 1; }, 20s));
  return listed.empty() ? "" : listed[0].value("id", "");
}

TEST(WindowTurns, AFirstAnswerWhoseServerIsKilledGoesOnInOneSession) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  // The second answer streams for about 12 s: long enough for the hang watchdog to act on it.
  nlohmann::json slow = nlohmann::json::array();
  for (int i = 0; i < 60; i++) slow.push_back("again " + std::to_string(i) + " ");
  slow.push_back("the end");
  provider.Script(
      nlohmann::json::array({EndlessAnswer(), {{"content_deltas", slow}, {"delay_ms", 200}}}));
  ASSERT_TRUE(UseProvider(home, provider));
  std::string sid;
  {
    Program tavlo(home);
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    TypeAndSend(wid, "sk1 LONG please");
    ASSERT_TRUE(
        testing::WaitFor([&] { return EventsSentTo(provider, "sk1 LONG please") > 12; }, 60s))
        << tavlo.Stderr();
    const std::string first = TheConversation(tavlo);
    const pid_t server = vyxhserver::ListenerPid(tavlo.ServerAddr());
    ASSERT_GT(server, 0);
    ::kill(server, SIGKILL);

    // The page sends the message again to the restarted server, which answers it in full.
    ASSERT_TRUE(testing::WaitFor(
        [&] { return RequestsWith(provider, "sk1 LONG please").size() == 2; }, 60s))
        << tavlo.Stderr();
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          std::vector<base::Json> listed = Conversations(tavlo);
          return listed.size() == 1 && (sid = listed[0].value("id", "")) != first;
        },
        30s));
    ASSERT_TRUE(testing::WaitFor(
        [&] { return StoredText(tavlo, sid).find("the end") != std::string::npos; }, 60s))
        << StoredText(tavlo, sid) << tavlo.Stderr();
    const std::string stored = StoredText(tavlo, sid);
    EXPECT_NE(stored.find("sk1 LONG please"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("[interrupted"), std::string::npos) << "the answer was cut: " << stored;
    EXPECT_EQ(Conversations(tavlo).size(), 1u);
    EXPECT_TRUE(testing::WaitFor([&] { return Shows(tavlo, sid); }, 20s));
    base::Json sessions;
    EXPECT_TRUE(testing::WaitFor(
        [&] { return (sessions = IndexedSessions(tavlo)).size() == 1 && sessions.contains(sid); },
        20s))
        << sessions.dump();
    EXPECT_EQ(sessions.value(sid, base::Json::object()).value("title", ""), "sk1 LONG please")
        << sessions.dump();
    Shot("tavlo-first-answer-after-server-kill");
    CloseCleanly(tavlo);
  }
  {
    Program tavlo(home, /*again=*/true);
    ASSERT_FALSE(ReadyWindow(tavlo).empty()) << tavlo.Stderr();
    EXPECT_TRUE(testing::WaitFor([&] { return Shows(tavlo, sid); }, 60s));
    const std::string stored = StoredText(tavlo, sid);
    EXPECT_NE(stored.find("sk1 LONG please"), std::string::npos) << stored;
    EXPECT_NE(stored.find("the end"), std::string::npos) << stored;
    base::Json sessions = IndexedSessions(tavlo);
    EXPECT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(Conversations(tavlo).size(), 1u);
    Shot("tavlo-first-answer-after-server-kill-and-restart");
    CloseCleanly(tavlo);
  }
}

// Messages queued behind a running answer come back into the composer after a close, as one
// message (the session's draft), and stay saved there, with what is typed into it, until they are
// sent: a second close keeps them too.
TEST(WindowTurns, MessagesQueuedWhenTheWindowClosesComeBackAndStaySavedUntilSent) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(AnswerWith(
      home, provider,
      nlohmann::json::array({EndlessAnswer(), {{"content", "the queued one answered"}}})))
      << provider.StartError();
  std::string sid;
  auto saved = [&](Program& p, const std::string& field) { return IndexedSessions(p).value(sid, base::Json::object()).value(field, base::Json()); };
  auto unsent = [&](Program& p) { return saved(p, "unsent"); };
  auto draft = [&](Program& p) { return saved(p, "draft"); };
  {
    Program tavlo(home);
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    TypeAndSend(wid, "the running question");
    ASSERT_TRUE(
        testing::WaitFor([&] { return EventsSentTo(provider, "the running question") > 5; }, 60s))
        << tavlo.Stderr();
    sid = TheConversation(tavlo);
    TypeAndSend(wid, "the first queued");
    TypeAndSend(wid, "the second queued");
    // The queue is kept with the session before the close.
    const base::Json queued = base::Json::array({{{"text", "the first queued"}}, {{"text", "the second queued"}}});
    ASSERT_TRUE(testing::WaitFor([&] { return unsent(tavlo) == queued; }, 20s)) << IndexedSessions(tavlo).dump();
    Shot("tavlo-queued-before-close");
    CloseCleanly(tavlo);
  }
  const std::string edited = "the first queued\n\nthe second queued and kept";
  {
    Program tavlo(home, /*again=*/true);
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    ASSERT_TRUE(testing::WaitFor([&] { return Shows(tavlo, sid); }, 60s));
    // Back in the composer as one message, not sent by itself, and still saved.
    const base::Json put_back{{"text", "the first queued\n\nthe second queued"}};
    ASSERT_TRUE(testing::WaitFor([&] { return draft(tavlo) == put_back && unsent(tavlo).is_null(); }, 20s))
        << "not kept once put back: " << IndexedSessions(tavlo).dump();
    EXPECT_TRUE(RequestsWith(provider, "the first queued").empty());
    Shot("tavlo-queued-after-restart");
    // What is typed into it is saved with it; the window closes without sending.
    Geometry g = WindowGeometry(wid);
    gtk::Run({"xdotool", "mousemove", "--window", wid, "--sync", std::to_string(g.w / 2 + 100), std::to_string(g.h - 65), "click", "1"});
    gtk::Run({"xdotool", "key", "ctrl+End"});
    gtk::Run({"xdotool", "type", "--delay", "15", " and kept"});
    EXPECT_TRUE(testing::WaitFor([&] { return draft(tavlo) == base::Json{{"text", edited}}; }, 20s))
        << IndexedSessions(tavlo).dump();
    CloseCleanly(tavlo);
  }
  {
    Program tavlo(home, /*again=*/true);
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    ASSERT_TRUE(testing::WaitFor([&] { return Shows(tavlo, sid); }, 60s));
    EXPECT_EQ(draft(tavlo), (base::Json{{"text", edited}}));
    // Enter sends it, once, in the same conversation.
    EnterUntilAsked(wid, provider, "and kept");
    ASSERT_TRUE(testing::WaitFor(
        [&] { return StoredText(tavlo, sid).find("the queued one answered") != std::string::npos; },
        60s))
        << StoredText(tavlo, sid) << tavlo.Stderr();
    EXPECT_EQ(RequestsWith(provider, "the first queued").size(), 1u);
    ASSERT_FALSE(RequestsWith(provider, "and kept").empty());
    EXPECT_NE(RequestsWith(provider, "and kept").at(0).dump().find("the first queued\\n\\nthe second queued and kept"), std::string::npos);
    EXPECT_TRUE(testing::WaitFor([&] { return draft(tavlo).is_null(); }, 20s)) << "still saved once sent";
    EXPECT_EQ(Conversations(tavlo).size(), 1u);
    CloseCleanly(tavlo);
  }
}

TEST(WindowTurns, ALostTurnStaysInItsSessionAfterTheNextMessage) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(AnswerWith(
      home, provider, nlohmann::json::array({EndlessAnswer(), {{"content", "the next answer"}}})))
      << provider.StartError();
  std::string lost, sid;
  {
    // The desktop and its server are killed mid-answer: the server saves nothing of the turn.
    Program tavlo(home);
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    TypeAndSend(wid, "the lost question");
    ASSERT_TRUE(
        testing::WaitFor([&] { return EventsSentTo(provider, "the lost question") > 5; }, 60s))
        << tavlo.Stderr();
    lost = TheConversation(tavlo);
    ASSERT_TRUE(testing::WaitFor([&] { return IndexedSessions(tavlo).contains(lost); }, 20s));
  }
  {
    Program tavlo(home, /*again=*/true);
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    ASSERT_TRUE(testing::WaitFor([&] { return Shows(tavlo, lost); }, 60s))
        << tavlo.ToolText("tavlo_ui_state", base::Json::object())
        << "\nindex: " << IndexedSessions(tavlo).dump()
        << "\nlisted: " << tavlo.ServerGet("/v1/conversations").dump() << "\n"
        << tavlo.Stderr();
    Shot("tavlo-lost-turn-shown");
    TypeAndSend(wid, "the next question");
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          std::vector<base::Json> listed = Conversations(tavlo);
          if (listed.size() != 1 || (sid = listed[0].value("id", "")) == lost) return false;
          return StoredText(tavlo, sid).find("the next answer") != std::string::npos;
        },
        60s))
        << tavlo.Stderr();
    EXPECT_TRUE(testing::WaitFor([&] { return Shows(tavlo, sid); }, 20s));
    CloseCleanly(tavlo);
  }
  {
    Program tavlo(home, /*again=*/true);
    ASSERT_FALSE(ReadyWindow(tavlo).empty()) << tavlo.Stderr();
    ASSERT_TRUE(testing::WaitFor([&] { return Shows(tavlo, sid); }, 60s));
    // The session keeps its title and the record of the lost turn before the next one.
    base::Json entry = IndexedSessions(tavlo).value(sid, base::Json::object());
    EXPECT_EQ(entry.value("title", ""), "the lost question") << entry.dump();
    base::Json turns = entry.value("lostTurns", base::Json::array());
    ASSERT_EQ(turns.size(), 1u) << entry.dump();
    EXPECT_EQ(turns[0].value("text", ""), "the lost question");
    EXPECT_EQ(StoredText(tavlo, sid).find("the lost question"), std::string::npos);
    Shot("tavlo-lost-turn-after-the-next-and-a-restart");
    CloseCleanly(tavlo);
  }
}

}  // namespace
}  // namespace tavlo::platform::gtk
