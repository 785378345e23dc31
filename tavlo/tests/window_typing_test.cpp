// What the user types into the window reaches the page whole and in order while the page is busy:
// its web process is stopped while the keys and clicks are given (as a page too busy to take them
// would leave them waiting) and goes on afterwards. Text typed into a terminal, composed or not,
// arrives once.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "tavlo/tests/window_program.h"
#include "tavlo/tests/x_keys.h"
#include "testing/fakes/fake_provider.h"

namespace tavlo::platform::gtk {
namespace {

// The program's web processes stopped for the life of the object.
class BusyPage {
 public:
  explicit BusyPage(Program& p) : pages_(WebProcesses(p.Pid())) {
    EXPECT_FALSE(pages_.empty()) << "no web process";
    for (pid_t page : pages_) ::kill(page, SIGSTOP);
  }
  ~BusyPage() {
    for (pid_t page : pages_) ::kill(page, SIGCONT);
  }
  BusyPage(const BusyPage&) = delete;
  BusyPage& operator=(const BusyPage&) = delete;

 private:
  std::vector<pid_t> pages_;
};

// While an answer streams, the user reads it (a click into the chat column), clicks into the
// composer and types the next message: every key lands in it, in order, and Return queues exactly
// that text behind the running answer.
TEST(WindowTyping, KeysTypedWhileAnAnswerStreamsLandInOrder) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  nlohmann::json pieces = nlohmann::json::array();
  for (int i = 0; i < 2400; i++) pieces.push_back("piece " + std::to_string(i) + (i % 10 == 9 ? "\n\n" : " "));
  provider.Script(nlohmann::json{{"content_deltas", pieces}, {"delay_ms", 50}});
  ASSERT_TRUE(UseProvider(home, provider));
  Program tavlo(home);
  const std::string wid = ReadyWindow(tavlo);
  ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
  TypeAndSend(wid, "a long answer please");
  ASSERT_TRUE(testing::WaitFor([&] { return EventsSentTo(provider, "a long answer please") > 20; }, 60s)) << tavlo.Stderr();
  const Geometry g = WindowGeometry(wid);
  ClickAt(wid, g.w / 2, g.h / 3);
  const std::string typed = "typing probe 0123456789";
  {
    BusyPage busy(tavlo);
    TypeAndSend(wid, typed);
  }
  base::Json sessions;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        sessions = IndexedSessions(tavlo);
        for (const auto& [id, entry] : sessions.items()) {
          if (entry.value("unsent", base::Json()) == base::Json::array({{{"text", typed}}})) return true;
        }
        return false;
      },
      60s))
      << sessions.dump();
  Shot("tavlo-typed-while-streaming");
  CloseCleanly(tavlo);
}

// The harness's providers as its settings file holds them.
base::Json Providers(const testing::TempDir& home) {
  auto settings = base::ParseJson(base::ReadFile(home / "vyx/settings.json").value_or(""));
  return settings && settings->is_object() ? settings->value("providers", base::Json::object()) : base::Json::object();
}

// In the settings of a first start (no model yet: the page opens them at the models), a new
// provider's Base URL is typed and the API Key field clicked at once, and the key typed: each
// field keeps what was typed into it.
TEST(WindowTyping, ClickingTheNextFieldWhileTypingSplitsNothing) {
  testing::DesktopHome home;
  Program tavlo(home);
  const std::string wid = ReadyWindow(tavlo);
  ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
  const Geometry g = WindowGeometry(wid);
  // The page draws the models page once it has their settings; nothing it shows tells when, so
  // "add a provider" is clicked until there is one (a click before adds nothing).
  for (int i = 0; i < 20 && Providers(home).empty(); i++) {
    ClickAt(wid, 420, 119);
    testing::WaitFor([&] { return !Providers(home).empty(); }, 3s);
  }
  ASSERT_FALSE(Providers(home).empty()) << "no provider added";
  const std::string url = "http://127.0.0.1:41065/v1", key = "k-typed-key";
  {
    BusyPage busy(tavlo);
    ClickAt(wid, g.w - 300, 264);  // Base URL
    gtk::Run({"xdotool", "type", "--delay", "15", url});
    ClickAt(wid, g.w - 300, 311);  // API Key
    gtk::Run({"xdotool", "type", "--delay", "15", key});
    ClickAt(wid, g.w / 2, g.h - 150);  // the empty page below: the field is left, and saved
  }
  base::Json saved;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        saved = Providers(home);
        for (const auto& [name, p] : saved.items()) {
          if (p.value("base_url", "") == url && p.value("api_key", "") == key) return true;
        }
        return false;
      },
      60s))
      << saved.dump();
  Shot("tavlo-settings-typed");
  CloseCleanly(tavlo);
}

// A terminal tab in the right dock of a running tavlo whose "shell" puts the terminal in raw mode
// and keeps every byte that arrives (the file `arrived` of the home); the click into it leaves
// the keys typed next to the terminal. env: more variables of tavlo's environment.
class RecordedTerminal {
 public:
  explicit RecordedTerminal(const std::vector<std::string>& env = {}) {
    EXPECT_TRUE(provider_.Ok()) << provider_.StartError();
    EXPECT_TRUE(UseProvider(home_, provider_));
    const std::string ready = home_ / "raw";
    EXPECT_TRUE(base::WriteFileAtomic(home_ / "record.sh",
                                      "#!/bin/sh\nstty raw\n: > '" + ready + "'\nexec cat > '" + Arrived() + "'\n", 0755));
    std::vector<std::string> all = {"SHELL=" + home_ / "record.sh"};
    all.insert(all.end(), env.begin(), env.end());
    tavlo_ = std::make_unique<Program>(home_, false, all);
    const std::string wid = ReadyWindow(*tavlo_);
    if (wid.empty()) {
      ADD_FAILURE() << tavlo_->Stderr();
      return;
    }
    EXPECT_NE(tavlo_->ToolText("tavlo_ui_do", {{"action", "side_tab_open"}, {"params", {{"defId", "terminal"}}}}), "");
    if (!testing::WaitFor([&] { return base::ReadFile(ready).has_value(); }, 60s)) {
      ADD_FAILURE() << "the terminal's shell did not start: " << tavlo_->Stderr();
      return;
    }
    gtk::Run({"xdotool", "windowactivate", "--sync", wid});
    const Geometry g = WindowGeometry(wid);
    ClickAt(wid, g.w - 150, g.h / 2);  // into the terminal in the right dock
    ok_ = true;
  }
  ~RecordedTerminal() {
    if (tavlo_) CloseCleanly(*tavlo_);
  }
  RecordedTerminal(const RecordedTerminal&) = delete;
  RecordedTerminal& operator=(const RecordedTerminal&) = delete;

  bool Ok() const { return ok_; }
  std::string Arrived() const { return home_ / "arrived"; }
  // What arrived once `lines` carriage returns did (or the limit passed).
  std::string WaitLines(std::ptrdiff_t lines) {
    std::string arrived;
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          arrived = base::ReadFile(Arrived()).value_or("");
          return std::count(arrived.begin(), arrived.end(), '\r') >= lines;
        },
        60s))
        << arrived;
    return arrived;
  }

 private:
  testing::DesktopHome home_;
  fakes::FakeProvider provider_;
  std::unique_ptr<Program> tavlo_;
  bool ok_ = false;
};

// Chinese and emoji typed into a terminal tab reach the program in it as typed. The display's keys
// are bound before the window starts and stay until it closed: the window manager takes a change
// of the keyboard map as its own and, now and then, let a close by Alt+F4 go by meanwhile.
TEST(WindowTyping, EmojiTypedIntoATerminalArriveOnce) {
  const std::vector<std::string> lines = {"中文 😀 x", "😀😀 y", "abc 😀 def"};
  tavlo::testing::BoundKeys keys(base::Join(lines, ""));
  ASSERT_TRUE(keys.Ok());
  RecordedTerminal term;
  ASSERT_TRUE(term.Ok());
  std::string want;
  for (const std::string& line : lines) {
    gtk::Run({"xdotool", "type", "--delay", "15", line});
    gtk::Run({"xdotool", "key", "Return"});
    want += line + "\r";
  }
  EXPECT_EQ(term.WaitLines(std::ssize(lines)), want);
  Shot("tavlo-terminal-typed-emoji");
}

// Text composed by an input method reaches the program in a terminal tab once: GTK's own input
// method (no daemon), which composes a character from its code (Ctrl+Shift+U, the hex digits,
// Space) through a preedit as every CJK input method does, and from dead keys (bound to spare keys
// of the display, as above).
TEST(WindowTyping, CompositionsTypedIntoATerminalArriveOnce) {
  tavlo::testing::BoundKeys keys("", {"dead_acute", "dead_diaeresis", "dead_circumflex"});
  ASSERT_TRUE(keys.Ok());
  RecordedTerminal term({"GTK_IM_MODULE=gtk-im-context-simple"});
  ASSERT_TRUE(term.Ok());
  auto type = [](const std::string& text) { gtk::Run({"xdotool", "type", "--delay", "15", text}); };
  auto key = [](const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "15"};
    argv.insert(argv.end(), names.begin(), names.end());
    gtk::Run(argv);
  };
  auto code = [&](const std::string& hex) {
    key({"ctrl+shift+u"});
    type(hex);
    key({"space"});
  };
  // a中b文😀c
  type("a");
  code("4e2d");
  type("b");
  code("6587");
  code("1f600");
  type("c");
  key({"Return"});
  // café über âme
  type("caf");
  key({"dead_acute", "e", "space", "dead_diaeresis", "u"});
  type("ber ");
  key({"dead_circumflex", "a"});
  type("me");
  key({"Return"});
  EXPECT_EQ(term.WaitLines(2), "a中b文😀c\rcafé über âme\r");
  Shot("tavlo-terminal-typed-compositions");
}

}  // namespace
}  // namespace tavlo::platform::gtk
