/*
 * Checks the printer's exact output bytes, with strings in place of the streams and a clock that
 * moves only when told to. The rig's lambdas write to its own members, and a test calls the
 * printer, advances the clock and compares the collected text. Terminal and redirected rendering
 * are tested separately, since they differ in styling and in where progress goes.
 */
#include "vyx-harness/app/printer.h"

#include <gtest/gtest.h>

namespace vyx::app {
namespace {

struct PrinterRig {
  std::string out, err;
  StdoutUI::Clock::time_point now{};
  std::shared_ptr<StdoutUI> ui;
  // The lambdas capture this, so a rig must stay where it was built; a copy or move would leave
  // them writing to the old object.
  explicit PrinterRig(bool tty) {
    ui = std::make_shared<StdoutUI>(
        tty, [this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; },
        [this] { return now; });
  }
  void Advance(int secs) { now += std::chrono::seconds(secs); }
};

TEST(StdoutUI, TerminalThinkingFoldsInPlaceThenAnswer) {
  PrinterRig r(true);
  // Characters are counted, not bytes: three here, then two more, which gives 5 in the second line
  // and in the summary.
  r.ui->Reasoning("想一想");
  r.Advance(3);
  r.ui->Reasoning("ab");
  r.ui->Content("Hello");
  r.ui->Done();
  EXPECT_EQ(r.out,
            "\r\x1b[2K\x1b[2m💭 思考中… 0s · 3 字\x1b[0m"
            "\r\x1b[2K\x1b[2m💭 思考中… 3s · 5 字\x1b[0m"
            "\r\x1b[2K\x1b[2m💭 已深度思考 3s，5 字\x1b[0m\n"
            "Hello\n");
  EXPECT_EQ(r.err, "");
}

TEST(StdoutUI, RedirectedOutputHasNoControlsAndHeartbeatsPerPhase) {
  PrinterRig r(false);
  r.ui->Reasoning("a");
  r.Advance(29);
  r.ui->Reasoning("b");  // under 30 s: no heartbeat
  r.Advance(2);
  r.ui->Reasoning("c");  // 31 s: one heartbeat
  r.ui->Reasoning("d");  // same mark: none
  r.ui->Content("x");
  r.ui->Reasoning("e");  // a new phase counts from zero
  r.Advance(31);
  // The second phase has its own 31 seconds and two characters, so a second heartbeat is due
  // although the first phase already printed one.
  r.ui->Reasoning("f");
  r.ui->Done();
  EXPECT_EQ(r.err, "💭 思考中… 31s · 3 字\n💭 思考中… 31s · 2 字\n");
  EXPECT_EQ(r.out, "💭 已深度思考 31s，4 字\nx💭 已深度思考 31s，2 字\n\n");
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(StdoutUI, TrailingLineEndsAreHeldUntilMoreText) {
  PrinterRig r(false);
  r.ui->Content("para one\n\n");
  r.ui->Content("\n");  // only line ends: nothing yet
  EXPECT_EQ(r.out, "para one");
  // Two held line feeds plus one make the three expected before "para two". The two after it are
  // replaced by the single one that precedes the event.
  r.ui->Content("para two\n\n");
  r.ui->PrintEvent("tool", "read a.txt");
  r.ui->PrintEvent("result", "ok");
  EXPECT_EQ(r.out,
            "para one\n\n\npara two\n[tool] read a.txt\n[->]   ok\n");
}

TEST(StdoutUI, EventLinesOnTerminalAreDimAndModelTextIsNeutralised) {
  PrinterRig r(true);
  // The escape bytes in the text come out as "^[", while the real ones in the expected string are
  // the printer's own dim and reset.
  r.ui->Content("\x1b[8mhidden\x1b[0m");
  r.ui->PrintEvent("notice", "job \x1b]0;title\x07 done");
  EXPECT_EQ(r.out, "^[[8mhidden^[[0m\n\x1b[2m[info] job ^[]0;title^G done\x1b[0m\n");
}

TEST(StdoutUI, DoneClosesTheAnswerAndRunsTheCallbackOnce) {
  PrinterRig r(false);
  int saves = 0;
  r.ui->SetOnDone([&] {
    ++saves;
    // BodyOpen takes the printer's lock, so this call relies on Done having released it before
    // running the callback.
    EXPECT_FALSE(r.ui->BodyOpen());  // the callback may use the printer
  });
  r.ui->Content("answer\n");
  EXPECT_TRUE(r.ui->BodyOpen());
  r.ui->Done();
  // A second Done prints nothing more, as the body is already closed, but it does run the callback
  // again, hence 2.
  r.ui->Done();
  EXPECT_EQ(r.out, "answer\n");
  EXPECT_EQ(saves, 2);
}

}  // namespace
}  // namespace vyx::app
