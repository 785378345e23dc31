// Turns the desktop keeps whatever ends its server or its window: a turn whose server is killed is
// not sent again by itself and stays, cut and marked, with its message back in the composer; a
// message no model took (the provider down, a key refused, a full disk) waits in the composer over
// a restart; messages queued behind a running answer come back after a close and stay saved until
// sent; and a turn the server never saved stays in its session after the session moved on.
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

// The provider's requests whose messages name text, once there are n and the last has sent more
// than events of its answer.
bool Streamed(fakes::FakeProvider& provider, const std::string& text, size_t n, int events) {
  std::vector<nlohmann::json> asked = RequestsWith(provider, text);
  return asked.size() == n && asked.back().value("events_sent", 0) > events;
}

// A turn whose model ran a command and whose answer streams when its server is killed (-9) is not
// sent again by the page: the restarted server is asked nothing, the command ran once, the answer
// so far stays marked with the turn and the message waits in the composer, for the user's Enter.
TEST(WindowTurns, ATurnWhoseServerIsKilledIsNotSentAgainByItself) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  const std::string asked = "run it and tell";
  provider.Script(nlohmann::json::array(
      {fakes::ToolReply({{{"id", "call_1"}, {"name", "bash"}, {"arguments", R"({"command":"echo X >> runs.txt"})"}}}),
       EndlessAnswer(), fakes::TextReply("asked again by hand")}));
  ASSERT_TRUE(UseProvider(home, provider));
  Program tavlo(home);
  const std::string wid = ReadyWindow(tavlo);
  ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
  TypeAndSend(wid, asked);
  // The turn reached the model: the page took the typed keys (on two busy cores each may take
  // seconds) and its server started the turn. A wait for that state, not a time the steps take.
  ASSERT_TRUE(testing::WaitFor([&] { return !RequestsWith(provider, asked).empty(); }, 120s))
      << "no request names the message; sessions: " << IndexedSessions(tavlo).dump() << "\n" << tavlo.Stderr();
  // The command ran; the answer after it streams.
  ASSERT_TRUE(testing::WaitFor([&] { return Streamed(provider, asked, 2, 12); }, 60s))
      << "requests naming the message: " << RequestsWith(provider, asked).size() << "\n" << tavlo.Stderr();
  const std::string first = TheConversation(tavlo);
  const std::string runs = Conversations(tavlo).at(0).value("workspace", "") + "/runs.txt";
  EXPECT_EQ(base::ReadFile(runs).value_or(""), "X\n");
  const pid_t server = vyxhserver::ListenerPid(tavlo.ServerAddr());
  ASSERT_GT(server, 0);
  ::kill(server, SIGKILL);

  // The page records the cut turn with its answer so far and puts the message back; the round is
  // over (the message of the turn in flight is forgotten).
  base::Json entry;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        entry = IndexedSessions(tavlo).value(first, base::Json::object());
        return entry.contains("lostTurns") && entry.value("draft", base::Json()) == base::Json{{"text", asked}} && !entry.contains("sentText");
      },
      60s))
      << entry.dump() << "\nasked: " << RequestsWith(provider, asked).size() << "\n" << tavlo.Stderr();
  base::Json lost = entry["lostTurns"];
  ASSERT_EQ(lost.size(), 1u) << entry.dump();
  EXPECT_EQ(lost[0].value("text", ""), asked);
  EXPECT_EQ(lost[0].value("answer", "").rfind("piece 0 piece 1 ", 0), 0u) << entry.dump();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::Listening(tavlo.ServerAddr()); }, 60s));
  Shot("tavlo-turn-after-server-kill");
  EXPECT_EQ(RequestsWith(provider, asked).size(), 2u) << "asked again by itself";
  EXPECT_EQ(base::ReadFile(runs).value_or(""), "X\n") << "the command ran again";

  // The user's Enter sends it, once, in a conversation of its own (the server kept nothing).
  for (int i = 0; i < 10 && RequestsWith(provider, asked).size() < 3; i++) {
    TypeAndSend(wid, "");
    testing::WaitFor([&] { return RequestsWith(provider, asked).size() >= 3; }, 5s);
  }
  std::string sid;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        std::vector<base::Json> listed = Conversations(tavlo);
        return listed.size() == 1 && StoredText(tavlo, sid = listed[0].value("id", "")).find("asked again by hand") != std::string::npos;
      },
      60s))
      << tavlo.Stderr();
  EXPECT_EQ(RequestsWith(provider, asked).size(), 3u);
  EXPECT_EQ(base::ReadFile(runs).value_or(""), "X\n");
  // One session, under the conversation the resend started, still holding the cut turn.
  base::Json sessions;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        sessions = IndexedSessions(tavlo);
        const base::Json entry = sessions.value(sid, base::Json::object());
        return sessions.size() == 1 && entry.value("lostTurns", base::Json::array()).size() == 1 && !entry.contains("draft") &&
               !entry.contains("sentText");
      },
      20s))
      << sessions.dump();
  Shot("tavlo-turn-sent-again-by-hand");
  CloseCleanly(tavlo);
}

// A message whose turn failed before any answer (the provider down, its key refused) is kept
// nowhere by the server: it is back in the session's composer, also after a restart, and is sent
// from there by the user's Enter.
TEST(WindowTurns, AMessageNoModelTookWaitsInTheComposerOverARestart) {
  struct Case {
    std::string name;
    nlohmann::json first;  // the provider's answer to the message; null: no provider there
  } cases[] = {
      {"the provider down", nullptr},
      {"the key refused", {{"status", 401}, {"body", {{"error", {{"message", "Incorrect API key provided"}, {"type", "invalid_request_error"}}}}}, {"repeat", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DesktopHome home;
    fakes::FakeProvider provider;
    ASSERT_TRUE(provider.Ok()) << provider.StartError();
    const std::string message = "kept for " + c.name;
    if (c.first.is_null()) {
      fakes::FakeProvider gone;
      ASSERT_TRUE(UseProvider(home, gone));  // its port is closed once it is gone
    } else {
      provider.Script(c.first);
      ASSERT_TRUE(UseProvider(home, provider));
    }
    std::string sid;
    auto draft = [&](Program& p) { return IndexedSessions(p).value(sid, base::Json::object()).value("draft", base::Json()); };
    {
      Program tavlo(home);
      const std::string wid = ReadyWindow(tavlo);
      ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
      TypeAndSend(wid, message);
      sid = TheConversation(tavlo);
      ASSERT_TRUE(testing::WaitFor([&] { return draft(tavlo) == base::Json{{"text", message}}; }, 60s))
          << IndexedSessions(tavlo).dump() << tavlo.Stderr();
      Shot("tavlo-unsent-" + std::to_string(&c - cases));
      CloseCleanly(tavlo);
    }
    provider.Reset();
    provider.Script(fakes::TextReply("answered at last"));
    ASSERT_TRUE(UseProvider(home, provider));
    Program tavlo(home, /*again=*/true);
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    ASSERT_TRUE(testing::WaitFor([&] { return Shows(tavlo, sid); }, 60s)) << IndexedSessions(tavlo).dump();
    EXPECT_EQ(draft(tavlo), (base::Json{{"text", message}}));
    ASSERT_TRUE(EnterUntilAsked(wid, provider, message));
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          std::vector<base::Json> listed = Conversations(tavlo);
          return !listed.empty() && StoredText(tavlo, listed.back().value("id", "")).find("answered at last") != std::string::npos;
        },
        60s))
        << tavlo.Stderr();
    EXPECT_TRUE(testing::WaitFor([&] { return IndexedSessions(tavlo).dump().find("\"draft\"") == std::string::npos; }, 20s))
        << IndexedSessions(tavlo).dump();
    CloseCleanly(tavlo);
  }
}

// The server's settings home full (every write of the managed server's data and of the harness
// settings fails with "no space left on device") when the first message is sent: the message goes
// back into the composer and is kept there, also after a restart with room again, until the user
// sends it. (That the page's own index is saved once there is room again is a node test.)
TEST(WindowTurns, AMessageSentOnAFullDiskWaitsInTheComposerOverARestart) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(AnswerWith(home, provider, nlohmann::json::array({fakes::TextReply("answered with room")}))) << provider.StartError();
  const std::string rules = home / "full-disk-rules";
  ASSERT_TRUE(base::WriteFileAtomic(rules, "", 0644));
  const std::string message = "sent on a full disk";
  auto put_back = [&](Program& p) {
    auto index = base::ParseJson(base::ReadFile(p.Config() + "/index-app.json").value_or(""));
    if (!index || !index->is_object()) return base::Json();
    for (const base::Json& project : index->value("projects", base::Json::array())) {
      if (project.value("id", "") == "__ungrouped") return project.value("draft", base::Json());
    }
    return base::Json();
  };
  {
    Program tavlo(home, false, {std::string("LD_PRELOAD=") + FAILING_WRITES_LIB, "FAILING_WRITES=" + rules});
    const std::string wid = ReadyWindow(tavlo);
    ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
    ASSERT_TRUE(base::WriteFileAtomic(rules, "^" + tavlo.Config() + "/server-data/\n^" + std::string(home / "vyx") + "/\n", 0644));
    TypeAndSend(wid, message);
    ASSERT_TRUE(testing::WaitFor([&] { return put_back(tavlo) == base::Json{{"text", message}}; }, 30s))
        << base::ReadFile(tavlo.Config() + "/index-app.json").value_or("") << tavlo.Stderr();
    Shot("tavlo-full-disk-send");
    EXPECT_TRUE(RequestsWith(provider, message).empty());
    CloseCleanly(tavlo);
  }
  ASSERT_TRUE(base::WriteFileAtomic(rules, "", 0644));  // room again
  Program tavlo(home, /*again=*/true);
  const std::string wid = ReadyWindow(tavlo);
  ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
  EXPECT_EQ(put_back(tavlo), (base::Json{{"text", message}}));
  ASSERT_TRUE(EnterUntilAsked(wid, provider, message));
  EXPECT_TRUE(testing::WaitFor([&] { return put_back(tavlo).is_null(); }, 20s));
  EXPECT_EQ(RequestsWith(provider, message).size(), 1u);
  CloseCleanly(tavlo);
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
    ClickAt(wid, g.w / 2 + 100, g.h - 65);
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
