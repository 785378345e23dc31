// Compaction, sub-agents, goals and the ralph loop, driven against fake providers on loopback. The
// root agent talks to one fake and every sub-agent to another, so that the order of replies stays
// fixed while a background sub-agent and its parent run side by side.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>

#include "base/event.h"
#include "base/mutex.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/compaction.h"
#include "vyx-harness/agent/goal.h"
#include "vyx-harness/agent/manager.h"
#include "vyx-harness/agent/ralph.h"
#include "testing/fakes/fake_provider.h"

namespace vyx::agent {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Runs agents, sub-agents, goals and ralph loops against scripted providers, then checks returned
// texts, emitted events and the request bodies that reached the model. A test scripts replies in
// the order they will be consumed, starts a turn, and indexes the recorded chat requests in that
// same order. Callbacks push into inboxes, which lets a test wait for background work instead of
// sleeping a fixed time. The gate holds a child inside a tool call until the test opens it or the
// guard time runs out.
constexpr auto kGuard = 60s;  // only a guard against hangs; never a timing assertion

Json Call(const std::string& name, const Json& args, const std::string& id = "") {
  // Arguments travel as a JSON string inside the call, not as a nested object, hence the dump.
  Json call{{"name", name}, {"arguments", args.dump()}};
  if (!id.empty()) call["id"] = id;
  return call;
}
using fakes::TextReply;
using fakes::ToolReply;

std::vector<Json> ChatRequests(fakes::FakeProvider& fake) {
  std::vector<Json> out;
  for (const auto& r : fake.Requests()) {
    // Other endpoints are filtered out, so an index into the result counts model calls alone.
    if (r["path"].get<std::string>().ends_with("/chat/completions")) out.push_back(r["body"]);
  }
  return out;
}

// A message's text content; none when it has no string content (an assistant message with only
// tool calls has no "content" at all).
std::optional<std::string> TextContent(const Json& message) {
  auto it = message.find("content");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The content of the last message of role `role` in a request body.
std::string LastOfRole(const Json& body, const std::string& role) {
  std::string out;
  for (const auto& m : body["messages"]) {
    // Each match overwrites the last one. Messages without text are passed over, so an assistant
    // message with tool calls alone does not blank the result; no match at all gives an empty
    // string.
    if (auto text = TextContent(m); text && m["role"] == role) out = *text;
  }
  return out;
}

// Collects texts from any task and lets the test wait for a count.
class Inbox {
 public:
  // Callable from any thread. The lock is dropped before the notify, so a woken waiter does not
  // run straight into it.
  void Push(std::string text) {
    {
      base::MutexLock lock(mu_);
      items_.push_back(std::move(text));
    }
    cv_.NotifyAll();
  }
  bool WaitFor(size_t n) {
    base::MutexLock lock(mu_);
    // The condition is a minimum, so texts that arrive early or in excess still satisfy it. Items
    // are never removed, which is why a second wait in the same test asks for 2, not 1.
    return cv_.WaitFor(mu_, kGuard, [&]() VYX_REQUIRES(mu_) { return items_.size() >= n; });
  }
  std::vector<std::string> Items() {
    // Returns a copy, so the caller can read it while other tasks keep pushing.
    base::MutexLock lock(mu_);
    return items_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> items_;
};

// Builds a root agent with agent, goal and ralph tools, and a manager whose factory gives children
// their own provider. Tests script root_fake_ and child_fake_ separately and observe through
// events_ and idle_.
class DelegationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_fake_.Ok()) << root_fake_.StartError();
    ASSERT_TRUE(child_fake_.Ok()) << child_fake_.StartError();
    llm::ClientTuning tuning;
    // Keeps the wait between retries tiny, so a retried request does not slow the tests.
    tuning.retry_step = 1ms;
    root_client_ = std::make_shared<llm::Client>(llm::Config{"", root_fake_.BaseUrl(), "k", "m"}, tuning);
    child_client_ = std::make_shared<llm::Client>(llm::Config{"", child_fake_.BaseUrl(), "k", "m"}, tuning);

    root_ = Agent::New(std::string(kRootID), root_client_, std::make_shared<tools::Registry>());
    root_->SetRoot(true);
    root_->SetSystemText("root system");
    // Callbacks hold the inboxes themselves: a background task may still call them after the test.
    root_->SetOnEvent([events = events_](const std::string& kind, const std::string& text) {
      // Routine turn events are dropped, so tests can compare the whole inbox with a short list.
      // Entries read "kind:text", for example "goal:complete".
      if (kind != "done" && kind != "tool" && kind != "result") events->Push(kind + ":" + text);
    });
    root_->SetOnIdleNotice([idle = idle_](const std::string& text) { idle->Push(text); });
    manager_ = std::make_shared<Manager>(root_, 3);
    root_->SetManager(manager_);
    root_->SetGoals(std::make_shared<GoalState>());
    // The tools are registered after the manager and the goal state are attached, since
    // registration is handed both.
    ASSERT_TRUE(RegisterAgentTools(root_->Reg(), root_, manager_).has_value());
    ASSERT_TRUE(RegisterGoalTools(root_->Reg(), root_, root_->Goals()).has_value());
    ASSERT_TRUE(RegisterRalph(root_->Reg(), root_, manager_).has_value());

    // Runs for each new child. It gives the child the child provider's client, an empty registry
    // and a system text that carries the label, so a request body shows which child sent it.
    manager_->SetFactory([this](const std::shared_ptr<Agent>& parent, const std::string& label,
                                const std::vector<llm::Message>& seed) {
      auto child = Agent::New("", child_client_, std::make_shared<tools::Registry>());
      child->SetHost(std::make_shared<tools::NoopHost>());
      child->SetMaxSteps(parent->MaxSteps());
      child->SetSystemText("child system " + label);
      // The first seed message is left out because the child has its own system text; the rest
      // becomes its starting history. A seed of one message or none starts the child empty.
      if (seed.size() > 1) child->RestoreFull(std::vector<llm::Message>(seed.begin() + 1, seed.end()), "");
      (void)RegisterAgentTools(child->Reg(), child, manager_);
      // A gate that a child's tool call waits on, so a test decides when the child may finish.
      (void)child->Reg().Register("job_list", [gate = gate_](const base::Context&, std::string_view) {
        // The lambda owns a reference to the gate, so the wait stays valid even if the fixture is
        // gone. It ends after the guard time at the latest.
        gate->WaitFor(kGuard);
        return base::Result<tools::Result>(tools::TextResult("gate open"));
      });
      return child;
    });
  }

  void TearDown() override {
    // Opened before the interrupt so that a child blocked in job_list can return. The loop below
    // then waits up to 600 times 50 ms, which is 30 seconds, for background runs to end.
    gate_->Set();
    manager_->InterruptAll();
    // Let background runs finish before the fakes go away.
    for (int i = 0; i < 600 && root_->HasBusyBackground(); i++) std::this_thread::sleep_for(50ms);
  }

  // Members are destroyed in reverse order, so the two providers, declared first, go after the
  // fixture has dropped its clients, agent and manager.
  fakes::FakeProvider root_fake_;
  fakes::FakeProvider child_fake_;
  std::shared_ptr<llm::Client> root_client_;
  std::shared_ptr<llm::Client> child_client_;
  std::shared_ptr<Agent> root_;
  std::shared_ptr<Manager> manager_;
  // Held by shared pointer because the callbacks copy the pointer and may run after the fixture is
  // destroyed.
  std::shared_ptr<Inbox> events_ = std::make_shared<Inbox>();
  std::shared_ptr<Inbox> idle_ = std::make_shared<Inbox>();
  // Starts unset; a test sets it to let a child's job_list call return, and TearDown sets it in
  // any case.
  std::shared_ptr<base::Event> gate_ = std::make_shared<base::Event>();
};

// ---- Compaction ----

TEST(NormalizeSummaryTest, Forms) {
  // The first case passes through both steps: the tags go, the inner text is trimmed, and then the
  // prefix goes. A bare "Summary:" becomes empty, which SummarizeTranscript turns into an error.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<summary>\nSummary: the text\n</summary>", "the text"},
      {"总结：要点", "要点"},
      {"  summary:  a  ", "a"},
      {"SUMMARY: x\nSummary: y", "x\nSummary: y"},  // one prefix at most
      {"Summary:", ""},
      {"<summary>no close", "no close"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeSummary(c.in), c.want) << c.in;
}

TEST(BuildTranscriptTest, RendersRolesAndParts) {
  std::vector<llm::Message> messages(4);
  const char* roles[] = {"system", "user", "assistant", "tool"};
  const char* contents[] = {"sys", "hello\nthere", "", "result"};
  for (int i = 0; i < 4; i++) {
    messages[i].role = roles[i];
    messages[i].content = contents[i];
  }
  // The tool call must not change the rendering: the placeholder counts content parts, so it still
  // reads parts=0.
  messages[2].tool_calls.push_back(llm::ToolCall{});
  auto [text, n] = BuildTranscript(messages);
  // Four messages go in and three are counted, because the system message is skipped.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(text, "user: hello\nthere\nassistant: <assistant parts=0>\ntool: result\n");
  // Pins the instruction's length in bytes, so an edit to its wording has to update this number
  // too.
  EXPECT_EQ(kSummarizeInstruction.size(), 254u);
}

TEST_F(DelegationTest, HistoryOverThresholdIsCompactedBeforeTheNewMessage) {
  // Low enough that the 400-character message pushes the history over it. The first turn does not
  // compact, because the check runs before that message is added.
  root_->SetCompactThreshold(50);
  // Consumed in order by the first turn, the summary call that opens the second run, and the
  // second turn itself.
  root_fake_.Script(Json::array({TextReply("first answer"),
                                 {{"content", "<summary>\nSummary: we greeted\nand more\n</summary>"}},
                                 TextReply("second answer")}));
  ASSERT_TRUE(root_->Run(base::Context::Background(), std::string(400, 'a')).has_value());
  auto second = root_->Run(base::Context::Background(), "next question");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, "second answer");

  auto requests = ChatRequests(root_fake_);
  ASSERT_EQ(requests.size(), 3u);
  // The summary call: no tools, the instruction and the transcript of the old conversation.
  const Json& summary_call = requests[1];
  // The default makes an absent field and an explicit false both pass.
  EXPECT_FALSE(summary_call.value("stream", false));
  EXPECT_FALSE(summary_call.contains("tools"));
  ASSERT_EQ(summary_call["messages"].size(), 2u);
  EXPECT_EQ(summary_call["messages"][0]["content"], std::string(kSummarizeInstruction));
  // The new question is missing here, which shows that compaction ran before it joined the
  // history.
  EXPECT_EQ(summary_call["messages"][1]["content"],
            "user: " + std::string(400, 'a') + "\nassistant: first answer\n");
  // The next turn sees the system message, the summary and then its own new message.
  const Json& after = requests[2]["messages"];
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["content"], root_->SystemText());
  // The tags and the "Summary:" prefix are gone, and the marker is put in front of what remains.
  EXPECT_EQ(after[1]["content"], "[conversation summary] we greeted\nand more");
  EXPECT_EQ(after[2]["content"], "next question");
  ASSERT_TRUE(events_->WaitFor(1));
  EXPECT_EQ(events_->Items()[0], "compact:we greeted");
}

TEST_F(DelegationTest, CompactOnRequest) {
  // A fresh agent has nothing to render, so this fails before any model call and uses up no
  // scripted reply.
  auto nothing = root_->Compact(base::Context::Background());
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().Message(), "nothing to compact");

  // One reply for the turn, then two for the summary calls: "Summary:" normalises to nothing and
  // fails, while the third normalises to "kept".
  root_fake_.Script(Json::array({TextReply("hi"), {{"content", "Summary:"}}, {{"content", "摘要：kept"}}}));
  ASSERT_TRUE(root_->Run(base::Context::Background(), "hello").has_value());
  auto empty = root_->Compact(base::Context::Background());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "compact: empty summary");
  // The system message, "hello" and "hi" are still there after the failed attempt.
  EXPECT_EQ(root_->History().size(), 3u);  // unchanged

  // This also shows that the failed attempt released its running_ claim; otherwise the call would
  // be refused as running.
  auto done = root_->Compact(base::Context::Background());
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(*done, "kept");
  auto history = root_->History();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].content, "[conversation summary] kept");
  EXPECT_FALSE(root_->IsRunning());
}

TEST_F(DelegationTest, FanOutAndDelegationNoticesOnlyOnTheRoot) {
  ASSERT_TRUE(root_->Reg()
                  .Register("read", [](const base::Context&, std::string_view) {
                    return base::Result<tools::Result>(tools::TextResult("data"));
                  })
                  .has_value());
  std::vector<Json> reads;
  // Four reads in one reply pass both limits at once: the fan-out minimum of 3 and the first
  // delegation threshold of 4.
  for (int i = 0; i < 4; i++) reads.push_back(Call("read", {{"path", "f" + std::to_string(i)}}));
  root_fake_.Script(Json::array({ToolReply(reads), TextReply("done")}));
  ASSERT_TRUE(root_->Run(base::Context::Background(), "look").has_value());
  auto requests = ChatRequests(root_fake_);
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> notices;
  for (const auto& m : requests[1]["messages"]) {
    std::string content = TextContent(m).value_or("");
    if (content.starts_with("[system notice] ")) notices.push_back(content);
  }
  // The fan-out notice comes before the delegation notice, and both reach the model in the request
  // that follows the tool results.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].starts_with("[system notice] you are fanning out 4 parallel read/search calls"));
  EXPECT_EQ(notices[1], "[system notice] " + DelegateStageNotice(1, 4));
  EXPECT_TRUE(notices[1].find("you have made 4 inline read/search calls") != std::string::npos);
}

// ---- Sub-agents ----

TEST_F(DelegationTest, BackgroundSubagentSettlesAndWakesTheParent) {
  // The line break in the description is deliberate: the tool result shows it escaped, while the
  // label and the settle notice show a space.
  root_fake_.Script(Json::array({ToolReply({Call("subagent", {{"description", "scan\nthe repo"}, {"prompt", "scan it"}})}),
                                 TextReply("root done"), TextReply("root saw it")}));
  // The child waits at its gate until the parent's turn is over, then answers.
  child_fake_.Script(Json::array({ToolReply({Call("job_list", Json::object())}), TextReply("child\nresult")}));

  auto first = root_->Run(base::Context::Background(), "delegate");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, "root done");
  std::string started = LastOfRole(ChatRequests(root_fake_)[1], "tool");
  std::smatch m;
  // In this regex grammar a dot does not match a line break, hence the group at the end. The four
  // backslashes reduce to one literal backslash in the matched text.
  ASSERT_TRUE(std::regex_match(started, m,
                               std::regex("subagent started in the background: id=(agent_1_[0-9a-f]+) "
                                          "label=\"scan\\\\nthe repo\"\n(.|\n)*")))
      << started;
  std::string id = m[1];
  // Certain at this point, because the child cannot get past its gate before the Set below.
  EXPECT_TRUE(root_->HasBusyBackground());

  gate_->Set();
  ASSERT_TRUE(idle_->WaitFor(1));
  // The child's reply "child\nresult" arrives as "child result", since the notice flattens line
  // breaks in it.
  std::string want = "your background subagent settled — id: " + id +
                     ", label: scan the repo, outcome: completed\nfinal assistant message:\nchild result\n"
                     "Use send_message(subagent_id=" + id + ", ...) to give it more work on the same conversation.";
  EXPECT_EQ(idle_->Items()[0], want);

  // The child saw only its own system text and the prompt.
  auto child_requests = ChatRequests(child_fake_);
  ASSERT_GE(child_requests.size(), 1u);
  ASSERT_EQ(child_requests[0]["messages"].size(), 2u);
  EXPECT_EQ(child_requests[0]["messages"][0]["content"], "child system scan the repo");
  EXPECT_EQ(child_requests[0]["messages"][1]["content"], "scan it");

  // The waiting notice reaches the parent's next turn.
  ASSERT_TRUE(root_->Run(base::Context::Background(), "what happened?").has_value());
  // The notice is the last user message, so it was placed after the question that opened this
  // turn.
  EXPECT_EQ(LastOfRole(ChatRequests(root_fake_)[2], "user"), "[system notice] " + want);
  EXPECT_EQ(manager_->ListAgents(*root_, "children"),
            id + "  status=idle label=\"scan the repo\"\n(send_message works on these entries; the snapshot is "
                 "not a delivery promise — send_message performs the authoritative check)");
}

TEST_F(DelegationTest, ForkStartsWithTheParentsCompletedTurns) {
  // The first turn completes and becomes the fork's seed. The second one forks in the foreground,
  // so the parent waits for the child's answer before its own last reply.
  root_fake_.Script(Json::array({TextReply("hi there"),
                                 ToolReply({Call("subagent_fork", {{"description", "follow up"},
                                                                   {"prompt", "continue alone"},
                                                                   {"run_in_background", false}})}),
                                 TextReply("all done")}));
  child_fake_.Script(Json::array({TextReply("fork answer")}));
  ASSERT_TRUE(root_->Run(base::Context::Background(), "hello").has_value());
  auto out = root_->Run(base::Context::Background(), "now fork");
  ASSERT_TRUE(out.has_value()) << out.error().Message();

  auto child = ChatRequests(child_fake_);
  ASSERT_EQ(child.size(), 1u);
  const Json& sent = child[0]["messages"];
  // The child's own system text, the two messages of the finished turn, and the prompt.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["content"], "child system follow up");
  EXPECT_EQ(sent[1]["content"], "hello");
  EXPECT_EQ(sent[2]["content"], "hi there");
  EXPECT_EQ(sent[3]["content"], "continue alone");  // not the turn in flight ("now fork")
  // Index 2 is the request after the tool call: 0 was "hello" and 1 was "now fork".
  std::string result = LastOfRole(ChatRequests(root_fake_)[2], "tool");
  EXPECT_TRUE(std::regex_match(result, std::regex("subagent agent_1_[0-9a-f]+ \\(follow up\\) result:\n\nfork answer")))
      << result;
  // A foreground run sends no settle notice.
  EXPECT_TRUE(root_->DrainNotices().empty());
}

TEST_F(DelegationTest, InterruptKeepsQueuedMessagesForTheNextSend) {
  // The first turn hangs mid-reply until it is interrupted; the second answers.
  child_fake_.Script(Json::array({{{"content", "partial"}, {"hang", true}}, TextReply("done two")}));
  auto started = manager_->Subagent(base::Context::Background(), root_, "worker", "task one", true);
  ASSERT_TRUE(started.has_value());
  const std::string id = started->id;
  // Goes through the registry, so the test sees the text a model would get, where a failure reads
  // "error: ..." instead of being a C++ error.
  auto exec = [&](const std::string& name, const Json& args) {
    return root_->Reg().Execute(base::Context::Background(), name, args.dump()).text;
  };
  // Sent while the first task is unfinished, so it is queued and does not start a turn of its own.
  EXPECT_EQ(exec("send_message", {{"subagent_id", id}, {"message", "follow-up"}}),
            "message delivered to " + id +
                "; it becomes the subagent's next turn (queued if it is still working). No answer comes back "
                "through this call — the settle notice will carry its outcome.");
  // Wait until the child's request is in flight, then stop it.
  for (int i = 0; i < 1200 && ChatRequests(child_fake_).empty(); i++) std::this_thread::sleep_for(50ms);
  // Issued after the request is seen at the provider, so the stop hits a turn that is really under
  // way.
  EXPECT_EQ(exec("interrupt_agent", {{"agent_id", id}}),
            "stop request accepted for " + id +
                "; only its current turn stops — queued messages stay parked and the agent stays available");
  ASSERT_TRUE(idle_->WaitFor(1));
  // The streamed "partial" is not taken as a final message, because the turn never completed.
  EXPECT_NE(idle_->Items()[0].find("outcome: interrupted\nfinal assistant message:\n(no final message)\n"),
            std::string::npos)
      << idle_->Items()[0];

  // The parked message runs together with the next one as a single turn.
  EXPECT_TRUE(exec("send_message", {{"subagent_id", id}, {"message", "second"}}).starts_with("message delivered"));
  ASSERT_TRUE(idle_->WaitFor(2));
  EXPECT_NE(idle_->Items()[1].find("outcome: completed\nfinal assistant message:\ndone two\n"), std::string::npos);
  auto child = ChatRequests(child_fake_);
  ASSERT_EQ(child.size(), 2u);
  // Parked messages are joined in arrival order with a blank line between them. Two requests in
  // total show that the interrupt alone did not start the queued one.
  EXPECT_EQ(LastOfRole(child[1], "user"), "follow-up\n\nsecond");

  // A message of blanks alone is refused in the same way as a missing one.
  EXPECT_EQ(exec("send_message", {{"subagent_id", id}, {"message", "  "}}), "error: message is required");
  EXPECT_EQ(exec("interrupt_agent", {{"agent_id", "agent_9_zz"}}), "error: unknown agent id \"agent_9_zz\"");
}

TEST_F(DelegationTest, DepthLimitAndTreeRules) {
  // Builds a chain of root, one, two and three by registering each agent under the one before. No
  // turn runs, so each stays idle and no provider script is needed.
  auto h1 = manager_->Register(root_, "one", {});
  ASSERT_TRUE(h1.has_value());
  auto h2 = manager_->Register(h1->ag, "two", {});
  ASSERT_TRUE(h2.has_value());
  auto h3 = manager_->Register(h2->ag, "three", {});
  ASSERT_TRUE(h3.has_value());
  EXPECT_EQ(h3->depth, 3);
  EXPECT_TRUE(std::regex_match(h1->id, std::regex("agent_1_[0-9a-f]+")));
  EXPECT_TRUE(std::regex_match(h3->id, std::regex("agent_3_[0-9a-f]+")));

  // A depth-3 agent's subagent call is refused and registers nothing.
  auto refused = h3->ag->Reg().Execute(base::Context::Background(), "subagent",
                                       Json{{"description", "deeper"}, {"prompt", "p"}}.dump());
  EXPECT_EQ(refused.text,
            "error: subagent depth limit reached (3); delegate from a shallower agent instead");
  // The root and the three registered agents; the refused call added nothing.
  EXPECT_EQ(manager_->TreeAgents().size(), 4u);

  auto seeded = root_->Reg().Execute(base::Context::Background(), "subagent",
                                     Json{{"description", "d"}, {"prompt", "p"}, {"seed_files", {"a"}}}.dump());
  EXPECT_EQ(seeded.text,
            "error: seed_files/return_files belong to the removed cluster dispatch; local subagents share this "
            "machine's filesystem already");
  // The count is unchanged, so these arguments are refused before an agent is registered.
  EXPECT_EQ(manager_->TreeAgents().size(), 4u);

  // Messages go to direct children only; interrupts reach the whole subtree.
  auto to_grandchild = manager_->SendMessage(*root_, h2->id, "hi");
  ASSERT_FALSE(to_grandchild.has_value());
  EXPECT_EQ(to_grandchild.error().Message(),
            "subagent \"" + h2->id +
                "\" is not your direct child (send_message works on depth-1 children only; use list_agents to "
                "recall them)");
  // Accepted two levels below a direct child and on an idle agent, unlike the message above, which
  // failed for a grandchild.
  EXPECT_TRUE(manager_->Interrupt(*root_, h3->id).has_value());
  auto upward = manager_->Interrupt(*h2->ag, h1->id);
  ASSERT_FALSE(upward.has_value());
  EXPECT_EQ(upward.error().Message(), "agent \"" + h1->id +
                                          "\" is not your descendant; you may only interrupt your direct child or "
                                          "deeper agents under you");

  // Parents are listed before their children, each with its depth and parent id, and the root
  // itself is not an entry.
  EXPECT_EQ(manager_->ListAgents(*root_, "descendants"),
            h1->id + "  depth=1 parent=agent_root status=idle label=\"one\"\n" + h2->id + "  depth=2 parent=" +
                h1->id + " status=idle label=\"two\"\n" + h3->id + "  depth=3 parent=" + h2->id +
                " status=idle label=\"three\"\n(send_message works on these entries; the snapshot is not a "
                "delivery promise — send_message performs the authoritative check)");
  // The deepest agent has no children, and an empty list gives a hint instead of blank text.
  EXPECT_EQ(h3->ag->Reg().Execute(base::Context::Background(), "list_agents", "{}").text,
            "no continuable background subagents; start one with subagent or subagent_fork");
  EXPECT_EQ(root_->Reg().Execute(base::Context::Background(), "list_agents", R"({"scope":"all"})").text,
            "error: scope must be children or descendants");
}

// ---- Goals ----

TEST(GoalStateTest, UpdateRulesAndEventsOutsideTheLock) {
  GoalState goals;
  EXPECT_EQ(goals.Marshal(), "");
  // The objective is trimmed and the requested 80 rounds are capped at 50.
  auto goal = goals.Create("  ship it  ", 80);
  ASSERT_TRUE(goal.has_value());
  EXPECT_EQ(goal->objective, "ship it");
  EXPECT_EQ(goal->round_limit, 50);
  EXPECT_TRUE(std::regex_match(goal->id, std::regex("goal_1_[0-9a-f]+")));
  auto again = goals.Create("other", 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "an active goal already exists (goal_id=" + goal->id +
                                         ", phase=working); use update_goal to edit or complete it first");

  // The event receiver reads the goal from inside its callback: no lock is held there.
  std::vector<std::string> seen;
  // Calling Marshal from the callback would block if Update still held the goal's lock. The single
  // character kept is "{", which proves that a goal was readable at that moment.
  GoalEventFunc on_event = [&](const std::string& text) { seen.push_back(text + "|" + goals.Marshal().substr(0, 1)); };
  // Folds success and error into one string, so each step below is a single comparison.
  auto update = [&](int64_t rev, std::string action, std::string objective = "", int64_t limit = 0,
                    std::string reason = "") {
    auto r = goals.Update(on_event, goal->id, rev, action, objective, limit, reason);
    return r ? *r : "error: " + r.error().Message();
  };
  // The caller must name the current revision. Refused updates do not raise it, so revision 1
  // still works two steps later.
  EXPECT_EQ(update(2, "pause"),
            "error: revision 2 does not match the current revision 1; call get_goal and copy the exact revision");
  EXPECT_EQ(update(1, "edit"), "error: edit requires objective and/or max_goal_rounds");
  EXPECT_TRUE(update(1, "edit", "", 200).starts_with("goal updated; the objective now reads:\n{\n  \"goal_id\""));
  // The cap of 50 applies on creation; an edit to 200 is taken as given.
  EXPECT_EQ(goals.Snapshot()->round_limit, 200);
  EXPECT_EQ(update(2, "pause"), "goal paused; automatic continuation is disarmed until update_goal action resume");
  // The revision is right here, so it is the phase that refuses the call.
  EXPECT_EQ(update(3, "pause"), "error: cannot pause a goal in phase \"paused\"");
  EXPECT_EQ(update(3, "resume"), "goal rearmed; automatic continuation will proceed toward the objective");
  EXPECT_EQ(update(4, "blocked"), "error: blocked_reason is required with action blocked");
  EXPECT_EQ(update(4, "blocked", "", 0, "no key"),
            "error: blocked is rejected before the minimum of 3 completed goal rounds (now 0); the same blocking "
            "condition must persist across rounds — keep working other angles meanwhile");
  EXPECT_EQ(update(4, "finish"), "error: unknown action \"finish\" (use edit|pause|resume|complete|blocked)");
  // The revision is current, which isolates the id check.
  auto wrong_id = goals.Update(on_event, "goal_x", 4, "complete", "", 0, "");
  EXPECT_EQ(wrong_id.error().Message(),
            "goal_id \"goal_x\" does not match the current goal \"" + goal->id + "\"; call get_goal and copy the exact id");
  EXPECT_EQ(update(4, "complete"), "goal marked complete; no further automatic continuation");
  EXPECT_EQ(update(5, "complete"), "error: goal is already complete");
  // Four updates succeeded and four events were seen, so refused updates emit nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"edited (r2)|{", "paused|{", "resumed/armed|{", "complete|{"}));
  EXPECT_EQ(goals.Marshal().find("blocked_reason"), std::string::npos);

  // A completed goal no longer blocks a new one, and a limit of -1 falls back to 10 rounds.
  auto next = goals.Create("next", -1);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->round_limit, 10);
  EXPECT_TRUE(next->id.starts_with("goal_2_"));
  // Clears the armed flag and leaves the phase at working, so the two are separate pieces of
  // state.
  goals.DisarmAfterResume();
  EXPECT_FALSE(goals.Snapshot()->armed);
  EXPECT_EQ(goals.Snapshot()->phase, "working");
}

TEST_F(DelegationTest, GoalCreatedContinuedAndCompleted) {
  // The goal id is predictable: the next value of the shared counter (nothing else takes one here).
  const std::string goal_id = fmt::format("goal_1_{:x}", NextSharedId() + 1);
  // The human turn uses two replies, the first round one, and the second round two. Revision 1 is
  // still valid in the last call because continuation rounds do not raise it.
  root_fake_.Script(Json::array({
      ToolReply({Call("create_goal", {{"objective", "build the thing"}, {"max_goal_rounds", 3}})}),
      TextReply("started"),
      TextReply("round one work"),
      ToolReply({Call("update_goal", {{"goal_id", goal_id}, {"revision", 1}, {"action", "complete"}})}),
      TextReply("finished"),
  }));
  // Returns the text of the last round, not that of the human turn.
  auto out = root_->RunAutoGoal(base::Context::Background(), "please build the thing");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "finished");
  EXPECT_EQ(events_->Items(), (std::vector<std::string>{"goal:created: build the thing", "goal:continuation round 1/3",
                                                       "goal:continuation round 2/3", "goal:complete"}));
  auto requests = ChatRequests(root_fake_);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(LastOfRole(requests[2], "user"),
            "(automatic goal continuation, round 1 of 3 — this is not a new human message)\n"
            "Continue working toward the goal objective: build the thing\n"
            "Call get_goal first to refresh the exact id/revision; keep working autonomously, then complete the goal "
            "with update_goal action complete when achieved, or blocked after the condition persisted across rounds.");
  EXPECT_EQ(LastOfRole(requests[4], "tool"), "goal marked complete; no further automatic continuation");
  auto goal = root_->Goals()->Snapshot();
  EXPECT_EQ(goal->phase, "complete");
  // The round that completes the goal is counted as well.
  EXPECT_EQ(goal->rounds_completed, 2);
}

TEST_F(DelegationTest, GoalBlockedOnlyFromTheThirdRound) {
  // Created directly on the state, so no created event is emitted and the human turn needs one
  // reply.
  ASSERT_TRUE(root_->Goals()->Create("hard thing", 5).has_value());
  const std::string id = root_->Goals()->Snapshot()->id;
  auto blocked = [&](int64_t rev) {
    return ToolReply({Call("update_goal", {{"goal_id", id}, {"revision", rev}, {"action", "blocked"},
                                           {"blocked_reason", "the API key is missing"}})});
  };
  // One reply for the human turn, then two for each round. Round 1 tries to create a goal, and
  // rounds 2 and 3 both try to block with revision 1.
  root_fake_.Script(Json::array({
      TextReply("human turn"),
      ToolReply({Call("create_goal", {{"objective", "another"}})}), TextReply("r1"),
      blocked(1), TextReply("r2"),
      blocked(1), TextReply("r3"),
  }));
  auto out = root_->RunAutoGoal(base::Context::Background(), "go");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "r3");
  auto requests = ChatRequests(root_fake_);
  ASSERT_EQ(requests.size(), 7u);
  // A goal already exists, yet the error is about authority, so that check comes first.
  EXPECT_EQ(LastOfRole(requests[2], "tool"),
            "error: create_goal is rejected for non-human or subagent authority; goals belong to the direct human "
            "conversation");
  // The count includes the round in progress: the second round reports 2 and is refused, and the
  // third passes.
  EXPECT_EQ(LastOfRole(requests[4], "tool"),
            "error: blocked is rejected before the minimum of 3 completed goal rounds (now 2); the same blocking "
            "condition must persist across rounds — keep working other angles meanwhile");
  EXPECT_EQ(LastOfRole(requests[6], "tool"),
            "goal marked blocked; report the concrete blocking condition to the user in your final answer");
  auto goal = root_->Goals()->Snapshot();
  EXPECT_EQ(goal->phase, "blocked");
  EXPECT_EQ(goal->blocked_reason, "the API key is missing");
  // Raised once, by the accepted call; the refused one left it at 1, which is why the script can
  // reuse that number.
  EXPECT_EQ(goal->revision, 2);
  EXPECT_EQ(events_->Items().back(), "goal:blocked: the API key is missing");
}

TEST_F(DelegationTest, GoalStopsAtItsRoundLimit) {
  ASSERT_TRUE(root_->Goals()->Create("endless", 2).has_value());
  // A limit of 2 allows the human turn and two rounds, so three replies are used and the fourth
  // stays unread.
  root_fake_.Script(Json::array({TextReply("a"), TextReply("b"), TextReply("c"), TextReply("never")}));
  auto out = root_->RunAutoGoal(base::Context::Background(), "go");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "c");
  EXPECT_EQ(ChatRequests(root_fake_).size(), 3u);
  EXPECT_EQ(events_->Items(), (std::vector<std::string>{"goal:continuation round 1/2", "goal:continuation round 2/2"}));
  EXPECT_EQ(root_->Reg().Execute(base::Context::Background(), "get_goal", "{}").text, root_->Goals()->Marshal());
}

// ---- Ralph ----

TEST(RalphReportTest, Markers) {
  // The first marker line in the text decides, leading blanks are allowed, and the match needs
  // capitals and a colon. Without COMPLETE or BLOCKER the status is PROGRESS with an empty detail,
  // even if a PROGRESS line has text.
  struct Case {
    std::string text, status, detail;
  } cases[] = {
      {"work\n  COMPLETE:  all done  \nBLOCKER: x", "COMPLETE", "all done"},
      {"BLOCKER: no disk\nCOMPLETE: done", "BLOCKER", "no disk"},
      {"complete: lower case\nPROGRESS: half", "PROGRESS", ""},
      {"COMPLETE without colon", "PROGRESS", ""},
  };
  for (const auto& c : cases) {
    auto [status, detail] = ParseRalphReport(c.text);
    EXPECT_EQ(status, c.status) << c.text;
    EXPECT_EQ(detail, c.detail) << c.text;
  }
}

TEST_F(DelegationTest, RalphEndsOnComplete) {
  root_fake_.Script(Json::array({ToolReply({Call("ralph", {{"objective", " port it "}, {"maxRounds", 3}})}),
                                 TextReply("ralph over")}));
  // Round 1 reports progress and the loop goes on; round 2 reports completion, so the third
  // permitted round never starts.
  child_fake_.Script(Json::array({TextReply("PROGRESS: half"), TextReply("did it\nCOMPLETE: all ported")}));
  ASSERT_TRUE(root_->Run(base::Context::Background(), "ralph please").has_value());

  // The whole last reply is quoted, not just the detail after the marker.
  EXPECT_EQ(LastOfRole(ChatRequests(root_fake_)[1], "tool"),
            "Ralph loop finished: a worker reported completion at round 2/3.\n\nWorker report:\n\ndid it\n"
            "COMPLETE: all ported");
  auto child = ChatRequests(child_fake_);
  ASSERT_EQ(child.size(), 2u);
  // Each round is a fresh agent that sees only its own prompt.
  ASSERT_EQ(child[1]["messages"].size(), 2u);
  // The round number is part of the label, which the factory copies into the system text.
  EXPECT_EQ(child[1]["messages"][0]["content"], "child system ralph-r2");
  std::string prompt = child[1]["messages"][1]["content"];
  EXPECT_TRUE(prompt.starts_with("Ralph round 2 of 3.\nObjective (immutable): port it\n\nYou are a Ralph round worker."))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("Do not ask questions; make reasonable assumptions and keep working."));
  auto events = events_->Items();
  EXPECT_EQ(events, (std::vector<std::string>{"phase:ralph round 1/3", "phase:ralph round 2/3"}));
  // The claim on the loop is given back when it ends, so a later ralph call can start.
  EXPECT_FALSE(root_->RalphActive());
}

TEST_F(DelegationTest, RalphEndsAtTheRoundLimitAndOnlyServesHumanTurns) {
  root_fake_.Script(Json::array({ToolReply({Call("ralph", {{"objective", "x"}, {"maxRounds", 1}})}), TextReply("ok")}));
  child_fake_.Script(Json::array({TextReply("nothing yet")}));
  ASSERT_TRUE(root_->Run(base::Context::Background(), "go").has_value());
  // A report without any marker counts as unfinished, and its text is passed on when the rounds
  // run out.
  EXPECT_EQ(LastOfRole(ChatRequests(root_fake_)[1], "tool"),
            "Ralph loop reached its round limit (1) without COMPLETE or BLOCKER. Last worker report:\n\nnothing yet");

  // Simulates a turn that does not come from the human, such as a goal continuation; the tool then
  // refuses before it starts a worker.
  root_->SetHumanTurn(false);
  EXPECT_EQ(root_->Reg().Execute(base::Context::Background(), "ralph", R"({"objective":"x"})").text,
            "error: ralph is reserved for the direct human conversation (explicitly requested fresh-agent iteration)");
  root_->SetHumanTurn(true);
  // Holds the claim by hand in place of a running loop, so the next call meets the already-running
  // error without needing a child reply.
  ASSERT_TRUE(root_->ClaimRalph());
  EXPECT_EQ(root_->Reg().Execute(base::Context::Background(), "ralph", R"({"objective":"x"})").text,
            "error: a ralph loop is already running in this session");
  root_->ReleaseRalph();
}

}  // namespace
}  // namespace vyx::agent
