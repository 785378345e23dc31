/*
 * Drives a wiki task node against a fake wiki service and checks what ends up in the service, the
 * log and the executor calls. Most tests follow one path: seed the fake with tasks, nodes and
 * messages, arm a fault, build a node around a stub executor, run cycles, then compare the stored
 * records. The fixture owns the fake and the log that the nodes' callbacks write to. Faults stay
 * armed on that shared fake, so loops that reuse it disarm them before seeding the next case. A
 * few tests need no node and call the text, sorting and client functions directly.
 */
#include "vyx-harness/wikinode/node.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "testing/files.h"
#include "testing/fakes/fake_wiki.h"

namespace vyx::wikinode {
namespace {

using nlohmann::json;

// Fills in 待领取 (open) only when data has no status, so json::object() gives a claimable task while
// an explicit status is kept. data must be an object, because value() throws on other types. Some
// tests also use it to build node records, where the extra status does no harm.
json Task(int id, int version, const std::string& title, json data) {
  data["status"] = data.value("status", "待领取");
  return {{"id", id}, {"version", version}, {"title", title}, {"data", data}};
}

// A null id leaves the key out altogether instead of storing null, which is how a test makes a
// message that has no id.
json Message(json id, json task, const std::string& from, const std::string& kind, const std::string& content) {
  json m = {{"data", {{"task", task}, {"from", from}, {"kind", kind}, {"content", content}}}};
  if (!id.is_null()) m["id"] = id;
  return m;
}

// The dataset must exist in state, since a const json cannot be indexed by a missing key. When no
// record has the id the result is null; indexing that temporary gives null again, so a lost record
// shows up as a failed comparison and not as a crash.
json Find(const json& state, const std::string& dataset, int id) {
  for (const auto& r : state[dataset]) {
    if (r["id"] == id) return r;
  }
  return nullptr;
}

// GoogleTest builds a new fixture for each test, so the fake service and the vectors start fresh.
// The log callback and the echo executor capture this, so a node must not be used after its
// fixture is gone.
class NodeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a fake that did not start is
  // reported once with its reason.
  void SetUp() override { ASSERT_TRUE(wiki.Ok()) << wiki.StartError(); }

  // Tests that need a state file, a different interval or a shorter request limit build their own
  // Config. The 60 second interval plays no part when a test calls Cycle directly.
  std::unique_ptr<Node> MakeNode(std::shared_ptr<Executor> exec, std::vector<std::string> caps = {}) {
    Config cfg{wiki.Url(), "tok", "node-a", std::move(caps), std::chrono::seconds(60), "", 0, ""};
    auto node = Node::New(std::move(exec), [this](const std::string& m) { logs.push_back(m); }, cfg);
    EXPECT_TRUE(node.has_value());
    return std::move(*node);
  }

  // Returns the arguments of every call to one tool in the order the service received them, so
  // tests can index the claim and the final write by position.
  std::vector<json> Calls(const std::string& tool) {
    std::vector<json> out;
    for (const auto& r : wiki.Requests()) {
      if (r["body"]["params"]["name"] == tool) out.push_back(r["body"]["params"]["arguments"]);
    }
    return out;
  }

  fakes::FakeWiki wiki;
  std::vector<std::string> logs;
  std::vector<std::string> ran;
  // Handles tasks only, with no question handler. It records what it was given in ran as
  // "title|detail", which shows both which task ran and that its detail arrived unchanged.
  std::shared_ptr<Executor> echo = std::make_shared<ExecutorFunc>(
      [this](const base::Context&, const std::string& title, const std::string& detail) -> base::Result<std::string> {
        ran.push_back(title + "|" + detail);
        return "done: " + title;
      });
};

// The three rows each drop a different setting and expect the same message, which names all three.
// The executor and log are null here, so the settings must be rejected without using either.
TEST(WikiNodeNew, RequiresUrlTokenAndName) {
  for (auto [url, token, name] : {std::array<const char*, 3>{"", "t", "n"}, {"u", "", "n"}, {"u", "t", ""}}) {
    Config cfg;
    cfg.url = url;
    cfg.token = token;
    cfg.name = name;
    auto node = Node::New(nullptr, nullptr, cfg);
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().Message(), "wikinode 需要 url / token / name 三个配置");
  }
}

// Tags and caps are compared trimmed and without regard to case, and a tag that is not a string is
// ignored. Overlaps are 2 for task 2 (web, ios), 1 for task 4 (" IOS ") and task 5 ("Web"), and 0
// for tasks 1 and 3. Sorting by overlap downwards, then id upwards, gives 2, 4, 5, 1, 3.
TEST(WikiNodeCaps, OverlapThenIdOrder) {
  std::vector<Record> tasks = {Task(5, 1, "a", {{"tags", {"Web", "Docs"}}}), Task(1, 1, "b", {{"tags", {"Other"}}}),
                               Task(3, 1, "c", json::object()), Task(4, 1, "d", {{"tags", {" IOS ", 7}}}),
                               Task(2, 1, "e", {{"tags", {"web", "ios"}}})};
  std::vector<std::string> caps = {"web", " ios"};
  EXPECT_EQ(CapOverlap(tasks[0], caps), 1);
  SortTasksByCaps(tasks, caps);
  std::vector<int> order;
  for (const auto& t : tasks) order.push_back(t["id"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{2, 4, 5, 1, 3}));
}

// The limit is 300 characters before the ellipsis: 301 become 300 plus "…", while exactly 300 stay
// as they are. Surrounding blanks and everything after the first line break are dropped.
TEST(WikiNodeText, FirstLine) {
  std::string long_line(301, 'x');
  EXPECT_EQ(FirstLine("  one\ntwo  "), "one");
  EXPECT_EQ(FirstLine(long_line + "\nmore"), std::string(300, 'x') + "…");
  EXPECT_EQ(FirstLine(std::string(300, 'y')), std::string(300, 'y'));
}

TEST_F(NodeTest, ClaimLostToAnotherNodeMovesToTheNextCandidate) {
  wiki.SetState({{"tasks", {Task(1, 3, "网页", {{"tags", {"Web"}}, {"detail", "改首页"}}),
                            Task(2, 1, "文档", {{"detail", "  "}})}}});
  // Listings now show task 1 at version 2 while the store holds 3. The claim sends
  // expected_version 2 and is refused, although the tag match made task 1 the first choice.
  wiki.Stale(1, 2);  // another node claimed task 1 after this listing
  auto node = MakeNode(echo, {"web"});
  ASSERT_TRUE(node->Cycle(base::Context::Background()));
  // The blank detail reaches the executor as it was stored; leaving it out of the instruction is
  // the executor's business.
  EXPECT_EQ(ran, (std::vector<std::string>{"文档|  "}));
  json state = wiki.State();
  EXPECT_EQ(Find(state, "tasks", 1)["data"]["status"], "待领取");
  json done = Find(state, "tasks", 2);
  EXPECT_EQ(done["data"]["status"], "待确认");
  EXPECT_EQ(done["data"]["claimed_by"], "node-a");
  EXPECT_EQ(done["data"]["result"], "done: 文档");
  EXPECT_EQ(done["data"]["done_on"], Today());
  // Seeded at 1, raised to 2 by the claim and to 3 by the final write.
  EXPECT_EQ(done["version"], 3);
  auto updates = Calls("record_update");
  // Registering the node adds no update here because no node record was seeded, so it is created
  // instead.
  ASSERT_EQ(updates.size(), 3u);  // the lost claim, the claim, the final write
  EXPECT_EQ(updates[0]["expected_version"], 2);
  // The final write expects the version the claim produced, not the one that was listed, so a
  // change made by someone else during the run would be noticed.
  EXPECT_EQ(updates[2]["expected_version"], 2);
  ASSERT_EQ(state["task-messages"].size(), 1u);
  EXPECT_EQ(state["task-messages"][0]["data"],
            json({{"task", {2}}, {"from", "node-a"}, {"kind", "结果"}, {"content", "done: 文档"}}));
  ASSERT_EQ(state["nodes"].size(), 1u);
  EXPECT_EQ(state["nodes"][0]["data"],
            json({{"name", "node-a"}, {"status", "在线"}, {"last_seen", Today()}, {"caps", {"web"}}}));
  EXPECT_EQ(logs, (std::vector<std::string>{"领取任务 #2《文档》", "任务 #2《文档》已完成，等确认"}));
}

// A listed version of 0 means there is nothing to compare with, so the claim must leave
// expected_version out. Sending 0 would ask for a check.
TEST_F(NodeTest, VersionZeroIsClaimedWithoutExpectedVersion) {
  json node_record = {{"id", 50}, {"version", 4}, {"data", {{"name", "node-a"}}}};
  wiki.SetState({{"tasks", {Task(7, 0, "t", json::object())}}, {"nodes", json::array({node_record})}});
  auto node = MakeNode(echo);
  ASSERT_TRUE(node->Cycle(base::Context::Background()));
  auto updates = Calls("record_update");
  // Also three updates, but a different three from the lost claim test: the existing node record
  // is refreshed first, then come the claim and the final write.
  ASSERT_EQ(updates.size(), 3u);
  // Refreshing an existing node record sends only the changed fields. The name is not repeated,
  // and this node was built without caps, so none are written.
  EXPECT_EQ(updates[0], json({{"record", 50}, {"expected_version", 4}, {"data", {{"status", "在线"}, {"last_seen", Today()}}}}));
  EXPECT_FALSE(updates[1].contains("expected_version"));
  // The claim raised the task from 0 to 1, so from here on there is a version to check.
  EXPECT_EQ(updates[2]["expected_version"], 1);
  EXPECT_EQ(Find(wiki.State(), "tasks", 7)["data"]["status"], "待确认");
}

// The task record keeps the whole result, while its thread gets only the shortened first line: 320
// characters become 300 plus "…". A failure is worded differently in the two places.
TEST_F(NodeTest, ResultAndFailureWrites) {
  std::string first(320, 'r');
  auto exec = std::make_shared<ExecutorFunc>(
      [&](const base::Context&, const std::string& title, const std::string&) -> base::Result<std::string> {
        if (title == "bad") return base::Errf("boom");
        return first + "\nsecond";
      });
  wiki.SetState({{"tasks", {Task(1, 1, "good", json::object()), Task(2, 1, "bad", json::object())}}});
  auto node = MakeNode(exec);
  // Two cycles give each of the two tasks its turn.
  ASSERT_TRUE(node->Cycle(base::Context::Background()));
  ASSERT_TRUE(node->Cycle(base::Context::Background()));
  json state = wiki.State();
  EXPECT_EQ(Find(state, "tasks", 1)["data"]["result"], first + "\nsecond");
  EXPECT_EQ(Find(state, "tasks", 2)["data"]["status"], "失败");
  EXPECT_EQ(Find(state, "tasks", 2)["data"]["result"], "执行失败：boom");
  ASSERT_EQ(state["task-messages"].size(), 2u);
  EXPECT_EQ(state["task-messages"][0]["data"]["content"], std::string(300, 'r') + "…");
  EXPECT_EQ(state["task-messages"][1]["data"]["content"], "任务执行失败：boom");
}

// A message is answered when its task is claimed by this node and awaiting confirmation, and it is
// either a question (提问) or a plain message that mentions @node-a. Messages without an id, from
// the node itself, on another node's task or on a failed task are passed over.
TEST_F(NodeTest, WhichMessagesAreAnswered) {
  std::vector<std::string> asked;
  auto exec = std::make_shared<ExecutorFunc>(
      [](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> { return "x"; },
      [&](const base::Context&, const std::string& title, const std::string& content,
          const std::string& from) -> base::Result<std::string> {
        asked.push_back(title + "|" + from + "|" + content);
        // A failed answer is still posted as a reply, so the asker learns of it and the question
        // counts as answered in the next cycle.
        if (from == "dave") return base::Errf("model down");
        return "see @node-a notes";  // names the node: must not make it answer itself
      });
  json mine = {{"status", "待确认"}, {"claimed_by", "node-a"}};
  json theirs = {{"status", "进行中"}, {"claimed_by", "node-b"}};
  wiki.SetState({{"tasks", {Task(1, 2, "修文档", mine), Task(2, 2, "修文档", theirs),
                            Task(3, 2, "旧的", {{"status", "失败"}, {"claimed_by", "node-a"}})}},
                 {"task-messages",
                  {Message(nullptr, {1}, "zed", "提问", "no id"), Message(11, {1}, "alice", "提问", "怎么样？"),
                   Message(12, {1}, "bob", "消息", "just fyi"), Message(13, {1}, "carol", "消息", "hi @node-a"),
                   Message(14, {1}, "node-a", "消息", "@alice earlier @node-a"),
                   Message(15, {2}, "erin", "提问", "other task"), Message(16, {3}, "fay", "提问", "failed task"),
                   Message(17, {1}, "dave", "提问", "why")}}});
  auto node = MakeNode(exec);
  ASSERT_TRUE(node->Cycle(base::Context::Background()));
  EXPECT_EQ(asked, (std::vector<std::string>{"修文档|alice|怎么样？", "修文档|carol|hi @node-a", "修文档|dave|why"}));
  std::vector<std::string> replies;
  json state = wiki.State();
  for (const auto& m : state["task-messages"]) {
    // Seeded messages have ids 11 to 17 or none; larger ids belong to messages the service stored
    // during the cycle. The contains check comes first because a const json must not be indexed by
    // a missing key.
    if (m.contains("id") && m["id"] > 1000) {
      EXPECT_EQ(m["data"]["task"], json({1}));
      EXPECT_EQ(m["data"]["kind"], "消息");
      replies.push_back(m["data"]["content"]);
    }
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"@alice see @node-a notes", "@carol see @node-a notes",
                                               "@dave （回答失败：model down）"}));
  EXPECT_EQ(logs[0], "回复了任务 #1《修文档》上来自 alice 的消息");

  asked.clear();
  ASSERT_TRUE(node->Cycle(base::Context::Background()));
  EXPECT_TRUE(asked.empty());  // answered once, its own replies passed over

  // Without a state file, the node's replies tell what it answered.
  auto restarted = MakeNode(exec);
  ASSERT_TRUE(restarted->Cycle(base::Context::Background()));
  EXPECT_TRUE(asked.empty());
}

TEST_F(NodeTest, EveryCallFailingLogsThreeLinesAndTheLoopEndsOffline) {
  // A count of -1 keeps every call failing until it is cleared with 0. The second line of the body
  // is there to show that only the first one reaches the log.
  wiki.Fail(503, "down\nsecond line", -1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // An interval of 0 seconds falls back to the default, seen as 15s in the start and retry lines
  // below.
  Config cfg{wiki.Url(), "tok", "node-a", {"web", "ios"}, std::chrono::seconds(0), "", 0, ""};
  auto node = Node::New(echo,
                        [&, c = cancel](const std::string& m) {
                          logs.push_back(m);
                          // Cancelling from the log callback ends the loop at the first failed
                          // round, so the test does not sit through the 15 second wait.
                          if (base::HasPrefix(m, "这一轮失败")) c();
                        },
                        cfg);
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE((*node)->Run(ctx));
  // The exact list also shows that the failed attempt to go offline adds no line of its own, and
  // that Run still ends successfully.
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "任务节点已启动：node-a → " + wiki.Url() + "（能力 [web ios]，间隔 15s）",
                      "节点登记失败（不影响领任务）: vyx-wiki 503: down",
                      "回消息失败: vyx-wiki 503: down",
                      "这一轮失败，15s 后重试: vyx-wiki 503: down",
                      "节点已下线",
                  }));
}

// An interrupted run is not a failed task: the claim is undone, and no failure is written to the
// thread. Both this write and the offline mark happen after the context has been cancelled, so
// they must not depend on it.
TEST_F(NodeTest, InterruptedRunPutsTheTaskBackAndTheNodeOffline) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto exec = std::make_shared<ExecutorFunc>(
      [c = cancel](const base::Context& run_ctx, const std::string&, const std::string&) -> base::Result<std::string> {
        c();  // the operator's interrupt, mid-run
        return base::Err(*run_ctx.Err());
      });
  wiki.SetState({{"tasks", {Task(1, 1, "t", json::object())}}});
  auto node = MakeNode(exec);
  ASSERT_TRUE(node->Run(ctx));
  json state = wiki.State();
  EXPECT_EQ(Find(state, "tasks", 1)["data"]["status"], "待领取");
  EXPECT_EQ(Find(state, "tasks", 1)["data"]["claimed_by"], "");
  EXPECT_EQ(state["nodes"][0]["data"]["status"], "离线");
  EXPECT_TRUE(state["task-messages"].empty());
  EXPECT_EQ(logs.back(), "节点已下线");
}

TEST_F(NodeTest, AWriteBackTheServiceRefusedIsKeptUntilItIsTaken) {
  testutil::TempDir dir("wikinode");
  // Both cases use this file and the same task id, so the second also relies on the first having
  // left no kept result behind.
  const std::string state_file = dir.path() + "/state.json";
  int runs = 0;
  struct Case {
    std::string title;
    bool fails;
    std::string status;
  };
  // Success and failure are both outcomes worth keeping, so each must survive the outage and the
  // restart.
  for (const Case& c : {Case{"good", false, "待确认"}, Case{"bad", true, "失败"}}) {
    SCOPED_TRACE(c.title);
    auto exec = std::make_shared<ExecutorFunc>(
        [&](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
          ++runs;
          wiki.Fail(503, "busy", -1);  // the service goes away while the task runs
          if (c.fails) return base::Errf("boom");
          return std::string("the result");
        });
    // A count of 0 disarms the fault, so the claim gets through and only calls made after the run
    // fail.
    wiki.Fail(503, "", 0);
    wiki.SetState({{"tasks", {Task(1, 1, c.title, json::object())}}, {"nodes", {Task(9, 1, "", {{"name", "node-a"}})}}});
    Config cfg{wiki.Url(), "tok", "node-a", {}, std::chrono::seconds(60), "", 0, state_file};
    // Each call builds a node from the same settings and state file, which stands for a restart of
    // the process.
    auto make = [&] { return std::move(*Node::New(exec, [this](const std::string& m) { logs.push_back(m); }, cfg)); };
    runs = 0;
    auto node = make();
    EXPECT_FALSE(node->Cycle(base::Context::Background()));
    // The claim was stored before the outage, so the service shows the task in progress while its
    // result exists only on the node's side.
    EXPECT_EQ(Find(wiki.State(), "tasks", 1)["data"]["status"], "进行中");
    // Still down a cycle later; then a restart, and the service is back.
    (void)node->Cycle(base::Context::Background());
    wiki.Fail(503, "", 0);
    node.reset();  // the first process has ended
    auto restarted = make();
    ASSERT_TRUE(restarted->Cycle(base::Context::Background()));
    json state = wiki.State();
    EXPECT_EQ(Find(state, "tasks", 1)["data"]["status"], c.status);
    EXPECT_EQ(Find(state, "tasks", 1)["data"]["result"], c.fails ? "执行失败：boom" : "the result");
    ASSERT_EQ(state["task-messages"].size(), 1u);
    EXPECT_EQ(state["task-messages"][0]["data"]["content"], c.fails ? "任务执行失败：boom" : "the result");
    // The restarted node delivered the kept outcome and did not run the task again.
    EXPECT_EQ(runs, 1);
    // Written once: nothing is kept any more.
    ASSERT_TRUE(restarted->Cycle(base::Context::Background()));
    EXPECT_EQ(wiki.State()["task-messages"].size(), 1u);
  }
}

TEST_F(NodeTest, AKeptWriteBackIsDroppedWhenTheTaskWasSettledElsewhere) {
  testutil::TempDir dir("wikinode");
  auto exec = std::make_shared<ExecutorFunc>(
      [&](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
        // Armed from inside the run, when the claim has already gone through, so the single
        // refused update is the final write.
        wiki.Fail(503, "busy", 1, "record_update");
        return std::string("late result");
      });
  wiki.SetState({{"tasks", {Task(1, 1, "t", json::object())}}, {"nodes", {Task(9, 1, "", {{"name", "node-a"}})}}});
  Config cfg{wiki.Url(), "tok", "node-a", {}, std::chrono::seconds(60), "", 0, dir.path() + "/state.json"};
  auto node = std::move(*Node::New(exec, [this](const std::string& m) { logs.push_back(m); }, cfg));
  EXPECT_FALSE(node->Cycle(base::Context::Background()));
  // A person gives the task to someone else meanwhile.
  json state = wiki.State();
  // Only the data changes; the version stays at what the claim left. A version check would
  // therefore let the late result through, so the node has to look at the status and claimed_by
  // before writing.
  for (auto& t : state["tasks"]) t["data"] = {{"status", "进行中"}, {"claimed_by", "node-b"}};
  wiki.SetState(state);
  ASSERT_TRUE(node->Cycle(base::Context::Background()));
  EXPECT_EQ(Find(wiki.State(), "tasks", 1)["data"]["claimed_by"], "node-b");
  EXPECT_TRUE(wiki.State()["task-messages"].empty());
  EXPECT_EQ(logs.back(), "任务 #1 已不在本节点进行中，放弃保存的结果");
}

TEST_F(NodeTest, AReplyCountsOnlyOncePosted) {
  int asked = 0;
  auto exec = std::make_shared<ExecutorFunc>(
      [](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> { return "x"; },
      [&](const base::Context&, const std::string&, const std::string&, const std::string&) -> base::Result<std::string> {
        ++asked;
        return std::string("答案");
      });
  wiki.SetState({{"tasks", {Task(1, 2, "修文档", {{"status", "待确认"}, {"claimed_by", "node-a"}})}},
                 {"nodes", {Task(9, 1, "", {{"name", "node-a"}})}},
                 {"task-messages", {Message(11, {1}, "alice", "提问", "怎么样？")}}});
  // Only one create is refused. The node record is seeded so that registration is an update;
  // otherwise creating it would use up this fault before the reply was posted.
  wiki.Fail(503, "busy", 1, "record_create");
  auto node = MakeNode(exec);
  // A reply that could not be posted does not fail the cycle, unlike a refused final write.
  ASSERT_TRUE(node->Cycle(base::Context::Background()));
  EXPECT_EQ(wiki.State()["task-messages"].size(), 1u);
  EXPECT_EQ(logs.back(), "回复任务 #1《修文档》上来自 alice 的消息失败，下一轮重试: vyx-wiki 503: busy");
  ASSERT_TRUE(node->Cycle(base::Context::Background()));
  json state = wiki.State();
  ASSERT_EQ(state["task-messages"].size(), 2u);
  EXPECT_EQ(state["task-messages"][1]["data"]["content"], "@alice 答案");
  EXPECT_EQ(logs.back(), "回复了任务 #1《修文档》上来自 alice 的消息");
  EXPECT_EQ(asked, 1);  // the reply made once is the one posted later
  // A third cycle shows that the reply, once posted, is not sent again.
  ASSERT_TRUE(node->Cycle(base::Context::Background()));
  EXPECT_EQ(wiki.State()["task-messages"].size(), 2u);
}

// The service applies a call and loses its answer (a 502, a reset, an answer after the node's
// limit), a process ends with a task claimed, finished tasks pile up, the state file is damaged:
// no task is left claimed and not run, nothing is run or answered twice.
TEST_F(NodeTest, NoTaskLeftClaimedAndNothingDoneTwice) {
  testutil::TempDir dir("wikinode");
  const json awaiting = {{"status", "待确认"}, {"claimed_by", "node-a"}};
  const json one_open = json::array({Task(1, 1, "t", json::object())});
  const json asked_on_1 = json::array({Message(11, {1}, "alice", "提问", "怎么样？")});
  // Holds 120 tasks: 1 to 60 are finished, odd ones failed and even ones confirmed, and 101 to 160
  // await confirmation. The question is asked on task 160, the last one, and each group is larger
  // than the 50 records a listing asks for, so stopping at the first page would miss it.
  json piled_up = json::array();
  for (int i = 1; i <= 60; ++i) {
    piled_up.push_back(Task(i, 3, fmt::format("old {}", i), {{"status", i % 2 ? "失败" : "已确认"}, {"claimed_by", "node-a"}}));
  }
  for (int i = 101; i <= 160; ++i) piled_up.push_back(Task(i, 3, fmt::format("t{}", i), awaiting));
  // Task 2's final write is refused, so the state file holds it when it is damaged.
  const json answered_and_refused = json::array({Task(1, 3, "t", awaiting), Task(2, 1, "refused", json::object())});
  // With only the record id to match, the first update hit is the claim. The node's own record has
  // id 9 and is not touched by this.
  auto claim_lost = [](const char* how) { return json{{"tool", "record_update"}, {"args", {{"record", 1}}}, {"how", how}}; };
  // The claim takes the task from version 1 to 2; the final write expects 2.
  auto final_write_lost = [](const char* how) {
    return json{{"tool", "record_update"}, {"args", {{"record", 1}, {"expected_version", 2}}}, {"how", how}};
  };
  // The reply rows have no open task, so the first message created in them is the reply itself.
  auto reply_lost = [](const char* how) {
    return json{{"tool", "record_create"}, {"args", {{"dataset", "task-messages"}}}, {"how", how}};
  };
  using Damage = std::function<std::string(const std::string& good)>;
  struct Row {
    std::string name;
    json tasks, messages;
    // Null when the row loses no answer.
    json lose;                  // the call whose answer is lost
    bool stop_meanwhile;        // the operator stops the node while that answer is awaited
    int cycles;
    Damage damage;              // written over the state file, then a restart
    int task;                   // afterwards: this task's status
    std::string status;
    int runs, replies;
  };
  // A lost claim answer must be settled within the same cycle, so those rows run one. A lost final
  // write or reply gets a second cycle, in which a careless retry would show up as a second run,
  // result or reply. In the damaged file rows the refused outcome of task 2 must still arrive with
  // one run in total, even though the file that held it can no longer be read.
  const std::vector<Row> rows = {
      {"claim 502", one_open, {}, claim_lost("502"), false, 1, nullptr, 1, "待确认", 1, 0},
      {"claim reset", one_open, {}, claim_lost("reset"), false, 1, nullptr, 1, "待确认", 1, 0},
      {"claim late", one_open, {}, claim_lost("late"), false, 1, nullptr, 1, "待确认", 1, 0},
      {"claim lost at a stop", one_open, {}, claim_lost("late"), true, 1, nullptr, 1, "待领取", 0, 0},
      {"final write 502", one_open, {}, final_write_lost("502"), false, 2, nullptr, 1, "待确认", 1, 0},
      {"final write reset", one_open, {}, final_write_lost("reset"), false, 2, nullptr, 1, "待确认", 1, 0},
      {"claimed before a restart", {Task(1, 2, "t", {{"status", "进行中"}, {"claimed_by", "node-a"}})}, {}, nullptr,
       false, 1, nullptr, 1, "待确认", 1, 0},
      {"reply 502", {Task(1, 3, "t", awaiting)}, asked_on_1, reply_lost("502"), false, 2, nullptr, 1, "待确认", 0, 1},
      {"reply reset", {Task(1, 3, "t", awaiting)}, asked_on_1, reply_lost("reset"), false, 2, nullptr, 1, "待确认", 0, 1},
      {"reply late", {Task(1, 3, "t", awaiting)}, asked_on_1, reply_lost("late"), false, 2, nullptr, 1, "待确认", 0, 1},
      {"60 finished tasks and 60 awaiting", piled_up, {Message(11, {160}, "alice", "提问", "还有吗？")}, nullptr, false, 1,
       nullptr, 160, "待确认", 0, 1},
      {"state file truncated", answered_and_refused, asked_on_1, nullptr, false, 1,
       [](const std::string& good) { return good.substr(0, good.size() / 2); }, 2, "待确认", 1, 1},
      {"state file empty", answered_and_refused, asked_on_1, nullptr, false, 1, [](const std::string&) { return ""; }, 2,
       "待确认", 1, 1},
      {"state file a bare list", answered_and_refused, asked_on_1, nullptr, false, 1,
       [](const std::string&) { return "[11]"; }, 2, "待确认", 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears whatever the previous row left armed, before the store is seeded again.
    wiki.Fail(503, "", 0);
    wiki.Lose("", json::object(), "502", 0);
    // A {} in the messages column is a null json, so it is turned into an empty list here.
    wiki.SetState({{"tasks", row.tasks},
                   {"task-messages", row.messages.is_null() ? json::array() : row.messages},
                   {"nodes", {Task(9, 1, "", {{"name", "node-a"}})}}});
    int runs = 0, asked = 0;
    auto exec = std::make_shared<ExecutorFunc>(
        [&](const base::Context&, const std::string& title, const std::string&) -> base::Result<std::string> {
          ++runs;
          if (title == "refused") wiki.Fail(503, "busy", 1, "record_update");
          return "done: " + title;
        },
        [&](const base::Context&, const std::string&, const std::string&, const std::string&) -> base::Result<std::string> {
          ++asked;
          return std::string("答案");
        });
    // One file per row, so nothing kept by one row is seen by the next.
    const std::string state_file = fmt::format("{}/{}.json", dir.path(), row.name);
    Config cfg{wiki.Url(), "tok", "node-a", {}, std::chrono::seconds(60), "", 0, state_file};
    // An answer held past the limit: a short limit keeps the row short.
    if (!row.lose.is_null() && row.lose["how"] == "late" && !row.stop_meanwhile) cfg.request_limit = std::chrono::seconds(5);
    auto make = [&] { return std::move(*Node::New(exec, [this](const std::string& m) { logs.push_back(m); }, cfg)); };
    auto node = make();
    if (!row.lose.is_null()) wiki.Lose(row.lose["tool"], row.lose["args"], row.lose["how"]);
    if (row.stop_meanwhile) {
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      std::thread cycle([&, c = ctx] { (void)node->Cycle(c); });
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // Waits until the service has applied the claim, so the cancel falls between the claim and
      // its withheld answer. The deadline keeps the test from hanging if the claim never arrives.
      while (Find(wiki.State(), "tasks", 1)["data"]["status"] != "进行中" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      cancel();
      // The join must come before the checks below, because the cycle's thread writes runs and
      // asked.
      cycle.join();
    }
    for (int i = 0; i < row.cycles && !row.stop_meanwhile; ++i) (void)node->Cycle(base::Context::Background());
    if (row.damage) {
      auto good = base::ReadFile(state_file);
      // Fails early if the first node saved no state, since there would be nothing to damage.
      ASSERT_TRUE(good) << good.error().Message();
      ASSERT_TRUE(base::WriteFileAtomic(state_file, row.damage(*good), 0600));
      node.reset();
      node = make();
      (void)node->Cycle(base::Context::Background());
    }
    json state = wiki.State();
    EXPECT_EQ(Find(state, "tasks", row.task)["data"]["status"], row.status);
    EXPECT_EQ(runs, row.runs);
    int replies = 0, results = 0;
    for (const auto& m : state["task-messages"]) {
      replies += m["data"]["from"] == "node-a" && m["data"]["kind"] == "消息";
      results += m["data"]["from"] == "node-a" && m["data"]["kind"] == "结果";
    }
    EXPECT_EQ(replies, row.replies);
    EXPECT_EQ(results, row.runs) << "each run's outcome is told once in its thread";
    // The model is asked once per reply, even when the answer to posting that reply was lost.
    EXPECT_EQ(asked, row.replies);
  }
}

// The extra slashes on the address must not reach the request path, which stays /mcp.
TEST_F(NodeTest, WireFormatAndAnswerCap) {
  Client client(wiki.Url() + "//", "tok");
  json node_record = {{"id", 9}, {"version", 2}, {"data", {{"name", "n"}}}};
  wiki.SetState({{"nodes", json::array({node_record})}});
  auto found = client.FindRecord(base::Context::Background(), "nodes", "name", "n");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->version, 2);
  auto reqs = wiki.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/mcp");
  EXPECT_EQ(reqs[0]["authorization"], "Bearer tok");
  EXPECT_EQ(reqs[0]["content_type"], "application/json");
  // Compared as raw text, which works because nlohmann::json writes object keys in sorted order.
  // The id is 1 because this is the client's first request.
  EXPECT_EQ(reqs[0]["raw_body"],
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"dataset":"nodes",)"
            R"("filters":[{"key":"name","op":"is","value":"n"}],"limit":50},"name":"record_list"}})");

  for (std::string send : {"whole", "chunked"}) {
    SCOPED_TRACE(send);
    // An answer of exactly the limit is still accepted, whether it comes whole or in chunks.
    wiki.Pad(kMaxAnswerBytes, send);
    auto exact = client.RecordList(base::Context::Background(), "nodes", {});
    ASSERT_TRUE(exact) << exact.error().Message();
    EXPECT_EQ(exact->size(), 1u);
  }
  // One byte more is too long however it comes: cut at the limit, or refused at a Content-Length
  // that announces it, without waiting for its body ("head" never sends one).
  for (std::string send : {"whole", "chunked", "head"}) {
    SCOPED_TRACE(send);
    wiki.Pad(kMaxAnswerBytes + 1, send);
    // Calls the tool directly to see the error itself, which RecordList would hide by falling back
    // to single records.
    auto over = client.CallTool(base::Context::Background(), "record_list", {{"dataset", "nodes"}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message(), "应答不是 JSON: 超过 16 MB");
    // A listing whose answer is too long is asked for again record by record.
    wiki.Pad(kMaxAnswerBytes + 1, send);
    auto again = client.RecordList(base::Context::Background(), "nodes", {});
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->size(), 1u);
  }

  // The last argument is the expected version, and 0 asks for no check, so the error is about the
  // missing record. The call after it expects 7 where 2 is stored. In both cases the service's own
  // message is passed on as the error.
  auto missing = client.RecordUpdate(base::Context::Background(), 12345, {{"a", 1}}, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "record not found");
  auto conflict = client.RecordUpdate(base::Context::Background(), 9, {{"a", 1}}, 7);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Message(), "version conflict: expected 7, now 2");
}

TEST_F(NodeTest, ARecordThatCannotBeReadIsPassedOverInEveryPage) {
  // The third of 60 records nested past the limit: the listing reads the other 59 over two pages,
  // and tells the one passed over once, however often it is listed.
  json deep = "x";
  for (int i = 0; i < 1001; ++i) deep = json::array({deep});
  json tasks = json::array();
  for (int i = 1; i <= 60; ++i) tasks.push_back(Task(i, 1, "t", json::object()));
  tasks[2]["data"]["deep"] = deep;
  wiki.SetState({{"tasks", tasks}});
  Client client(wiki.Url(), "tok");
  client.SetLog([this](const std::string& m) { logs.push_back(m); });
  // Both rounds use the same client, which has to remember the record it already reported: two
  // listings of 59 tasks, but one log line.
  for (int round = 0; round < 2; ++round) {
    auto all = client.RecordListAll(base::Context::Background(), "tasks", {});
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_EQ(all->size(), 59u);
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("跳过无法读取的 tasks 记录 #3: ")) << logs[0];
}

// Unparsable text is quoted in the error by its first line only, so "more" is left out. The
// parser's own wording in the middle is not pinned, hence the prefix and suffix checks. Valid JSON
// without a record gets a different message.
TEST(WikiNodeRecordOf, Errors) {
  EXPECT_EQ(RecordOf(R"({"record":{"id":1}})")->at("id"), 1);
  auto bad = RecordOf("oops\nmore");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "应答解析失败: ")) << bad.error().Message();
  EXPECT_TRUE(base::HasSuffix(bad.error().Message(), "（oops）")) << bad.error().Message();
  EXPECT_EQ(RecordOf(R"({"x":1})").error().Message(), R"(应答里没有记录: {"x":1})");
}

}  // namespace
}  // namespace vyx::wikinode
