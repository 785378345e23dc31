/*
 * Drives the console host through a pipe for input and a string for output, with the terminal
 * checks faked, so prompts can be tested without a terminal. Most tests type the answers first and
 * then call the host, which works because the pipe holds the bytes until a prompt reads them. The
 * cases cover the answer mapping, ended input, cancelled contexts and prompts from several
 * threads.
 */
#include "vyx-harness/app/task_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/sse.h"

namespace vyx::app {
namespace {

using tools::Option;
using tools::Question;

// A console whose input is a pipe and whose output is collected.
struct Rig {
  int r = -1, w = -1;
  std::unique_ptr<LineReader> in;
  base::Mutex mu;
  std::string out;
  bool in_tty = true;

  Rig() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
    in = std::make_unique<LineReader>(r);
  }
  ~Rig() {
    // The reader goes before the descriptor it reads from is closed.
    in.reset();
    close(r);
    if (w >= 0) close(w);
  }
  void Type(std::string_view s) { ASSERT_EQ(write(w, s.data(), s.size()), ssize_t(s.size())); }
  void EndInput() {
    close(w);
    // Marks the write end as closed, so the destructor does not close the same descriptor number
    // again.
    w = -1;
  }
  Console Make() {
    // The callbacks hold this Rig by pointer, so it must outlive every host made from it. The flag
    // is read at call time, so a test may set in_tty after construction.
    return Console{in.get(), [this] { return in_tty; },
                   [this](std::string_view s) {
                     base::MutexLock lock(mu);
                     out += s;
                   }};
  }
  TaskHost Host(bool auto_approve, bool tty_out = true,
                base::Context interrupt = base::Context::Background()) {
    return TaskHost(auto_approve, tty_out, interrupt, Make());
  }
};

const base::Context kBg = base::Context::Background();

// The first row has a full console, so automatic approval alone stops the prompt. The second and
// fourth each lack one terminal, and the third lacks both with approval on. Each time the decision
// equals the flag and nothing is printed.
TEST(TaskHost, ApprovalsWithoutAConsoleAnswerFromAutoApprove) {
  struct Case {
    bool auto_approve, tty_out, in_tty;
  } cases[] = {{true, true, true}, {false, false, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    Rig rig;
    rig.in_tty = c.in_tty;
    TaskHost host = rig.Host(c.auto_approve, c.tty_out);
    EXPECT_EQ(host.ApproveTool(kBg, "bash", "{}").approved, c.auto_approve);
    EXPECT_EQ(host.ApprovePlan(kBg, "plan").approved, c.auto_approve);
    auto esc = host.ApproveEscalation(kBg, "write", "/w/a.txt", "write-workspace", "why");
    EXPECT_EQ(esc.approved, c.auto_approve);
    EXPECT_EQ(esc.grant_dir, "");
    EXPECT_EQ(host.RefusesUnasked(), !c.auto_approve);
    EXPECT_EQ(rig.out, "") << "no prompt may be printed";
  }
}

// Answers are trimmed and compared without case, so "D" grants "/w/sub" and " YES " approves once.
// "d" for bash is refused, as that tool is never offered a directory. An empty line and an unknown
// word refuse as well.
TEST(TaskHost, EscalationAnswers) {
  struct Case {
    std::string tool, answer;
    bool approved;
    std::string grant;
  } cases[] = {
      {"write", "D\n", true, "/w/sub"}, {"edit", "dir\n", true, "/w/sub"}, {"bash", "d\n", false, ""},
      {"bash", " YES \n", true, ""},     {"write", "\n", false, ""},        {"write", "nope\n", false, ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    TaskHost host = rig.Host(false);
    rig.Type(c.answer);
    auto d = host.ApproveEscalation(kBg, c.tool, "/w/sub/a.txt", "write-workspace", "need it");
    EXPECT_EQ(d.approved, c.approved) << c.tool << " " << c.answer;
    EXPECT_EQ(d.grant_dir, c.grant);
  }
  Rig rig;
  TaskHost host = rig.Host(false);
  EXPECT_FALSE(host.RefusesUnasked());  // it asks on the console
  rig.Type("y\n");
  host.ApproveEscalation(kBg, "write", "/w/sub/a.txt", "write-workspace", "need it");
  EXPECT_EQ(rig.out,
            "\n⚠ 沙箱升级请求 [write → write-workspace]\n资源: /w/sub/a.txt\n理由: need it"
            "\n批准? [y]仅此一次  [d]批准并授权目录 /w/sub  [N]拒绝: ");
}

TEST(TaskHost, ToolAndPlanApprovals) {
  Rig rig;
  TaskHost host = rig.Host(false);
  // Three lines typed at once answer three calls in turn: each prompt takes one line and leaves
  // the rest in the reader. The last line is empty, so it refuses without feedback.
  rig.Type("YES\nuse grep instead\n\n");
  EXPECT_TRUE(host.ApproveTool(kBg, "bash", R"({"command":"ls"})").approved);
  auto refused = host.ApproveTool(kBg, "bash", "{}");
  EXPECT_FALSE(refused.approved);
  EXPECT_EQ(refused.feedback, "use grep instead");
  auto silent = host.ApproveTool(kBg, "bash", "{}");
  EXPECT_FALSE(silent.approved);
  EXPECT_EQ(silent.feedback, "");
  EXPECT_NE(rig.out.find("\n⚠ 工具调用审批 [bash]\n参数: {\"command\":\"ls\"}\n批准? [y/N]"), std::string::npos);

  rig.Type("1\n2\nmore detail\n");
  EXPECT_TRUE(host.ApprovePlan(kBg, "the plan").approved);
  auto two = host.ApprovePlan(kBg, "the plan");
  EXPECT_FALSE(two.approved);
  EXPECT_EQ(two.feedback, "（用户未批准且无反馈）");
  EXPECT_EQ(host.ApprovePlan(kBg, "the plan").feedback, "more detail");
  // With the pipe drained and closed, the next reads fail. A plan is then refused with the fixed
  // text, a tool call simply refused.
  rig.EndInput();
  auto ended = host.ApprovePlan(kBg, "the plan");
  EXPECT_FALSE(ended.approved);
  EXPECT_EQ(ended.feedback, "（用户未批准且无反馈）");
  EXPECT_FALSE(host.ApproveTool(kBg, "bash", "{}").approved);
}

TEST(TaskHost, ToolArgumentsCannotStyleTheTerminal) {
  Rig rig;
  TaskHost host = rig.Host(false);
  rig.Type("n\n");
  host.ApproveTool(kBg, "bash", "{\"command\":\"rm -rf ~\x1b[8m hidden\"}");
  // The raw escape byte must not reach the output. It appears as the visible characters "^["
  // instead, so the text after it cannot be hidden by styling.
  EXPECT_EQ(rig.out.find('\x1b'), std::string::npos);
  EXPECT_NE(rig.out.find("^[[8m hidden"), std::string::npos);
}

TEST(TaskHost, AskUserAnswersAndFailures) {
  std::vector<Option> three = {{"red", "warm"}, {"green", ""}, {"blue", ""}};
  std::vector<Question> qs = {
      {"a", "Pick", "Color", three, false},
      {"b", "Pick again", "", three, false},
      {"c", "Pick once more", "", three, false},
      {"d", "Many", "", three, true},
      {"e", "Many prose", "", three, true},
      {"f", "Many empty", "", three, true},
      {"g", "Free", "", {}, false},
  };
  Rig rig;
  TaskHost host = rig.Host(true, false);  // auto-approve and a redirected output do not matter
  // One line per question, in order: "2" picks green, "7" is no option and stays text, and the
  // empty line takes red. "1，3 extra" splits at the full-width comma and the space into two picks
  // and a text. The prose line stays whole, the next empty line gives a list with red, and the
  // last is trimmed.
  rig.Type("2\n7\n\n1，3 extra\nfirst, then second\n\n  free text  \n");
  auto answers = host.AskUser(kBg, qs);
  ASSERT_TRUE(answers) << answers.error().Message();
  EXPECT_EQ((*answers)["a"], "green");
  EXPECT_EQ((*answers)["b"], "7");
  EXPECT_EQ((*answers)["c"], "red");
  EXPECT_EQ((*answers)["d"], base::Json::array({"red", "blue", "extra"}));
  EXPECT_EQ((*answers)["e"], base::Json::array({"first, then second"}));
  EXPECT_EQ((*answers)["f"], base::Json::array({"red"}));
  EXPECT_EQ((*answers)["g"], "free text");
  EXPECT_NE(rig.out.find("\n【Color】\nPick\n  1. red — warm\n  2. green\n  3. blue\n序号或自定义文字 > "),
            std::string::npos);
  EXPECT_NE(rig.out.find("多选（逗号分隔序号，可附自定义文字）> "), std::string::npos);

  // One line for two questions: the first is answered, the second meets the end of input, and the
  // call fails as a whole.
  rig.Type("2\n");
  rig.EndInput();
  auto ended = host.AskUser(kBg, {qs[0], qs[1]});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "user input ended");

  // The interactive check comes first, so this host fails without typed input.
  Rig pipe;
  pipe.in_tty = false;
  auto refused = pipe.Host(false).AskUser(kBg, qs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "stdin is not interactive");
}

TEST(TaskHost, InterruptEndsAWaitingPromptAndKeepsTypeAhead) {
  Rig rig;
  auto [interrupt, cancel] = base::WithCancel(base::Context::Background());
  TaskHost host = rig.Host(false, true, interrupt);
  // The cancel may come before the prompt, or while it waits for input. The call must be refused
  // either way, so the test does not depend on the timing.
  std::thread ctrl_c([cancel = cancel] { cancel(); });
  auto d = host.ApproveTool(kBg, "bash", "{}");
  ctrl_c.join();
  EXPECT_FALSE(d.approved);
  // Prompts queued behind it after the interrupt ask nothing at all.
  size_t printed = rig.out.size();
  // The interrupt context stays ended, so this and the question below fail before printing, and
  // the output keeps its size.
  EXPECT_FALSE(host.ApproveTool(kBg, "bash", "{}").approved);
  auto asked = host.AskUser(kBg, {{"q", "Name?", "", {}, false}});
  EXPECT_FALSE(asked);
  EXPECT_EQ(rig.out.size(), printed);

  // A prompt also ends with its own call's context.
  Rig rig2;
  TaskHost host2 = rig2.Host(false);
  auto [call, end_call] = base::WithCancel(base::Context::Background());
  // Ended before the call, so the request is refused without reading. The "y" typed afterwards is
  // still there for the next call, whose context is live.
  end_call();
  EXPECT_FALSE(host2.ApproveTool(call, "bash", "{}").approved);
  rig2.Type("y\n");
  EXPECT_TRUE(host2.ApproveTool(kBg, "bash", "{}").approved);
}

TEST(TaskHost, ConcurrentPromptsDoNotInterleave) {
  Rig rig;
  TaskHost host = rig.Host(false);
  rig.Type("y\nn\ny\nn\n");
  std::vector<std::thread> tasks;
  std::atomic<int> approved{0};
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&, i] {
      if (host.ApproveTool(kBg, "tool" + std::to_string(i), "{}").approved) ++approved;
    });
  }
  for (auto& t : tasks) t.join();
  // Which task gets which line depends on the order they take the lock, but each line is used
  // once, so the two "y" lines always give two approvals.
  EXPECT_EQ(approved.load(), 2);
  // Every prompt is printed whole before the next begins.
  const std::string kHead = "\n⚠ 工具调用审批 [tool";
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    pos = rig.out.find(kHead, pos);
    ASSERT_NE(pos, std::string::npos);
    // The extra 1 skips the task's digit, as the prompts may come in any order. What follows must
    // be the rest of the same prompt, which would fail if another had been printed in between.
    std::string rest = rig.out.substr(pos + kHead.size() + 1);
    EXPECT_TRUE(rest.starts_with("]\n参数: {}\n批准? [y/N]")) << rest.substr(0, 40);
    // Moves past this heading, so the next search finds a later prompt and the loop needs four
    // separate ones.
    pos += kHead.size();
  }
}

}  // namespace
}  // namespace vyx::app
