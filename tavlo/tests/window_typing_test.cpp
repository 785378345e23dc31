// What the user types into the window reaches the page whole and in order while the page is busy:
// its web process is stopped while the keys and clicks are given (as a page too busy to take them
// would leave them waiting) and goes on afterwards. Emoji typed into a terminal arrive once.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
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

void Click(const std::string& wid, int x, int y) {
  gtk::Run({"xdotool", "mousemove", "--window", wid, "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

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
  Click(wid, g.w / 2, g.h / 3);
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
    Click(wid, 420, 119);
    testing::WaitFor([&] { return !Providers(home).empty(); }, 3s);
  }
  ASSERT_FALSE(Providers(home).empty()) << "no provider added";
  const std::string url = "http://127.0.0.1:41065/v1", key = "k-typed-key";
  {
    BusyPage busy(tavlo);
    Click(wid, g.w - 300, 264);  // Base URL
    gtk::Run({"xdotool", "type", "--delay", "15", url});
    Click(wid, g.w - 300, 311);  // API Key
    gtk::Run({"xdotool", "type", "--delay", "15", key});
    Click(wid, g.w / 2, g.h - 150);  // the empty page below: the field is left, and saved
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

// Chinese and emoji typed into a terminal tab reach the program in it as typed: its "shell" puts
// the terminal in raw mode and keeps every byte that arrives.
TEST(WindowTyping, EmojiTypedIntoATerminalArriveOnce) {
  testing::DesktopHome home;
  fakes::FakeProvider provider;
  ASSERT_TRUE(provider.Ok()) << provider.StartError();
  ASSERT_TRUE(UseProvider(home, provider));
  const std::string got = home / "arrived", ready = home / "raw";
  ASSERT_TRUE(base::WriteFileAtomic(home / "record.sh",
                                    "#!/bin/sh\nstty raw\n: > '" + ready + "'\nexec cat > '" + got + "'\n", 0755));
  Program tavlo(home, false, {"SHELL=" + home / "record.sh"});
  const std::string wid = ReadyWindow(tavlo);
  ASSERT_FALSE(wid.empty()) << tavlo.Stderr();
  EXPECT_NE(tavlo.ToolText("tavlo_ui_do", {{"action", "side_tab_open"}, {"params", {{"defId", "terminal"}}}}), "");
  ASSERT_TRUE(testing::WaitFor([&] { return base::ReadFile(ready).has_value(); }, 60s)) << tavlo.Stderr();
  gtk::Run({"xdotool", "windowactivate", "--sync", wid});
  const Geometry g = WindowGeometry(wid);
  Click(wid, g.w - 150, g.h / 2);  // into the terminal in the right dock
  const std::vector<std::string> lines = {"中文 😀 x", "😀😀 y", "abc 😀 def"};
  tavlo::testing::BoundKeys keys(base::Join(lines, ""));
  ASSERT_TRUE(keys.Ok());
  std::string want;
  for (const std::string& line : lines) {
    gtk::Run({"xdotool", "type", "--delay", "15", line});
    gtk::Run({"xdotool", "key", "Return"});
    want += line + "\r";
  }
  std::string arrived;
  // Every line ends with its Return.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        arrived = base::ReadFile(got).value_or("");
        return std::count(arrived.begin(), arrived.end(), '\r') == std::ssize(lines);
      },
      60s));
  EXPECT_EQ(arrived, want);
  Shot("tavlo-terminal-typed-emoji");
  CloseCleanly(tavlo);
}

}  // namespace
}  // namespace tavlo::platform::gtk
