// The application object against real parts: a temporary settings home and workspace, the real
// harness and tools, and the project's fake model provider on loopback.
#include "vyx-harness/app/app.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/fakes/fake_provider.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/store/store.h"
#include "vyx-harness/app/testing_util.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::app {
namespace {

using tools::testing::TempDir;
using tools::testing::WriteText;
using tools::testing::ReadText;
using testing::Redirect;

// gtest builds a new fixture for each test, so no test sees another's settings, sessions or
// scripted replies. An App made in a test body is a local there and is gone before the temporary
// folders and the fake provider it uses.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VYX_HOME", home_.path().c_str(), 1);
    // Values from the developer's shell would change the results: with OPENAI_BASE_URL or
    // OPENAI_API_KEY set, for example, ReadModelView puts that provider in the view, and the exact
    // listing expected of ModelCmd would no longer match.
    for (const char* name : {"OPENAI_BASE_URL", "OPENAI_API_KEY", "VYX_MODEL", "VYX_ORCHESTRATOR"}) {
      ::unsetenv(name);
    }
    ASSERT_TRUE(fake_.Ok()) << fake_.StartError();
  }

  Options Opts() {
    Options o;
    o.workspace = ws_.path();
    o.client = llm::NewClient("fake", fake_.BaseUrl(), "k", "fake-model");
    o.no_plugins = true;
    return o;
  }

  // Returns null after recording a failure, since gtest's ASSERT macros cannot be used in a
  // function that returns a value; callers therefore check the pointer with ASSERT_TRUE before
  // using it.
  std::unique_ptr<App> Make(Options o) {
    auto made = App::New(std::move(o));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    return made ? std::move(*made) : nullptr;
  }

  std::vector<store::SessionInfo> Sessions(App& a) { return a.harness().Store()->ListSessions(0); }

  TempDir home_;
  TempDir ws_;
  fakes::FakeProvider fake_;
  base::Context bg_ = base::Context::Background();
};

TEST_F(AppTest, NewWithoutSettingsAndWithBrokenSettings) {
  Options o = Opts();
  // Without a client New builds one from the settings and the environment, neither of which names
  // a model here, so the built-in defaults must show.
  o.client = nullptr;
  auto a = Make(o);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Root()->Model(), "gpt-4o");
  EXPECT_EQ(a->harness().Policy(), "off");
  a->Close();

  WriteText(home_ / "settings.json", "{broken");
  // With no client given, the load error comes back bare; with one, the same fault surfaces from
  // the harness, under the prefix checked below. The options can be used again because Make was
  // given a copy.
  auto no_client = App::New(o);
  ASSERT_FALSE(no_client);
  EXPECT_TRUE(no_client.error().Message().starts_with("parse " + home_ / "settings.json"))
      << no_client.error().Message();
  auto with_client = App::New(Opts());
  ASSERT_FALSE(with_client);
  EXPECT_TRUE(with_client.error().Message().starts_with("加载配置: parse ")) << with_client.error().Message();
}

TEST_F(AppTest, OverridesStayInMemory) {
  const std::string settings = R"({"providers": {}, "policy": "off", "auto_approve": false})";
  WriteText(home_ / "settings.json", settings);
  Options o = Opts();
  o.policy = "read-workspace";
  o.auto_approve = true;
  auto a = Make(o);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->harness().Policy(), "read-workspace");
  EXPECT_TRUE(a->harness().Settings()->auto_approve);
  EXPECT_EQ(ReadText(home_ / "settings.json"), settings);
}

// A policy override that is empty or blank (an unset variable) gives none: the settings' policy
// holds, never "off".
TEST_F(AppTest, ABlankPolicyOverrideKeepsTheSettingsPolicy) {
  WriteText(home_ / "settings.json", R"({"providers": {}, "policy": "write-workspace"})");
  for (std::string blank : {"", " ", "\t \n"}) {
    Options o = Opts();
    o.policy = blank;
    auto a = Make(o);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->harness().Policy(), "write-workspace") << "'" << blank << "'";
    a->Close();
  }
}

TEST_F(AppTest, SessionsSaveStartAnewAndResume) {
  auto a = Make(Opts());
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->AutoSave());
  EXPECT_TRUE(Sessions(*a).empty()) << "the system message alone is not saved";

  fake_.Script({{{"content", "answer one"}}, {{"content", "answer two"}}});
  ASSERT_TRUE(a->Root()->Run(bg_, "first question"));
  ASSERT_TRUE(a->AutoSave());
  a->NewSession();
  // Only the system message is left, which is why the next AutoSave has nothing to write.
  EXPECT_EQ(a->Root()->History().size(), 1u);
  ASSERT_TRUE(a->AutoSave());
  EXPECT_EQ(Sessions(*a).size(), 1u) << "saving right after a reset writes nothing";
  ASSERT_TRUE(a->Root()->Run(bg_, "second question"));
  ASSERT_TRUE(a->AutoSave());
  std::vector<store::SessionInfo> listed = Sessions(*a);
  ASSERT_EQ(listed.size(), 2u);

  // Numbers count from 1, so with two sessions 0 and 3 are the nearest values outside the range.
  for (int bad : {0, 3}) {
    auto r = a->ResumeByIndex(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "序号超出范围（共 2 条会话）");
  }
  // The place is looked up by title, so the test does not depend on which of two nearly
  // simultaneous saves counts as newer. It is a 1-based number, hence the subtraction for the
  // vector index.
  int first = listed[0].title == "first question" ? 1 : 2;
  std::string first_path = listed[size_t(first - 1)].path;
  std::string before = ReadText(first_path);
  auto resumed = a->ResumeByIndex(first);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->title, "first question");
  EXPECT_FALSE(resumed->own_file);
  auto history = a->Root()->History();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].content, "first question");
  EXPECT_EQ(history[2].content, "answer one");
  // The restored conversation goes on in the file it came from: still two sessions.
  ASSERT_TRUE(a->AutoSave());
  EXPECT_EQ(Sessions(*a).size(), 2u);
  ASSERT_TRUE(a->Root()->Run(bg_, "third question"));
  ASSERT_TRUE(a->AutoSave());
  EXPECT_EQ(Sessions(*a).size(), 2u);
  EXPECT_NE(ReadText(first_path), before);
  EXPECT_NE(ReadText(first_path).find("third question"), std::string::npos);

  WriteText(first_path, "{not json");
  // Find the broken one's place in the listing again.
  listed = Sessions(*a);
  // Stays 0 if the broken file is not listed; ResumeByIndex would then give its range error and
  // the prefix check below would fail, so the test also requires an unreadable session to stay in
  // the list.
  int broken_index = 0;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].path == first_path) broken_index = int(i) + 1;
  }
  auto broken = a->ResumeByIndex(broken_index);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("读取会话失败: 解析会话 ")) << broken.error().Message();
}

TEST_F(AppTest, ModelCommandSwitchesThisSessionOnly) {
  // Provider a has two models with the second as default, and b has none, which gives each refusal
  // below its own cause.
  const std::string settings = R"({"providers": {"a": {"base_url": ")" + fake_.BaseUrl() +
                               R"(", "models": ["m1", "m2"]}, "b": {"base_url": "http://127.0.0.1:1"}},
  "default": "a/m2"})";
  WriteText(home_ / "settings.json", settings);
  auto a = Make(Opts());
  ASSERT_TRUE(a);
  // The first line names the model of the running session, here the client from Opts, while the
  // star marks the settings' default, so the two can differ.
  EXPECT_EQ(*a->ModelCmd(""), "当前模型: fake-model\n  a/m1\n* a/m2\n切换: /model <提供商/模型>");

  struct Refusal {
    std::string arg, message;
  } refusals[] = {
      {"zz", "提供商 \"zz\" 不存在，可用: [a b]"},
      {"b", "提供商 \"b\" 未配置任何模型"},
      {"a/m9", "模型 \"m9\" 未配置（a 可用: [m1 m2]）"},
  };
  for (const Refusal& r : refusals) {
    auto result = a->ModelCmd(r.arg);
    ASSERT_FALSE(result) << r.arg;
    EXPECT_EQ(result.error().Message(), r.message);
  }
  // A provider alone picks its first model, m1, although the settings' default is m2.
  EXPECT_EQ(*a->ModelCmd("a"), std::string(kModelSwitched) + "a/m1");
  EXPECT_EQ(a->Root()->Model(), "m1");
  EXPECT_EQ(*a->ModelCmd("a/m2"), std::string(kModelSwitched) + "a/m2");
  EXPECT_EQ(a->Root()->ModelRef(), "a/m2");
  EXPECT_EQ(ReadText(home_ / "settings.json"), settings) << "the settings file is not written";

  auto view = ReadModelView();
  ASSERT_TRUE(view);
  ModelChoices choices = ListModelChoices(*view);
  // The view is built from the settings, so this is the file's default and not the switch just
  // made, though both are a/m2 here.
  EXPECT_EQ(choices.current, "a/m2");
  EXPECT_EQ(choices.choices, (std::vector<std::string>{"a/m1", "a/m2"}));

  std::remove((home_ / "settings.json").c_str());
  EXPECT_EQ(*a->ModelCmd(""), "（尚未配置任何提供商）\n添加: vyxh model");
}

TEST_F(AppTest, ShellCommandsWithoutTheModel) {
  auto a = Make(Opts());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->RunBang(bg_, "echo hi; echo there"), "hi\nthere");
  EXPECT_EQ(*a->RunBang(bg_, "echo oops; exit 3"), "oops") << "a failing command is no error";
  EXPECT_EQ(*a->RunBang(bg_, "true"), "");
  auto empty = a->RunBang(bg_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "command is required");
  auto [done, cancel] = base::WithCancel(bg_);
  cancel();
  EXPECT_FALSE(a->RunBang(done, "echo never"));
  EXPECT_TRUE(fake_.Requests().empty()) << "no model call";
}

TEST_F(AppTest, RunTaskStreamsTheAnswerAndSavesTheSession) {
  WriteText(ws_ / "notes.txt", "secret-42\n");
  // Two requests are expected: the first reply asks for the read tool, the second answers from its
  // result. The answer carries an escape byte and extra line ends to exercise the console output.
  fake_.Script({
      {{"reasoning", "look at the file"},
       {"tool_calls", {{{"name", "read"}, {"arguments", R"({"file_path":"notes.txt"})"}}}}},
      {{"content", "The file says \x1b[31msecret-42.\n\n"}},
  });
  auto a = Make(Opts());
  ASSERT_TRUE(a);
  // Descriptor 1 goes to a file while the task runs; it is restored before the checks so that
  // gtest's own messages reach the real output.
  Redirect capture(1, ws_ / "out.txt", Redirect::kWrite);
  auto status = a->RunTask(bg_, "what is in notes.txt?");
  capture.Restore();
  std::string out = ReadText(ws_ / "out.txt");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_NE(out.find("[tool] read"), std::string::npos) << out;
  EXPECT_NE(out.find("[->]   "), std::string::npos) << out;
  // The count is that of the reasoning text: "look at the file" has 16 characters, spaces
  // included.
  EXPECT_NE(out.find("💭 已深度思考 0s，16 字\n"), std::string::npos) << out;
  // The escape byte 0x1b is shown as ^ and 0x1b + 0x40 = 0x5b, which is [, so with the bracket
  // that followed it the text reads ^[[31m. Of the two trailing line ends one remains.
  EXPECT_TRUE(out.ends_with("The file says ^[[31msecret-42.\n")) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no control sequence reaches a redirected output";

  auto sessions = Sessions(*a);
  ASSERT_EQ(sessions.size(), 1u);
  auto saved = store::LoadSessionFull(sessions[0].path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->messages.size(), 4u);  // question, tool call, tool result, answer
  EXPECT_EQ(fake_.Requests().size(), 2u) << "no follow-up turn without background work";
  // access gives -1 for a path that does not exist, and the same value stands in when Artifacts()
  // is null, so either state passes.
  EXPECT_EQ(a->harness().Artifacts() ? access(a->harness().Artifacts()->Dir().c_str(), F_OK) : -1, -1)
      << "the artifacts folder is removed";
}

TEST_F(AppTest, SettledBackgroundResultsReachTheModel) {
  // The root starts a sub-agent in the background and answers at once; the sub-agent's result
  // arrives after the turn. The two middle replies go to the root and the sub-agent in either
  // order; both are slow enough that the root's turn ends before the sub-agent settles.
  fake_.Script({
      {{"tool_calls",
        {{{"name", "subagent"}, {"arguments", R"({"description":"count","prompt":"count to three"})"}}}}},
      {{"content", "one two three"}, {"delay_ms", 200}},
      {{"content", "one two three"}, {"delay_ms", 200}},
      {{"content", "consolidated answer"}},
  });
  auto a = Make(Opts());
  ASSERT_TRUE(a);
  Redirect capture(1, ws_ / "out.txt", Redirect::kWrite);
  auto status = a->RunTask(bg_, "count in the background");
  capture.Restore();
  std::string out = ReadText(ws_ / "out.txt");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_NE(out.find("[info] "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("consolidated answer\n")) << out;

  auto requests = fake_.Requests();
  // The root makes two requests, the sub-agent one and the follow-up turn one. The follow-up comes
  // last whatever order the middle two arrive in, so it is at index 3.
  ASSERT_EQ(requests.size(), 4u);
  const auto& body = requests[3]["body"];
  std::string last = body["messages"].back()["content"].get<std::string>();
  EXPECT_NE(last.find("[system notice] "), std::string::npos) << last;
  EXPECT_NE(last.find("one two three"), std::string::npos) << "the result itself reaches the model: " << last;
  EXPECT_TRUE(last.ends_with("Collect the settled background results above and give the user your final "
                             "consolidated answer now."));
}

}  // namespace
}  // namespace vyx::app
