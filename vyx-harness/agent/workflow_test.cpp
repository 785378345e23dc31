// The workflow tool, run through the root agent's registry of a real harness whose sub-agents talk
// to the fake provider on loopback.
#include "vyx-harness/agent/workflow.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "base/event.h"
#include "base/mutex.h"
#include "testing/fakes/fake_provider.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/js/interp.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::agent {
namespace {

using base::Json;
using tools::testing::TempDir;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 60s;  // only a guard against hangs

Json Args(const std::string& script, Json extra = Json::object()) {
  Json a{{"script", script}, {"meta", {{"name", "wf"}, {"description", "test workflow"}}}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

// Cancels a call running on a thread and joins the thread, on every way out of a test.
struct CancelAndJoin {
  std::thread& t;
  base::CancelFunc& cancel;
  ~CancelAndJoin() {
    cancel();
    if (t.joinable()) t.join();
  }
};

class WorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Ok()) << fake_.StartError();
    ::setenv("VYX_HOME", home_.path().c_str(), 1);
    Options o;
    o.workspace = ws_.path();
    o.settings = std::make_shared<config::Settings>();
    o.no_plugins = true;
    llm::ClientTuning tuning;
    tuning.retry_step = 1ms;
    o.client = std::make_shared<llm::Client>(llm::Config{"", fake_.BaseUrl(), "k", "m"}, tuning);
    auto built = Build(o);
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    h_ = *built;
    h_->Root()->SetOnEvent([this](const std::string& kind, const std::string& text) {
      if (kind != "phase") return;
      base::MutexLock lock(mu_);
      phases_.push_back(text);
    });
  }

  void TearDown() override {
    if (h_) {
      h_->StopBackground();
      h_->Close();
    }
  }

  std::string Run(const Json& args, const base::Context& ctx = base::Context::Background()) {
    return h_->Root()->Reg().Execute(ctx, "workflow", args.dump()).text;
  }

  std::vector<std::string> Phases() {
    base::MutexLock lock(mu_);
    return phases_;
  }

  size_t ChatRequests() {
    size_t n = 0;
    for (const auto& r : fake_.Requests()) n += r["path"].get<std::string>().ends_with("/chat/completions");
    return n;
  }

  // Polls the fake's request log until it holds n chat requests (guarded).
  bool WaitForRequests(size_t n) {
    auto end = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < end) {
      if (ChatRequests() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<std::shared_ptr<Agent>> Children() {
    auto all = h_->Manager()->TreeAgents();
    return {all.begin() + 1, all.end()};
  }

  // Runs a script that starts 20 hanging sub-agents: exactly 8 get to run (and register) while
  // none finishes; cancelling the call then ends them all.
  void ExpectEightOfTwenty(const std::string& script) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::string result;
    std::thread call([&, ctx = ctx] { result = Run(Args(script), ctx); });
    CancelAndJoin joiner{call, cancel};
    ASSERT_TRUE(WaitForRequests(8)) << ChatRequests();
    // A ninth agent() waits for a place before it is even registered, and no place frees while
    // the eight hang.
    EXPECT_EQ(Children().size(), 8u);
    cancel();
    call.join();
    EXPECT_EQ(ChatRequests(), 8u);
    for (const auto& c : Children()) EXPECT_FALSE(c->IsRunning());
  }

  fakes::FakeProvider fake_;
  TempDir home_;
  TempDir ws_;
  std::shared_ptr<Harness> h_;
  base::Mutex mu_;
  std::vector<std::string> phases_;
};

TEST_F(WorkflowTest, ArgumentAndMetaErrors) {
  struct Case {
    Json args;
    std::string want_prefix;
  };
  Json no_meta{{"script", "return 1"}};
  const Case cases[] = {
      {Args("  \n"), "error: script is required (plain JavaScript body, ends with return <json-value>)"},
      {no_meta, "error: meta is required (name + description)"},
      {Json{{"script", "return 1"}, {"meta", nullptr}}, "error: meta is required (name + description)"},
      {Args("return 1", {{"meta", {{"name", "a b"}, {"description", "d"}}}}),
       "error: meta.name must be short kebab-case (no spaces)"},
      {Args("return 1", {{"meta", {{"name", 5}, {"description", "d"}}}}),
       "error: meta requires non-empty name and description strings"},
      {Args("return 1", {{"meta", {{"name", "n"}, {"description", "  "}}}}),
       "error: meta requires non-empty name and description strings"},
      {Args("return 1", {{"meta", "x"}}), "error: invalid arguments"},
      {Args("return 1", {{"args", Json::array({1})}}), "error: invalid arguments"},
  };
  for (const auto& c : cases) {
    std::string got = Run(c.args);
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.args.dump() << " -> " << got;
  }
  EXPECT_EQ(ChatRequests(), 0u);
}

TEST_F(WorkflowTest, ResultsAndArgs) {
  struct Case {
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {Args("return;"), "null"},
      {Args("return null"), "null"},
      {Args("return {b: 1, a: [true, 'x']}"), R"({"a":[true,"x"],"b":1})"},
      {Args("return 'text'"), R"("text")"},
      {Args("return args"), "{}"},
      {Args("return args", {{"args", nullptr}}), "{}"},
      {Args("return args.list", {{"args", {{"list", Json::array({Json::array({1, 2}), Json::array({3})})}}}}),
       "[[1,2],[3]]"},
      {Args("return () => 1"), "null"},
      {Args("console.log('nobody sees this'); return 1"), "1"},
      // Names that a loop body declares are new in each round, also for the items of parallel().
      {Args("let fs = []; let i = 0; "
            "while (i < 3) { let j = i; fs = fs.concat([() => j, async () => j * 10]); i += 1 } "
            "return await parallel(fs)"),
       "[0,0,1,10,2,20]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.args), c.want) << c.args.dump();
  EXPECT_TRUE(Phases().empty());
}

TEST_F(WorkflowTest, MisusedHooksFailAtTheCall) {
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"agent('  ')", "agent(prompt, opts?) expects a non-empty string prompt"},
      {"agent(5)", "agent(prompt, opts?) expects a non-empty string prompt"},
      {"pipeline(1)", "pipeline(items, ...stages) expects an array as its first argument"},
      {"pipeline([1], x => x, 2)", "pipeline stage 1 is not a function"},
      {"parallel(() => 1)", "parallel(thunks) expects an array of zero-argument functions"},
      {"parallel([() => 1, 2])", "parallel item 1 is not a function"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(Args(c.script)), "error: workflow script failed: js: " + c.want) << c.script;
  }
  // A script may catch the misuse itself.
  EXPECT_EQ(Run(Args("try { agent('') } catch (e) { return 'caught: ' + e }")),
            R"("caught: js: agent(prompt, opts?) expects a non-empty string prompt")");
  EXPECT_EQ(ChatRequests(), 0u);
}

TEST_F(WorkflowTest, RejectedOptionFailsItsFutureAndEveryLaterPipeline) {
  std::string script = R"(
    let msg = "";
    try { await agent("x", {label: "l", effort: "high"}) } catch (e) { msg = e }
    log(msg);
    return await pipeline([1, 2], x => x * 2);
  )";
  EXPECT_EQ(Run(Args(script)),
            "error: workflow script failed: js: agent() opts.effort is rejected (allowed: label, phase, schema, "
            "provider, model, node)");
  EXPECT_EQ(Phases(), std::vector<std::string>{"[wf] js: agent() opts.effort is rejected (allowed: label, phase, "
                                               "schema, provider, model, node)"});
  EXPECT_EQ(ChatRequests(), 0u);
  // Without the misuse the same pipeline succeeds.
  EXPECT_EQ(Run(Args("return await pipeline([1, 2], x => x * 2)")), "[2,4]");
}

TEST_F(WorkflowTest, SixtyFifthAgentHitsTheCap) {
  // Rejected calls count toward the cap without starting anybody.
  std::string script = R"(
    for (let i = 0; i < 64; i++) { try { await agent("x", {bad: 1}) } catch (e) {} }
    try { await agent("x") } catch (e) { return e }
    return "no cap";
  )";
  EXPECT_EQ(Run(Args(script)),
            R"("js: workflow agent cap reached (64 concurrent agents total); refusing to start more")");
  EXPECT_EQ(ChatRequests(), 0u);
}

TEST_F(WorkflowTest, AgentsPipelinesParallelsAndSchemas) {
  fake_.Script(Json::array({
      {{"content", "plain answer"}},
      {{"content", "Here it is:\n```json\n{\"n\": 2}\n```"}},
      {{"content", "no object here"}},
  }));
  std::string script = R"(
    const plain = await agent("first task", "ignored second argument");
    const s = {type: "object", properties: {n: {type: "number"}}, required: ["n"]};
    const a = await agent("second task", {schema: s, label: "A", phase: "P"});
    const b = await agent("third task", {schema: s, label: "B"});
    const p = await pipeline(["a", "b"],
        (v, item, i) => { if (i === 1) { throw "boom" } return v + typeof i },
        (v, item, i) => v + ":" + item + i);
    const q = await parallel([() => 1, () => { throw "x" }, async () => 3]);
    phase("Title");
    log("a", 1, [2, 3]);
    log();
    return {plain: plain, a: a, b: b, p: p, q: q};
  )";
  EXPECT_EQ(Run(Args(script)),
            R"({"a":{"n":2},"b":null,"p":["anumber:a0",null],"plain":"plain answer","q":[1,null,3]})");
  EXPECT_EQ(Phases(), (std::vector<std::string>{
                          "[P] A", "B ✗ 最终消息未含符合 schema 的 JSON 对象（详见上方输出或重试该子任务）",
                          "Title", "[wf] a 1 2,3", "[wf] "}));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto last_user = [](const Json& body) { return body["messages"].back()["content"].get<std::string>(); };
  EXPECT_EQ(last_user(reqs[0]["body"]), "first task");
  EXPECT_EQ(last_user(reqs[1]["body"]),
            "second task\n\n(End your final message with a single JSON object — no prose around it — "
            "satisfying the requested schema.)");
  // Every agent() made a child of the calling agent.
  auto children = Children();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0]->Label(), "workflow-agent");
  EXPECT_EQ(children[1]->Label(), "A");
}

TEST_F(WorkflowTest, AtMostEightSubagentsRunAtOnce) {
  fake_.Script(Json{{"content", "slow"}, {"hang", true}, {"repeat", 20}});
  std::string script = R"(
    let fs = [];
    for (let i = 0; i < 20; i++) { fs = fs.concat([agent("task " + i)]) }
    for (const f of fs) { await f }
    return "done";
  )";
  ExpectEightOfTwenty(script);
}

TEST_F(WorkflowTest, NestedFanOutSharesTheGateOfEight) {
  // Two pipelines side by side have 16 item places between them, but their sub-agents share the
  // call's gate.
  fake_.Script(Json{{"content", "slow"}, {"hang", true}, {"repeat", 20}});
  std::string script = R"(
    const run = () => pipeline([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], (v, item, i) => agent("task " + i));
    return await parallel([run, run]);
  )";
  ExpectEightOfTwenty(script);
}

TEST_F(WorkflowTest, UnawaitedAgentsAreCancelledBeforeTheCallAnswers) {
  fake_.Script(Json{{"content", "slow"}, {"hang", true}, {"repeat", 2}});
  std::string script = R"(
    agent("never awaited", {label: "orphan"});
    return await agent("awaited", {label: "waiter"});
  )";
  std::string result;
  std::thread call([&] { result = Run(Args(script)); });
  struct Joiner {
    std::thread& t;
    Harness& h;
    ~Joiner() {
      if (!t.joinable()) return;
      h.StopBackground();
      t.join();
    }
  } joiner{call, *h_};
  ASSERT_TRUE(WaitForRequests(2));
  // End the awaited one; the script then returns while the orphan still waits for its reply.
  std::shared_ptr<Agent> waiter;
  for (const auto& c : Children()) {
    if (c->Label() == "waiter") waiter = c;
  }
  ASSERT_TRUE(waiter);
  waiter->Interrupt();
  call.join();
  EXPECT_EQ(result, "null");
  for (const auto& c : Children()) EXPECT_FALSE(c->IsRunning()) << c->Label();
  // The orphan's end was reported before the call answered.
  bool orphan_reported = false;
  for (const auto& p : Phases()) orphan_reported |= p.starts_with("orphan ✗ 子代理失败: ");
  EXPECT_TRUE(orphan_reported);
}

TEST_F(WorkflowTest, WorkLeftBehindByTheScriptStartsNothingAndHoldsNothing) {
  // The async function outlives the script: its second agent() comes after the call has answered.
  fake_.Script(Json{{"content", "slow"}, {"hang", true}});
  std::string script = R"(
    const late = async () => { await agent("first", {label: "first"}); agent("second", {label: "second"}) };
    late();
    return "answered";
  )";
  EXPECT_EQ(Run(Args(script)), R"("answered")");
  // Once the session is dropped, whatever the script left behind lets go of the calling agent; by
  // then the second agent() has given up without starting a sub-agent.
  std::weak_ptr<Agent> root = h_->Root();
  h_->StopBackground();
  h_->Close();
  h_.reset();
  auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (!root.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(root.expired());
  EXPECT_LE(ChatRequests(), 1u);
}

// A budget spent inside an item of parallel() or pipeline() fails the call, even when the script
// goes on to return with no step that would see it.
TEST_F(WorkflowTest, BudgetSpentInAnItemFailsTheCall) {
  const char* scripts[] = {
      "const r = await parallel([() => { while (true) {} }, () => 5]); return r",
      "return await pipeline([1, 2], (v) => { if (v == 1) { try { while (true) {} } catch (e) {} } "
      "return v })",
  };
  for (const char* script : scripts) {
    EXPECT_EQ(Run(Args(script)),
              "error: workflow script failed: js: script step budget exceeded (20000000 steps); "
              "likely an infinite loop")
        << script;
  }
}

// When one item of parallel() spends the memory budget, the call is over: its sibling sub-agents,
// whose answers would never come, are cancelled at once and the call answers.
TEST_F(WorkflowTest, SpentBudgetCancelsSiblingSubagentsAtOnce) {
  fake_.Script(Json{{"content", "slow"}, {"hang", true}, {"repeat", 3}});
  std::string script = R"(
    const hoard = () => {
      await agent("gate", {label: "gate"});
      let a = []; let s = "z".repeat(1048576);
      while (true) { a = a.push(s + a.length) }
    };
    return await parallel([() => agent("one", {label: "one"}), () => agent("two", {label: "two"}), hoard]);
  )";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string result;
  base::Event answered;
  std::thread call([&, ctx = ctx] {
    result = Run(Args(script), ctx);
    answered.Set();
  });
  CancelAndJoin joiner{call, cancel};
  // Every sub-agent is waiting for its answer; then the gate opens and the last item hoards.
  ASSERT_TRUE(WaitForRequests(3));
  for (const auto& c : Children()) {
    if (c->Label() == "gate") c->Interrupt();
  }
  ASSERT_TRUE(answered.WaitFor(kHangGuard)) << "the call still waits for its sub-agents";
  EXPECT_EQ(result,
            "error: workflow script failed: js: script memory budget exceeded (its values held "
            "more than 256 MiB at once)");
  for (const auto& c : Children()) EXPECT_FALSE(c->IsRunning()) << c->Label();
  // The provider saw both siblings leave their answers.
  auto left = [&] {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) {
      if (r.value("client_left", false))
        out.push_back(r["body"]["messages"].back()["content"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (left().size() < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(left(), (std::vector<std::string>{"gate", "one", "two"}));
}

TEST(WorkflowValues, ConversionsBothWays) {
  Json j = Json::parse(R"({"a":[1,2.5,"x",true,null],"b":{"c":{}}})");
  EXPECT_EQ(js::JSONStringify(ToJSValue(j)), R"({"a":[1,2.5,"x",true,null],"b":{"c":{}}})");
  EXPECT_EQ(FromJSValue(ToJSValue(j)), Json::parse(R"({"a":[1,2.5,"x",true,null],"b":{"c":{}}})"));
  EXPECT_TRUE(FromJSValue(js::Value()).is_null());
}

}  // namespace
}  // namespace vyx::agent
