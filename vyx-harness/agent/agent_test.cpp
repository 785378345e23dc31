// Turns driven against the fake provider on loopback, with test tools in a real registry.
#include "vyx-harness/agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/mutex.h"
#include "testing/fakes/fake_provider.h"

namespace vyx::agent {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The arguments travel as text that itself holds JSON, not as a nested object, so a test controls
// the exact characters the tool handler receives.
Json Call(const std::string& id, const std::string& name, const std::string& args) {
  return Json{{"id", id}, {"name", name}, {"arguments", args}};
}

using fakes::TextReply;
using fakes::ToolReply;

// The messages of the n-th chat request the fake received.
Json SentMessages(const Json& log, size_t n) {
  // Counts only requests whose path ends in the chat route, so n is zero-based over those: 0 is
  // the first model request and 1 is the one that follows the first round of tool results. With
  // fewer requests than that the result is a null Json, whose size is 0, so the size assertions in
  // the callers fail instead of reading a wrong request.
  size_t seen = 0;
  for (const auto& r : log) {
    if (r["path"].get<std::string>().ends_with("/chat/completions")) {
      if (seen++ == n) return r["body"]["messages"];
    }
  }
  return Json();
}

// A host that answers yes to deferring, which makes a turn stop and hand its open interactions to
// the caller instead of blocking on a person. The direct paths give default decisions, a refusal
// or an error, so a test that reached one of them by mistake would not get a useful answer.
class DeferringHost : public tools::DeferredHost {
 public:
  bool DeferInteractions() override { return true; }
  tools::EscalationDecision ApproveEscalation(const base::Context&, std::string_view, std::string_view,
                                              std::string_view, std::string_view) override {
    return {};
  }
  tools::ApproveDecision ApprovePlan(const base::Context&, std::string_view) override { return {}; }
  tools::ApproveDecision ApproveTool(const base::Context&, std::string_view, std::string_view) override {
    // Counting the approvals lets a test prove that a call was turned down before anyone was
    // asked.
    asked++;
    return {false, "no"};
  }
  base::Result<tools::Answers> AskUser(const base::Context&, const std::vector<tools::Question>&) override {
    return base::Errf("not here");
  }
  void NotifyEvent(std::string_view, std::string_view) override {}
  std::atomic<int> asked{0};
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Ok()) << fake_.StartError();
    llm::ClientTuning tuning;
    // A short step keeps a retried request from stretching the test run.
    tuning.retry_step = 1ms;
    auto client = std::make_shared<llm::Client>(llm::Config{"", fake_.BaseUrl(), "k", "fake-model"}, tuning);
    registry_ = std::make_shared<tools::Registry>();
    agent_ = Agent::New(std::string(kRootID), client, registry_);
    agent_->SetSystemText("you are a test");
    // Events are flattened to "kind:text", so an event with empty text still leaves its kind and
    // the colon, as in "done:". The lock is needed because tool calls can overlap on several
    // threads while the test thread reads the list.
    agent_->SetOnEvent([this](const std::string& kind, const std::string& text) {
      base::MutexLock lock(events_mu_);
      events_.push_back(kind + ":" + text);
    });
  }

  void Register(const std::string& name, tools::Handler handler) {
    // A fatal assertion leaves only this helper, not the test that called it, so the test body
    // goes on after a failed registration; the streamed name tells which one it was.
    ASSERT_TRUE(registry_->Register(name, std::move(handler)).has_value()) << name;
  }

  // Returns a copy made under the lock, so the caller can inspect it while further events arrive.
  std::vector<std::string> Events() {
    base::MutexLock lock(events_mu_);
    return events_;
  }

  fakes::FakeProvider fake_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<Agent> agent_;
  base::Mutex events_mu_;
  std::vector<std::string> events_;
};

TEST_F(AgentTest, FinalAnswerAfterToolCalls) {
  // Echoing the arguments lets the history check below show that they reached the handler
  // unaltered.
  Register("read", [](const base::Context&, std::string_view args) {
    return base::Result<tools::Result>(tools::TextResult("contents of " + std::string(args)));
  });
  // The script is consumed one reply per model request: the first asks for the tool, the second,
  // sent after the tool result, ends the turn.
  fake_.Script(Json::array({ToolReply({Call("c1", "read", R"({"path":"a.txt"})")}), TextReply("all done")}));
  auto out = agent_->Run(base::Context::Background(), "read a.txt");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "all done");

  auto history = agent_->History();
  ASSERT_EQ(history.size(), 5u);  // system, user, assistant with call, tool, answer
  EXPECT_EQ(history[0].content, "you are a test");
  EXPECT_EQ(history[3].role, "tool");
  EXPECT_EQ(history[3].tool_call_id, "c1");
  EXPECT_EQ(history[3].content, R"(contents of {"path":"a.txt"})");
  auto events = Events();
  EXPECT_EQ(events.front(), R"(tool:read {"path":"a.txt"})");
  EXPECT_EQ(events.back(), "done:");
  EXPECT_EQ(agent_->ToolStats().first, 1);
}

TEST_F(AgentTest, ReadOnlyCallsOverlapCappedAtEightWhileMutatingCallWaits) {
  // Shared by the handlers running in parallel, hence atomics. The start value -1 of
  // reads_when_bash_started differs from any real count, so a bash call that never ran cannot pass
  // for one that ran too early.
  std::atomic<int> running{0}, peak{0}, reads_done{0}, started{0};
  std::atomic<int> reads_when_bash_started{-1};
  Register("read", [&](const base::Context&, std::string_view) {
    int now = ++running;
    ++started;
    int prev = peak.load();
    // Raises the peak without a lock. A failed exchange reloads prev with the current peak, so the
    // loop ends either when this thread has stored its value or when another has recorded one at
    // least as high; a spurious failure just tries again.
    while (now > prev && !peak.compare_exchange_weak(prev, now)) {
    }
    // Hold each read until eight overlap (or the group's tail has started), so the test sees the
    // cap whatever the machine's load; the deadline only guards against a hang.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // With a cap of eight, the first eight reads wait here until the eighth raises peak to 8, then
    // all leave. Since peak never falls, the remaining four pass straight through. A lower cap
    // would leave the reads waiting until the deadline, and the peak check below would then fail.
    while (peak.load() < 8 && started.load() < 12 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    --running;
    ++reads_done;
    return base::Result<tools::Result>(tools::TextResult("r"));
  });
  Register("bash", [&](const base::Context&, std::string_view) {
    // Snapshot of the finished reads at the moment bash starts; 12 means it waited for the whole
    // group, not just for a free slot.
    reads_when_bash_started = reads_done.load();
    return base::Result<tools::Result>(tools::TextResult("b"));
  });
  std::vector<Json> calls;
  for (int i = 0; i < 12; i++) calls.push_back(Call("r" + std::to_string(i), "read", "{\"i\":" + std::to_string(i) + "}"));
  calls.push_back(Call("b", "bash", R"({"command":"true"})"));
  fake_.Script(Json::array({ToolReply(calls), TextReply("ok")}));
  ASSERT_TRUE(agent_->Run(base::Context::Background(), "go").has_value());
  EXPECT_EQ(peak.load(), 8);
  EXPECT_EQ(reads_when_bash_started.load(), 12);

  // The next request carries the results in call order although they finished in any order.
  Json sent = SentMessages(fake_.Requests(), 1);
  // Three messages come first (system, user, assistant with the calls), then thirteen results, so
  // read i sits at 3 + i and bash at 15.
  ASSERT_EQ(sent.size(), 3u + 13u);
  for (int i = 0; i < 12; i++) EXPECT_EQ(sent[3 + i]["tool_call_id"], "r" + std::to_string(i));
  EXPECT_EQ(sent[15]["tool_call_id"], "b");
}

TEST_F(AgentTest, QuestionPausesAndResumesWithTheAnswer) {
  auto host = std::make_shared<DeferringHost>();
  agent_->SetHost(host);
  // This text must not show up in the conversation: the tool result checked further down is the
  // caller's answer, not the handler's output.
  Register("ask_user_question", [](const base::Context&, std::string_view) {
    return base::Result<tools::Result>(tools::TextResult("asked directly"));
  });
  // The call arrives with an empty id, so the agent has to supply one that ties together the
  // pause, the resume input and the tool message sent back.
  fake_.Script(Json::array({ToolReply({Call("", "ask_user_question", R"({"questions":[]})")}),
                            TextReply("thanks")}));
  auto first = agent_->RunTurn(base::Context::Background(), "ask me", true);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->paused.has_value());
  ASSERT_EQ(first->paused->calls.size(), 1u);
  // A reference into first, which therefore has to outlive the uses of call after the resume.
  const PauseCall& call = first->paused->calls[0];
  EXPECT_EQ(call.kind, "question");
  EXPECT_TRUE(call.call_id.starts_with("call_gen_"));  // generated once, used everywhere
  EXPECT_EQ(first->paused->steps, 1);
  EXPECT_TRUE(agent_->HasPausedCalls());

  // Resuming without a result for the paused call is refused, and the pause survives the refusal:
  // the correct resume below still finds it.
  auto wrong = agent_->Resume(base::Context::Background(), {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "resume input error: missing results for paused calls: ask_user_question");
  EXPECT_TRUE(wrong.error().Is(ResumeInputError()));

  ResumeInput input;
  input.call_id = call.call_id;
  // The answers reach the model as the JSON text of a map from question to answer, here
  // {"q1":"yes"}.
  input.answers = tools::Answers{{"q1", Json("yes")}};
  auto resumed = agent_->Resume(base::Context::Background(), {input});
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Message();
  EXPECT_EQ(resumed->text, "thanks");
  EXPECT_FALSE(agent_->HasPausedCalls());
  Json sent = SentMessages(fake_.Requests(), 1);
  EXPECT_EQ(sent.back()["content"], R"({"q1":"yes"})");
  EXPECT_EQ(sent.back()["tool_call_id"], call.call_id);

  // The same input a second time is an error, because the successful resume has used up the pause.
  auto none = agent_->Resume(base::Context::Background(), {input});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "resume input error: no paused tool calls to resume");
}

TEST_F(AgentTest, PlanModeRefusesBeforeAskingForApproval) {
  auto host = std::make_shared<DeferringHost>();
  agent_->SetHost(host);
  // Both gates are on and the host would defer, so the order of the checks is what decides the
  // outcome. If approval came first, either the counter would move or the turn would pause.
  agent_->SetApproveMode(true);
  agent_->SetPlanMode(true);
  Register("bash", [](const base::Context&, std::string_view) {
    return base::Result<tools::Result>(tools::TextResult("ran"));
  });
  fake_.Script(Json::array({ToolReply({Call("c1", "bash", R"({"command":"rm -rf x"})")}), TextReply("ok")}));
  auto out = agent_->RunTurn(base::Context::Background(), "go", true);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->paused.has_value());
  EXPECT_EQ(host->asked.load(), 0);
  auto history = agent_->History();
  // Index 3 is the tool message after system, user and assistant: the refusal goes back to the
  // model as a tool result and the turn continues to its final answer.
  EXPECT_TRUE(history[3].content.starts_with("[plan mode] 计划模式下禁止执行改动类工具（bash）"));
}

TEST_F(AgentTest, SteeringReachesTheNextStep) {
  Register("read", [this](const base::Context&, std::string_view) {
    // Called from inside a tool handler, so both texts arrive while the turn is running. They must
    // be held until the tool result is in place, since a user message between a call and its
    // result would break the pairing.
    agent_->Steer("  also check b.txt \n");
    agent_->EnqueueNotice("first notice");
    return base::Result<tools::Result>(tools::TextResult("r"));
  });
  fake_.Script(Json::array({ToolReply({Call("c1", "read", "{}")}), TextReply("ok")}));
  ASSERT_TRUE(agent_->Run(base::Context::Background(), "go").has_value());
  Json sent = SentMessages(fake_.Requests(), 1);
  // System, user, assistant and tool result take 0 to 3; the steering text, trimmed of its outer
  // whitespace, and then the notice with its prefix follow.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4]["content"], "also check b.txt");
  EXPECT_EQ(sent[5]["content"], "[system notice] first notice");
}

TEST_F(AgentTest, CancellationMidStreamKeepsTheDeliveredText) {
  // The reply sends two pieces and then stays open, so the turn can end only through the
  // cancellation.
  fake_.Script(Json::array({Json{{"content_deltas", {"partial ", "answer"}}, {"hang", true}}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> pieces{0};
  // The init-capture gives the hook its own copy of the cancel function, as a structured binding
  // cannot portably be captured by reference.
  agent_->SetStreamHooks([&, cancel = cancel](const std::string&) {
    // Cancelling on the second piece makes sure that both have been delivered, so the kept text is
    // predictable.
    if (++pieces == 2) cancel();
  }, nullptr);
  auto out = agent_->Run(ctx, "talk");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "context canceled");
  auto history = agent_->History();
  // The user message stays because part of an answer exists; that part is stored as the assistant
  // message with an interruption mark after it.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].content, "talk");
  EXPECT_TRUE(history[2].content.starts_with("partial answer\n\n[interrupted: "));
  EXPECT_FALSE(agent_->IsRunning());
}

TEST_F(AgentTest, CancellationBeforeAnyTextRollsBackTheUserMessage) {
  // The headers come after 5000 ms but the context expires after 100 ms, so not one piece of text
  // has arrived when the turn fails.
  fake_.Script(Json::array({Json{{"content", "x"}, {"headers_delay_ms", 5000}}}));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto out = agent_->Run(ctx, "talk");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "context deadline exceeded");
  // Only the system message is left. Keeping the user message would leave a question without an
  // answer in front of the next turn.
  EXPECT_EQ(agent_->History().size(), 1u);
}

// Every change of the history but an appended message gives it a new generation: a saver that
// wrote the history at one generation never takes a changed history for a longer one.
TEST_F(AgentTest, EveryChangeButAnAppendGivesTheHistoryANewGeneration) {
  Register("read", [](const base::Context&, std::string_view) {
    return base::Result<tools::Result>(tools::TextResult("text"));
  });
  Register("read_image", [](const base::Context&, std::string_view) {
    tools::Result r = tools::TextResult("a picture");
    r.images.push_back({"image/png", "iVBO"});
    return base::Result<tools::Result>(r);
  });
  const base::Context bg = base::Context::Background();
  // Reads the number through the callback, which receives the history and its generation together.
  auto generation = [&] {
    uint64_t g = 0;
    agent_->WithHistoryGeneration([&](const std::vector<llm::Message>&, uint64_t n) { g = n; });
    return g;
  };
  llm::Message note;
  note.role = "user";
  note.content = "note";
  struct Case {
    const char* what;
    std::function<void()> change;
    bool rewrites;
  };
  // The cases share one agent and run in order, so their places matter: dropping images does
  // nothing at first and succeeds only after the image case has added one, and the compaction
  // needs the turns before it.
  const std::vector<Case> cases = {
      {"nothing to drop", [&] { ASSERT_FALSE(agent_->DegradeImages()); }, false},
      {"a message appended", [&] { agent_->Append(note); }, false},
      {"a turn with a tool call",
       [&] {
         fake_.Script(Json::array({ToolReply({Call("c1", "read", "{}")}), TextReply("ok")}));
         ASSERT_TRUE(agent_->Run(bg, "read").has_value());
       },
       false},
      {"a tool result with an image",
       [&] {
         fake_.Script(Json::array({ToolReply({Call("c2", "read_image", "{}")}), TextReply("seen")}));
         ASSERT_TRUE(agent_->Run(bg, "look").has_value());
       },
       false},
      {"its images dropped", [&] { ASSERT_TRUE(agent_->DegradeImages()); }, true},
      {"a message nothing answered taken back",
       [&] {
         // The refused request leaves the history as long as it was before, yet the generation
         // must change: length alone would not reveal that a message was added and removed in
         // between.
         fake_.Script(Json::array({Json{{"status", 401}, {"body", "no"}}}));
         ASSERT_FALSE(agent_->Run(bg, "refused").has_value());
       },
       true},
      {"a new system text", [&] { agent_->SetSystemText("another test"); }, true},
      {"a compaction",
       [&] {
         fake_.Script(Json::array({TextReply("the summary")}));
         ASSERT_TRUE(agent_->Compact(bg).has_value());
       },
       true},
      {"a restore", [&] { agent_->RestoreFull({note}, "restored"); }, true},
      {"a replacement", [&] { agent_->ReplaceHistory(agent_->History()); }, true},
      {"a reset", [&] { agent_->Reset(); }, true},
  };
  for (const Case& c : cases) {
    uint64_t before = generation();
    c.change();
    // Checks both directions: a rewrite must change the number, and an append must leave it alone.
    EXPECT_EQ(generation() != before, c.rewrites) << c.what;
  }
}

TEST_F(AgentTest, StepLimitAndAlreadyRunning) {
  Register("bash", [this](const base::Context& ctx, std::string_view) {
    // Re-entry from a tool of the running turn has to fail at once; waiting for the agent here
    // would deadlock, since the turn itself waits for this handler.
    auto again = agent_->RunTurn(ctx, "second", true);
    EXPECT_EQ(again.error().Message(), "agent is already running");
    return base::Result<tools::Result>(tools::TextResult("b"));
  });
  // With one step allowed, the single scripted reply uses it up on a tool call, so the turn ends
  // with an error before a second request.
  agent_->SetMaxSteps(1);
  fake_.Script(Json::array({ToolReply({Call("c1", "bash", "{}")})}));
  auto out = agent_->Run(base::Context::Background(), "go");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "reached max tool steps (1), aborting");
  // The tool result is kept despite the error, so the call in the history stays answered.
  EXPECT_EQ(agent_->History().back().role, "tool");
}

TEST_F(AgentTest, MalformedHistoryIsRepairedBeforeSending) {
  auto msg = [](std::string role, std::string content) {
    llm::Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  };
  llm::Message user = msg("user", "hi"), empty = msg("assistant", "");
  llm::Message call_ab = msg("assistant", "");
  call_ab.tool_calls = {{"A", "function", {"read", "{}"}}, {"B", "function", {"grep", "{}"}}};
  llm::Message result_b = msg("tool", "b result");
  result_b.tool_call_id = "B";
  llm::Message stray = msg("tool", "stray");
  stray.tool_call_id = "Z";
  llm::Message later = msg("user", "later");
  // Four defects at once: an empty assistant message, call A without a result, the result of B
  // behind a later user message, and a result for the unknown id Z. The sent form drops the empty
  // message and Z, invents a result for A and moves B up to its call.
  agent_->RestoreFull({user, empty, call_ab, later, result_b, stray}, "");
  fake_.Script(Json::array({TextReply("fine")}));
  ASSERT_TRUE(agent_->Run(base::Context::Background(), "again").has_value());
  Json sent = SentMessages(fake_.Requests(), 0);
  std::vector<std::string> shape;
  for (const auto& m : sent) {
    // Tool messages are shown by their call id and the others by their content as dumped JSON. A
    // missing content counts as "", so the check does not depend on how the assistant message with
    // calls is encoded.
    shape.push_back(m["role"].get<std::string>() + ":" +
                    (m.contains("tool_call_id") ? m["tool_call_id"].get<std::string>()
                                                : m.value("content", Json("")).dump()));
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"system:\"you are a test\"", "user:\"hi\"", "assistant:\"\"",
                                             "tool:A", "tool:B", "user:\"later\"", "user:\"again\""}));
  EXPECT_TRUE(sent[3]["content"].get<std::string>().starts_with("(tool outcome unknown: "));
}

TEST(PruneTest, KeepsHeadAndTailWithoutSplittingCharacters) {
  // 8192 bytes is the longest text passed through unchanged; one more starts the cut.
  std::string exact(8192, 'a');
  EXPECT_EQ(PruneResultText(exact, "read"), exact);
  std::string over(8193, 'a');
  std::string pruned = PruneResultText(over, "read");
  EXPECT_EQ(pruned.substr(0, 4096), std::string(4096, 'a'));
  // The omitted count follows from the sizes kept: 8193 less a head of 4096 and a tail of 1024
  // leaves 3073.
  EXPECT_NE(pruned.find("[middle omitted: 3073 characters"), std::string::npos);

  std::string wide = std::string(4095, 'a') + "中" + std::string(6000, 'b');  // 3-byte char across 4096
  std::string cut = PruneResultText(wide, "read");
  // The wide character fills bytes 4095 to 4097, so a cut at 4096 would split it. The head backs
  // up to 4095 bytes, and the next byte is already the newline before the note.
  EXPECT_EQ(cut.substr(0, 4096), std::string(4095, 'a') + "\n");
}

// The note offers only what the tool has: paging and saved output belong to the built-in tools.
TEST(PruneTest, NoteSaysWhatTheToolOffers) {
  const std::string over(9000, 'a');
  const std::string paging = "page through with the tool's offset/limit parameters";
  const std::string narrower = "this tool has no paging and keeps no full copy: call it again with narrower arguments";
  for (const char* builtin : {"read", "bash"}) {
    std::string note = PruneResultText(over, builtin);
    EXPECT_NE(note.find(paging), std::string::npos) << builtin;
    EXPECT_EQ(note.find(narrower), std::string::npos) << builtin;
  }
  for (const char* other : {"probe", "echo", "mcp_lookup"}) {
    std::string note = PruneResultText(over, other);
    // Searches for the short fragment rather than the whole sentence, so a differently worded
    // paging hint would be caught too.
    EXPECT_EQ(note.find("offset/limit"), std::string::npos) << other;
    EXPECT_NE(note.find(narrower), std::string::npos) << other;
  }
}

TEST(CanonicalizeTest, OrdersResultsAndMovesOthersBehind) {
  auto msg = [](std::string role, std::string content) {
    llm::Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  };
  llm::Message call = msg("assistant", "");
  call.tool_calls = {{"A", "function", {"read", "{}"}}, {"B", "function", {"read", "{}"}}};
  llm::Message ra = msg("tool", "a"), rb = msg("tool", "b"), rb2 = msg("tool", "b2"), img = msg("user", "img");
  ra.tool_call_id = "A";
  rb.tool_call_id = "B";
  rb2.tool_call_id = "B";
  llm::Message early = msg("tool", "early");
  // The results come in the order b, a, b2 with a user message among them. They end up in the
  // order of the calls, the second result for B is dropped, and the user message moves behind
  // them. The tool message ahead of the call has no call to belong to and keeps its place.
  auto out = CanonicalizeToolResults({early, call, rb, img, ra, rb2});
  std::vector<std::string> contents;
  for (const auto& m : out) contents.push_back(m.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"early", "", "a", "b", "img"}));
}

}  // namespace
}  // namespace vyx::agent
