/*
 * Drives the approval and question forms through both ends of the request path. A blocking host
 * call runs on a second thread while the test body plays the event loop: Pump takes the request
 * from the chat's queue, Keys and Type answer the form in chat.ask, and the future then yields the
 * decision. The order matters, since chat.ask is filled only by pumping and a future read before
 * the form is answered, cancelled or closed would block the test. The narrow-screen and popup
 * tests need no second thread and call Render, FormFor and PopKey directly.
 */
#include "vyx-harness/tui/forms.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vyx-harness/term/width.h"
#include "vyx-harness/tui/display.h"
#include "vyx-harness/tui/frame.h"

namespace vyx::tui {
namespace {

using namespace std::chrono_literals;

// Takes the next request off the chat's queue as the event loop would.
void Pump(Chat& chat) {
  // Recv blocks until the requesting thread has queued something, so a test may call Pump right
  // after std::async without waiting first.
  auto m = chat.events->Recv(base::Context::Background());
  ASSERT_TRUE(m);
  // With no form open the request becomes chat.ask; with one open it is kept in chat.waiting until
  // its turn.
  HostRequest(chat, std::move(*m));
}

using term::Key;

// Feeds named keys only; the rune is 0 because these events carry no character. Use Type for text.
void Keys(Chat& chat, std::initializer_list<Key> keys) {
  for (Key k : keys) AskKey(chat, term::KeyEv{k, 0});
}

// Sends one kRune event per code point, so a Chinese character arrives as a single key press and
// not as its UTF-8 bytes.
void Type(Chat& chat, std::u32string_view text) {
  for (char32_t r : text) AskKey(chat, term::KeyEv{Key::kRune, r});
}

// Styles are stripped so that a search can match text that spans several styles, and the newline
// after each row keeps a match from running across two rows.
std::string Plain(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += term::StripANSI(l) + "\n";
  return out;
}

// The host writes to the same event queue the chat reads. chat must stay declared before host,
// because members are initialised in declaration order and host's initialiser reads chat.events.
struct HostFixture : ::testing::Test {
  Chat chat;
  TuiHost host{chat.events};
};

// Covers the four ways out of a tool approval: Enter on the first row approves, one Down rejects,
// two Downs reach the free-text row whose text becomes the feedback, and Esc rejects with a fixed
// feedback text.
TEST_F(HostFixture, ToolApprovalOutcomes) {
  struct Case {
    std::vector<Key> keys;
    std::u32string typed;
    bool approved;
    std::string feedback;
  } cases[] = {
      {{Key::kEnter}, U"", true, ""},
      {{Key::kDown, Key::kEnter}, U"", false, ""},
      {{Key::kDown, Key::kDown, Key::kEnter}, U"换个办法", false, "换个办法"},
      {{Key::kEsc}, U"", false, "（用户关闭了工具审批，未给反馈）"},
  };
  for (const auto& c : cases) {
    auto got = std::async(std::launch::async, [&] { return host.ApproveTool(base::Context::Background(), "bash", "{\"cmd\":1}"); });
    Pump(chat);
    ASSERT_TRUE(chat.ask);
    EXPECT_EQ(chat.ask->head, "工具审批");
    EXPECT_EQ(chat.ask->qs[0].id, "approve");
    EXPECT_EQ(chat.ask->qs[0].question, "工具 bash · 参数:\n{\"cmd\":1}");
    for (auto k : c.keys) {
      AskKey(chat, term::KeyEv{k, 0});
      // Text may be typed only once Enter has opened the free-text row, which is when custom is
      // set. In the other cases the form is already gone here or no Enter was pressed.
      if (k == Key::kEnter && chat.ask && chat.ask->custom) Type(chat, c.typed);
    }
    // Only the free-text case still has an open form at this point; this Enter submits what was
    // typed.
    if (chat.ask) Keys(chat, {Key::kEnter});
    auto d = got.get();
    EXPECT_EQ(d.approved, c.approved);
    EXPECT_EQ(d.feedback, c.feedback);
    EXPECT_FALSE(chat.ask);
  }
}

// The number of options depends on the request. A write to /a/b/c.txt offers a middle option that
// also grants the parent directory /a/b, while a bash command has no such directory and offers two
// options.
TEST_F(HostFixture, EscalationOptionsAndGrantDir) {
  auto got = std::async(std::launch::async, [&] {
    return host.ApproveEscalation(base::Context::Background(), "write", "/a/b/c.txt", "write-workspace", "need it");
  });
  Pump(chat);
  ASSERT_EQ(chat.ask->qs[0].options.size(), 3u);
  EXPECT_EQ(chat.ask->qs[0].options[1].label, "批准，并授权目录 /a/b");
  EXPECT_EQ(chat.ask->qs[0].question, "工具 write 申请越权（模式 write-workspace）\n参数:\n/a/b/c.txt\n理由: need it");
  // Row 1 is the approval with the directory grant, so both approved and grant_dir are set.
  Keys(chat, {Key::kDown, Key::kEnter});
  auto d = got.get();
  EXPECT_TRUE(d.approved);
  EXPECT_EQ(d.grant_dir, "/a/b");

  got = std::async(std::launch::async, [&] {
    return host.ApproveEscalation(base::Context::Background(), "bash", "rm x", "danger-full-access", "");
  });
  Pump(chat);
  ASSERT_EQ(chat.ask->qs[0].options.size(), 2u);
  // The same two keys now mean rejection, because without the grant option row 1 is the refusal.
  Keys(chat, {Key::kDown, Key::kEnter});
  d = got.get();
  EXPECT_FALSE(d.approved);
  EXPECT_EQ(d.grant_dir, "");
}

// Esc works in two stages on the free-text row: the first press returns to the options and keeps
// the typed text, the second dismisses the plan.
TEST_F(HostFixture, PlanApprovalDismissAndFreeText) {
  auto got = std::async(std::launch::async, [&] { return host.ApprovePlan(base::Context::Background(), "1. do"); });
  Pump(chat);
  EXPECT_EQ(chat.ask->qs[0].header, "计划审批");
  // Two Downs pass approve and reject and stop on the free-text row; Enter opens it for typing.
  Keys(chat, {Key::kDown, Key::kDown, Key::kEnter});
  EXPECT_TRUE(chat.ask->custom);
  Type(chat, U"ab");
  Keys(chat, {Key::kEsc});  // leaves only the free-text row
  ASSERT_TRUE(chat.ask);
  EXPECT_FALSE(chat.ask->custom);
  EXPECT_EQ(chat.ask->text.Value(), "ab");
  Keys(chat, {Key::kEsc});
  auto d = got.get();
  EXPECT_FALSE(d.approved);
  // The abandoned "ab" is not sent: a dismissal reports its own fixed feedback.
  EXPECT_EQ(d.feedback, "（用户关闭了计划审批，未给反馈；请继续规划或询问）");

  got = std::async(std::launch::async, [&] { return host.ApprovePlan(base::Context::Background(), "1. do"); });
  Pump(chat);
  Keys(chat, {Key::kDown, Key::kDown, Key::kEnter});
  Type(chat, U"more");
  Keys(chat, {Key::kEnter});
  d = got.get();
  EXPECT_FALSE(d.approved);
  EXPECT_EQ(d.feedback, "more");
}

// One request with three questions is answered form by form, and the caller gets its answers after
// the last. Single choice gives a string, multiple choice a JSON array even for one entry, and
// free text a string that may be empty.
TEST_F(HostFixture, QuestionsFormKeys) {
  tools::Question single{"q1", "哪个?", "H", {{"甲", "first"}, {"乙", ""}}, false};
  tools::Question multi{"q2", "多选", "", {{"x", ""}, {"y", ""}, {"z", ""}}, true};
  tools::Question free{"q3", "说吧", "", {}, false};
  auto got = std::async(std::launch::async, [&] {
    return host.AskUser(base::Context::Background(), {single, multi, free});
  });
  Pump(chat);
  std::string drawn = Plain(chat.ask->Render(78));
  EXPECT_NE(drawn.find("── ask_user_question · 问题 1/3 · H ──"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("❯ ○ 甲 — first"), std::string::npos) << drawn;
  Keys(chat, {Key::kDown, Key::kDown, Key::kDown});  // stops on the free-text row
  // Two options take rows 0 and 1, so the free-text row is 2 and the third Down has no effect.
  EXPECT_EQ(chat.ask->sel, 2);
  // Up goes back to row 1, and Enter both records 乙 for q1 and moves on to the second question.
  Keys(chat, {Key::kUp, Key::kEnter});
  EXPECT_NE(Plain(chat.ask->Render(78)).find("问题 2/3"), std::string::npos);
  Keys(chat, {Key::kDown, Key::kEnter});  // nothing ticked: the selected option alone
  drawn = Plain(chat.ask->Render(78));
  EXPECT_NE(drawn.find("问题 3/3"), std::string::npos);
  EXPECT_NE(drawn.find(" 答: "), std::string::npos) << drawn;  // no options: free text at once
  Keys(chat, {Key::kEnter});  // empty answer
  auto a = got.get();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["q1"], "乙");
  EXPECT_EQ((*a)["q2"], base::Json::array({"y"}));
  EXPECT_EQ((*a)["q3"], "");

  got = std::async(std::launch::async, [&] { return host.AskUser(base::Context::Background(), {multi}); });
  Pump(chat);
  // Space ticks x on row 0, two Downs reach z on row 2, Space ticks it, and Enter submits the
  // ticked rows, leaving out y.
  Keys(chat, {Key::kSpace, Key::kDown, Key::kDown, Key::kSpace, Key::kEnter});
  a = got.get();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["q2"], base::Json::array({"x", "z"}));

  got = std::async(std::launch::async, [&] { return host.AskUser(base::Context::Background(), {free}); });
  Pump(chat);
  // A borrowed pointer, used only until the Esc below closes the form that chat.ask owns.
  AskForm* form = chat.ask.get();
  // The input is a single row, so the pasted line break turns into a space; the Space key and "!"
  // then complete "pasted line !".
  form->Insert("pasted\nline");
  Keys(chat, {Key::kSpace});
  Type(chat, U"!");
  EXPECT_EQ(form->text.Value(), "pasted line !");
  // A question without options has no list to return to, so a single Esc dismisses it, and the
  // caller gets an error instead of an empty set of answers.
  Keys(chat, {Key::kEsc});
  a = got.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "the user dismissed the questions");
}

// Text from a request may hold terminal control sequences and may be wider than the screen. The
// form must show it without passing those sequences on and keep its option rows within the width.
TEST_F(HostFixture, FormTextIsNeutralisedAndFitsNarrowScreens) {
  tools::Question q{"q", "a\x1b[8mhidden\x1b]52;c;aGk=\x07\tb", "\x1b[2J", {{"很长的中文选项标签很长很长", "一段很长的中文描述一段很长的中文描述"}}, false};
  AskForm form;
  form.qs = {q};
  for (int w : {80, 30, 12, 6}) {
    for (const auto& line : form.Render(w)) {
      std::string plain = term::StripANSI(line);
      // The stripped row must hold no escape byte at all. The raw row may hold the form's own
      // styles, so the checks on it look for the foreign sequences by name.
      EXPECT_EQ(plain.find('\x1b'), std::string::npos);
      EXPECT_EQ(line.find("\x1b]"), std::string::npos);
      EXPECT_EQ(line.find("\x1b[8m"), std::string::npos);
      EXPECT_EQ(line.find("\x1b[2J"), std::string::npos);
      EXPECT_EQ(line.find('\t'), std::string::npos);
      if (line.find("选项") != std::string::npos) {
        EXPECT_LE(term::StringWidth(line), w) << w;
      }
    }
  }
  // The description is left out when its room runs out, and the row is still drawn.
  std::string narrow = Plain(form.Render(30));
  EXPECT_NE(narrow.find("很长的中文"), std::string::npos);
  EXPECT_EQ(narrow.find("描述"), std::string::npos);
  // Long arguments are cut at 2000 characters.
  auto req = std::make_shared<ToolApproveRequest>();
  req->name = "bash";
  req->args = std::string(2500, 'x');
  auto f = FormFor(req);
  EXPECT_EQ(f->qs[0].question, "工具 bash · 参数:\n" + std::string(2000, 'x') + "…");
}

// Follows the popup's window as the selection moves: 20 items at height 10 show a title, 7 items
// and a "↓" row that counts the remaining 13.
TEST(PopupTest, ScrollingAndKeys) {
  Chat chat;
  chat.pop = std::make_unique<Popup>();
  chat.pop->title = "恢复会话";
  for (int i = 0; i < 20; ++i) chat.pop->items.push_back("12-0" + std::to_string(i % 9) + " 10:00 · 一个很长很长很长很长很长很长很长很长的中文会话标题" + std::to_string(i));
  int chosen = -1;
  chat.pop->on_done = [&](int i) { chosen = i; };
  auto lines = chat.pop->Render(40, 10);
  EXPECT_EQ(lines.size(), 1u + 7 + 1);
  EXPECT_EQ(term::StripANSI(lines.back()), "  ↓ 还有 13 项");
  for (const auto& l : lines) EXPECT_LE(term::StringWidth(l), 40) << l;
  // Selection 7 pushes the window down by one: items 1 to 7 are shown, with 1 hidden above and 12
  // below, which adds up to 20.
  for (int i = 0; i < 7; ++i) PopKey(chat, term::KeyEv{Key::kDown, 0});
  lines = chat.pop->Render(40, 10);
  EXPECT_EQ(term::StripANSI(lines[1]), "  ↑ 还有 1 项");
  EXPECT_EQ(term::StripANSI(lines.back()), "  ↓ 还有 12 项");
  for (int i = 0; i < 30; ++i) PopKey(chat, term::KeyEv{Key::kDown, 0});
  // Thirty more Downs from 7 stop at the last index, 19.
  EXPECT_EQ(chat.pop->sel, 19);
  // A character key neither closes the popup nor moves the selection, so Enter still chooses 19.
  PopKey(chat, term::KeyEv{Key::kRune, U'x'});
  PopKey(chat, term::KeyEv{Key::kEnter, 0});
  EXPECT_EQ(chosen, 19);
  EXPECT_FALSE(chat.pop);

  Popup four;
  four.items = {"a", "b", "c", "d"};
  four.mark = "b";
  four.sel = 1;
  auto shown = four.Render(40, 4);
  ASSERT_EQ(shown.size(), 4u);  // title, "↑", one item, "↓"
  EXPECT_EQ(term::StripANSI(shown[2]), "❯ b ✓");

  Chat esc;
  esc.pop = std::make_unique<Popup>();
  esc.pop->items = {"a"};
  esc.pop->on_done = [&](int) { chosen = 100; };
  // Esc closes the popup without calling on_done, so chosen keeps the 19 from the first popup.
  PopKey(esc, term::KeyEv{Key::kEsc, 0});
  EXPECT_FALSE(esc.pop);
  EXPECT_EQ(chosen, 19);
}

// The first request opens its form and the other seven wait behind it. Each answer brings up the
// next one in the order of arrival.
TEST_F(HostFixture, ParallelRequestsAreAnsweredInArrivalOrder) {
  std::vector<std::future<tools::ApproveDecision>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::async(std::launch::async, [this, i] {
      // i is captured by value, because the loop changes it while the other thread may still be
      // reading it.
      return host.ApproveTool(base::Context::Background(), "t" + std::to_string(i), "");
    }));
    // Wait until it is queued, so the arrival order is known.
    while (chat.events->Size() == 0) std::this_thread::yield();
    Pump(chat);
  }
  EXPECT_EQ(chat.waiting.size(), 7u);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(chat.ask);
    // The first 9 bytes hold the whole name: two Chinese characters at 3 bytes each, a space, "t"
    // and one digit.
    EXPECT_EQ(chat.ask->qs[0].question.substr(0, 9), "工具 t" + std::to_string(i)) << i;
    // Up on the first row stays there, so even requests are approved; Down moves to the refusal
    // for odd ones.
    Keys(chat, {i % 2 ? Key::kDown : Key::kUp, Key::kEnter});
    EXPECT_EQ(waiting[i].get().approved, i % 2 == 0);
  }
  EXPECT_FALSE(chat.ask);
}

TEST_F(HostFixture, AQueuedRequestWhoseRequesterStoppedIsDroppedWithoutAForm) {
  auto first = std::async(std::launch::async, [&] { return host.ApproveTool(base::Context::Background(), "a", ""); });
  Pump(chat);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto second = std::async(std::launch::async, [&, ctx = ctx] { return host.ApproveTool(ctx, "b", ""); });
  Pump(chat);
  cancel();
  // Cancelling the context releases the caller with a refusal, without a key press and while the
  // form for a is still open.
  EXPECT_FALSE(second.get().approved);
  // Answering a makes the chat look at the next waiting request; b's caller has already left, so
  // no form opens for it.
  Keys(chat, {Key::kEnter});
  EXPECT_TRUE(first.get().approved);
  EXPECT_FALSE(chat.ask);  // b was dropped
  EXPECT_TRUE(chat.waiting.empty());
}

// At closing time one request has its form open, one waits behind it, and one is still in the
// event queue, never pumped. CloseHost must release all three, or their threads would block for
// good.
TEST_F(HostFixture, ClosingReleasesOpenQueuedAndLaterRequests) {
  auto open = std::async(std::launch::async, [&] { return host.ApprovePlan(base::Context::Background(), "p"); });
  Pump(chat);
  auto waiting = std::async(std::launch::async, [&] {
    return host.AskUser(base::Context::Background(), {tools::Question{"q", "?", "", {}, false}});
  });
  Pump(chat);
  auto queued = std::async(std::launch::async, [&] {
    return host.ApproveEscalation(base::Context::Background(), "bash", "x", "m", "");
  });
  while (chat.events->Size() == 0) std::this_thread::yield();
  CloseHost(chat);
  auto plan = open.get();
  EXPECT_FALSE(plan.approved);
  EXPECT_EQ(plan.feedback, "（用户关闭了计划审批，未给反馈；请继续规划或询问）");
  auto answers = waiting.get();
  ASSERT_FALSE(answers);
  EXPECT_EQ(answers.error().Message(), "the user dismissed the questions");
  EXPECT_FALSE(queued.get().approved);
  // Later requests are answered at once.
  EXPECT_FALSE(host.ApproveTool(base::Context::Background(), "late", "").approved);
  // Called on the test's own thread with nobody left to pump, so this returns only because a
  // closed host answers by itself.
  auto late = host.AskUser(base::Context::Background(), {tools::Question{"q", "?", "", {}, false}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "the user dismissed the questions");
}

TEST_F(HostFixture, FrameShowsTheFormBelowTheTranscript) {
  chat.width = 6;
  chat.height = 8;
  auto got = std::async(std::launch::async, [&] { return host.ApproveTool(base::Context::Background(), "很长的工具名字", "{}"); });
  Pump(chat);
  FrameOut f = Frame(chat, {});
  EXPECT_NE(Plain(f.lines).find("❯"), std::string::npos);
  // Rows are measured after FitLine, the step Paint applies before it hands them to the screen.
  for (const auto& l : f.lines) EXPECT_LE(term::StringWidth(FitLine(l, 6)), 6);
  Keys(chat, {Key::kEnter});
  EXPECT_TRUE(got.get().approved);
}

}  // namespace
}  // namespace vyx::tui
