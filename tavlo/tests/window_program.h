// The tavlo program in its window on the test display for the window tests: one run over a home
// (HOME, XDG_CONFIG_HOME, VYX_HOME) that outlives it, with the real vyxh server as its managed
// server, and the harness settings that point that server at a fake provider.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "tavlo/pkg/vyxhserver/listener.h"
#include "tavlo/tests/window_shell.h"
#include "testing/environ.h"
#include "testing/fakes/fake_provider.h"

namespace tavlo::platform::gtk {

// Kills pid's process group when it leads one, else pid alone.
inline void KillGroupOf(pid_t pid) {
  if (pid <= 0) return;
  ::kill(::getpgid(pid) == pid ? -pid : pid, SIGKILL);
}

// One run of tavlo over a home that outlives it.
class Program {
 public:
  // again: a start on a home another run set up (and may still use): its files are left alone.
  // env: more variables of the program's environment ("NAME=value").
  explicit Program(const testing::DesktopHome& home, bool again = false, const std::vector<std::string>& env = {})
      : home_(home), addr_(home.ServerAddr()) {
    const std::string config = Config();
    if (again) {
      // The address the first run set up (a test may have set up another).
      auto cfg = base::ParseJson(base::ReadFile(config + "/config.json").value_or(""));
      if (cfg && cfg->is_object()) addr_ = cfg->value("serverAddr", addr_);
    } else {
      EXPECT_TRUE(base::MkdirAll(config, 0755));
      EXPECT_TRUE(base::MkdirAll(home / "home", 0755));
      EXPECT_TRUE(base::WriteFileAtomic(config + "/config.json",
                                        base::WriteJson(base::Json{{"serverMode", "managed"},
                                                                   {"vyxhBinary", testing::VyxhForTests()},
                                                                   {"serverAddr", addr_}}),
                                        0600));
      // The tool server on a free port of this run (the file then holds the one bound).
      EXPECT_TRUE(base::WriteFileAtomic(config + "/console-mcp.json", R"({"port":0})", 0600));
    }
    base::ProcessOptions o;
    o.argv = {testing::BuiltProgram("tavlo/tavlo")};
    std::vector<std::string> set = {"HOME=" + home / "home", "XDG_CONFIG_HOME=" + home / "xdg", "VYX_HOME=" + home / "vyx"};
    set.insert(set.end(), env.begin(), env.end());
    o.env = testutil::EnvironWith(set);
    o.stdout_mode = base::ProcessOptions::Output::kNull;
    o.stderr_mode = base::ProcessOptions::Output::kFile;
    o.stderr_file = home / "stderr";
    // Its own group: a cleanup ends the program and its web processes by that group's id.
    o.new_process_group = true;
    auto p = base::Process::Start(o);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) proc_ = std::move(*p);
  }
  // A run that did not end by itself is killed with what it started: the managed vyxh server leads
  // a process group of its own, so it is ended by that group's id and not left running.
  ~Program() {
    if (proc_ && !status_) {
      proc_->Signal(SIGSTOP);  // starts nothing more while its children are read
      for (pid_t child : Children(proc_->Pid())) KillGroupOf(child);
      proc_->Signal(SIGKILL);
      status_ = proc_->Wait();
    }
    // A program that died (a signal) stopped no service either; the managed server is the one on
    // this run's own address.
    if (proc_ && !status_->Success() && testing::Listening(addr_)) KillGroupOf(vyxhserver::ListenerPid(addr_));
  }

  std::string Config() const { return home_ / "xdg/tavlo"; }
  const std::string& ServerAddr() const { return addr_; }
  std::string Stderr() const { return base::ReadFile(home_ / "stderr").value_or(""); }

  // The X window "Tavlo", once it shows (GTK's hidden leader window has the title too).
  std::string Window() {
    std::string wid;
    EXPECT_TRUE(testing::WaitFor(
        [&] { return !(wid = gtk::Run({"xdotool", "search", "--onlyvisible", "--name", "^Tavlo$"})).empty(); }, 20s));
    return wid.substr(0, wid.find('\n'));
  }

  // The result of one tools/call on the desktop's tool server (null when it cannot be reached).
  base::Json Tool(const std::string& name, const base::Json& args) {
    base::http::ClientOptions co;
    co.proxy_from_env = false;
    base::http::Client client(co);
    base::Result<base::http::Response> res = base::Errf("no tool server");
    // A run on a home an earlier run used listens on the port the file names before it writes its
    // own token there: until then the file's token is refused.
    bool answered = testing::WaitFor(
        [&] {
          auto cfg = base::ParseJson(base::ReadFile(Config() + "/console-mcp.json").value_or(""));
          if (!cfg || !cfg->is_object() || cfg->value("port", 0) == 0) return false;
          const std::string addr = "127.0.0.1:" + std::to_string((*cfg)["port"].get<int>());
          if (!testing::Listening(addr)) return false;
          base::http::Request req{"POST", "http://" + addr + "/mcp",
                                  {{"Authorization", "Bearer " + cfg->value("token", "")}, {"Content-Type", "application/json"}},
                                  base::WriteJson(base::Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                                             {"params", {{"name", name}, {"arguments", args}}}})};
          res = client.Do(base::Context::Background(), req);
          return !res || res->status != 401;
        },
        20s);
    EXPECT_TRUE(answered) << "no tool server that takes the token of its file";
    EXPECT_TRUE(res) << res.error().Message();
    if (!answered || !res) return nullptr;
    auto doc = base::ParseJson(res->body);
    EXPECT_TRUE(doc) << res->body;
    return doc ? (*doc)["result"] : base::Json();
  }
  // The text of a tool's first item ("" when none).
  std::string ToolText(const std::string& name, const base::Json& args) {
    base::Json r = Tool(name, args);
    return r.is_object() && r.contains("content") ? r["content"][0].value("text", "") : "";
  }

  // GET path of the managed server with its token: the JSON answer, or null unless it answered 200.
  base::Json ServerGet(const std::string& path) const {
    base::http::ClientOptions co;
    co.proxy_from_env = false;
    base::http::Client client(co);
    const std::string token = base::TrimSpace(base::ReadFile(Config() + "/server-data/token").value_or(""));
    base::http::Request req{"GET", "http://" + addr_ + path, {{"Authorization", "Bearer " + token}}, ""};
    auto res = client.Do(base::Context::Background(), req);
    return res && res->status == 200 ? base::ParseJson(res->body).value_or(base::Json()) : base::Json();
  }

  pid_t Pid() const { return proc_->Pid(); }
  // To tavlo alone, as a user's kill would (not to its group).
  void Signal(int sig) { ::kill(proc_->Pid(), sig); }

  // Waits for the exit status (nullopt when still running after limit).
  std::optional<base::ExitStatus> WaitExit(std::chrono::milliseconds limit) {
    status_ = proc_->WaitFor(limit);
    return status_;
  }
  // Closes the window through the window manager (alt+F4) and waits for the exit status.
  std::optional<base::ExitStatus> Close() {
    const std::string window = Window();
    gtk::Run({"xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"});
    status_ = proc_->WaitFor(20s);
    // Tells a close the window manager never passed on from a shutdown that hangs.
    if (!status_) {
      const bool shown = gtk::Run({"xdotool", "search", "--onlyvisible", "--name", "^Tavlo$"}).find(window) != std::string::npos;
      ADD_FAILURE() << "still running 20 s after the close; the window is " << (shown ? "still shown" : "gone")
                    << "; its log:\n" << Stderr();
    }
    return status_;
  }

 private:
  const testing::DesktopHome& home_;
  std::string addr_;
  std::unique_ptr<base::Process> proc_;
  std::optional<base::ExitStatus> status_;
};

// Harness settings in home whose one model "fake/m", the default, is the provider's.
inline bool UseProvider(const testing::TempDir& home, const fakes::FakeProvider& provider) {
  return base::MkdirAll(home / "vyx", 0755) &&
         base::WriteFileAtomic(
             home / "vyx/settings.json",
             base::WriteJson(base::Json{{"providers", {{"fake", {{"base_url", provider.BaseUrl()}, {"api_key", "k"}, {"models", {"m"}}}}}},
                                        {"default", "fake/m"}}),
             0600)
             .has_value();
}

// The composer spans the chat column at the bottom of the window: a click into it, the text typed,
// Enter. The window is made the active one first, as it is when a user types into it: keys go to
// the window that has the focus, which a click alone leaves to the window manager.
inline void TypeAndSend(const std::string& wid, const std::string& text) {
  gtk::Run({"xdotool", "windowactivate", "--sync", wid});
  Geometry g = WindowGeometry(wid);
  ClickAt(wid, g.w / 2 + 100, g.h - 65);
  gtk::Run({"xdotool", "type", "--delay", "15", text});
  gtk::Run({"xdotool", "key", "Return"});
}

// How many events of its streamed answer the provider has sent so far to the first request whose
// body names text (0 before there is one).
inline int EventsSentTo(fakes::FakeProvider& provider, const std::string& text) {
  for (const nlohmann::json& r : provider.Requests()) {
    if (r.value("raw_body", "").find(text) != std::string::npos) return r.value("events_sent", 0);
  }
  return 0;
}

// The last message of each request the provider was sent, in order, as JSON (for a failure's text).
inline std::string AskedTexts(fakes::FakeProvider& provider) {
  base::Json asked = base::Json::array();
  for (const nlohmann::json& r : provider.Requests()) {
    auto body = base::ParseJson(r.value("raw_body", ""));
    const base::Json messages = body && body->is_object() ? body->value("messages", base::Json::array()) : base::Json::array();
    asked.push_back(messages.is_array() && !messages.empty() ? messages.back().value("content", base::Json()) : base::Json());
  }
  return asked.dump();
}

// The conversations the managed server lists (archived ones left out).
inline std::vector<base::Json> Conversations(Program& p) {
  std::vector<base::Json> out;
  for (const base::Json& c : p.ServerGet("/v1/conversations").value("data", base::Json::array())) {
    if (!c.value("archived", false)) out.push_back(c);
  }
  return out;
}

// The provider's requests whose messages name text.
inline std::vector<nlohmann::json> RequestsWith(fakes::FakeProvider& provider, const std::string& text) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& r : provider.Requests()) {
    if (r.dump().find(text) != std::string::npos) out.push_back(r);
  }
  return out;
}

// The page shows the session: the interface state it reports names it.
inline bool Shows(Program& p, const std::string& id) {
  return p.ToolText("tavlo_ui_state", base::Json::object()).find("\"activeSessionId\":\"" + id + "\"") != std::string::npos;
}

// An answer far longer than any test: only a kill or a close ends it.
inline nlohmann::json EndlessAnswer() {
  nlohmann::json pieces = nlohmann::json::array();
  for (int i = 0; i < 600; i++) pieces.push_back("piece " + std::to_string(i) + " ");
  return {{"content_deltas", pieces}, {"delay_ms", 100}};
}

// Enter in the composer until the provider is asked about text. Nothing the page shows tells when
// a kept message is back in the composer; an Enter into the empty composer before that sends
// nothing.
inline bool EnterUntilAsked(const std::string& wid, fakes::FakeProvider& provider, const std::string& text) {
  for (int i = 0; i < 10 && RequestsWith(provider, text).empty(); i++) {
    TypeAndSend(wid, "");
    testing::WaitFor([&] { return !RequestsWith(provider, text).empty(); }, 5s);
  }
  return !RequestsWith(provider, text).empty();
}

// The chat sessions the page keeps in the desktop's configuration folder, by conversation id.
inline base::Json IndexedSessions(Program& p) {
  auto index = base::ParseJson(base::ReadFile(p.Config() + "/index-app.json").value_or(""));
  return index && index->is_object() ? index->value("sessions", base::Json::object()) : base::Json::object();
}

// The page has drawn its shell once it reports the interface state to the tool server.
inline bool ShellReady(Program& p) {
  return testing::WaitFor([&] { return p.ToolText("tavlo_ui_state", base::Json::object()).find("\"nav\"") != std::string::npos; }, 60s);
}

// Closes the window; the program ends cleanly.
inline void CloseCleanly(Program& p) {
  auto status = p.Close();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << p.Stderr();
}

// The program's window once the page has drawn its shell in it ("" when it does not).
inline std::string ReadyWindow(Program& p) {
  std::string wid = p.Window();
  return ShellReady(p) ? wid : "";
}

}  // namespace tavlo::platform::gtk
