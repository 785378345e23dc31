// The desktop as a whole program on a display (run it under tavlo/tests/with_display.sh):
//
//   desktop_bench TAVLO VYXH [--only start|idle|typing|stream|memory|long|messages] [--runs N] [--idle-s S] [--messages N] [--steady N]
//
// Every run of tavlo has a home of its own (HOME, XDG_CONFIG_HOME, VYX_HOME), the managed vyxh
// server, a model provider stand-in of this program on 127.0.0.1 and the download hosts pointed at
// this program too (every path answers 404): nothing leaves loopback. The figures are the desktop's
// own processes: tavlo-window and every process below it (WebKit's web and network processes, the
// managed server, its watchdog and what the server starts).
//
// - start: exec of tavlo until its window shows (the middle of the screen changes) and until the
//   shell is painted (a grid of points over the window shows the shell's layout: several colours,
//   the shell's background among them). The first start makes the profile; the next N use it
//   (warm: the page cache and the profile are there), each closed through the window manager.
// - idle: one conversation answered (made through the server, then shown through the desktop's
//   tool server, as the agent's interface tools do), no turn running: processor time (user and
//   system) of the desktop's processes over S seconds, per process; then again with the terminal
//   and browser panels open.
// - idle states: nothing focused; the composer focused after sending a message; the terminal panel
//   open but not focused; the terminal focused; the terminal and browser panels open.
// - typing: 35 characters typed (xdotool, 12 ms apart) into the composer, once with nothing
//   streaming and once while a long answer streams (a piece of 40 bytes every 25 ms, 8 s into
//   it): how long after the last key the composer last changes on the screen.
// - stream: an answer streamed 20 pieces a second (about 40 bytes each) into the shown session:
//   processor time per process, per second and per piece over 10 s; then with a busy loop on every
//   core, the same and the typing delay while it streams (--runs times).
// - memory: a conversation of N messages (made through the server, each answer a markdown text of
//   about 30 lines with a code block and a list) shown in the window: resident and proportional
//   memory of the main web process and of all the desktop's processes; then with both panels open.
// - long: a long session (not part of the default set): the main web process's memory with a
//   conversation of 25 messages shown and, in another desktop, with one of N, and its growth per
//   message between the two; with each shown, idle over S seconds and an answer streamed into it
//   at 20 pieces a second (as "stream").
// - messages: what each message sent keeps (not part of the default set): N messages typed into
//   the composer of one session and sent with Enter, each answered before the next, after a first
//   10; the main web process's memory after an idle pause of S seconds and a full collection of
//   the page's objects (asked for through WebKit's remote inspector, by node) before and after
//   them, and the growth per message. With --steady N, more messages in steps of the same count,
//   each step read the same way, until N are sent after the first 10; the step after those is the
//   figure of a session already worked in, without what the process fills in its first hundreds.
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/process.h"
#include "bench/tavlo/bench_proc.h"
#include "testing/environ.h"
#include "testing/held_port.h"
#include "base/text.h"

namespace {

using bench::RunOut;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace http = base::http;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "desktop_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename F>
bool WaitFor(F&& ok, std::chrono::milliseconds limit, std::chrono::milliseconds step = 50ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(step);
  }
  return ok();
}



// ---- the processes of one run

struct ProcInfo {
  pid_t pid = 0, parent = 0;
  std::string name;
  uint64_t ticks = 0;  // user + system
};

std::optional<ProcInfo> ReadProc(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.name = stat->substr(open + 1, close - open - 1);
  std::istringstream rest(stat->substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // After the name: state(0) ppid(1) ... utime(11) stime(12)
  if (f.size() < 13) return std::nullopt;
  p.parent = pid_t(std::atoi(f[1].c_str()));
  p.ticks = std::stoull(f[11]) + std::stoull(f[12]);
  return p;
}

// root and every process below it.
std::vector<ProcInfo> Tree(pid_t root) {
  std::vector<ProcInfo> all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename();
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    if (auto p = ReadProc(pid_t(std::atoi(n.c_str())))) all.push_back(*p);
  }
  std::set<pid_t> in{root};
  std::vector<ProcInfo> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (!in.count(p.pid) && in.count(p.parent)) {
        in.insert(p.pid);
        grew = true;
      }
    }
  }
  for (const auto& p : all) {
    if (in.count(p.pid)) out.push_back(p);
  }
  return out;
}

// kB from a "Key:   N kB" line of a /proc file.
uint64_t KbField(const std::string& text, std::string_view key) {
  size_t at = text.find(std::string(key) + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10);
}

struct Mem {
  uint64_t rss_kb = 0, pss_kb = 0;
};
Mem MemOf(pid_t pid) {
  Mem m;
  m.rss_kb = KbField(base::ReadFile("/proc/" + std::to_string(pid) + "/status").value_or(""), "VmRSS");
  m.pss_kb = KbField(base::ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup").value_or(""), "Pss");
  return m;
}

double MB(uint64_t kb) { return double(kb) / 1024.0; }

// ---- screen

unsigned PixelAt(const guchar* pixels, int stride, int channels, int x, int y) {
  const guchar* p = pixels + y * stride + x * channels;
  return (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
}

constexpr unsigned kShellBackground = 0x17181d;

// What the screen shows: its centre pixel, and how many colours a few rows of points across the
// whole screen hold. Before the page paints they hold the root's black, the window's frame and its
// plain background; the shell adds its own background, its columns' borders and text.
struct Look {
  unsigned centre = 0;
  int colours = 0;
  bool background = false;  // the shell's background among them
};
Look LookNow() {
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  Look l;
  std::set<unsigned> seen;
  // Rows of single pixels: a whole screen read every few milliseconds would hold the X server
  // from the window being measured.
  for (int y = 25; y < h; y += 50) {
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, y, w, 1);
    if (!pb) return l;
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    int ch = gdk_pixbuf_get_n_channels(pb);
    for (int x = 0; x < w; x += 2) seen.insert(PixelAt(px, 0, ch, x, 0));
    if (y == 25 + (h / 2 - 25) / 50 * 50) l.centre = PixelAt(px, 0, ch, w / 2, 0);
    g_object_unref(pb);
  }
  l.colours = int(seen.size());
  l.background = seen.count(kShellBackground) > 0;
  return l;
}

// ---- the peers on loopback

std::string Chunk(const std::string& content) {
  return "data: " +
         base::WriteJson(base::Json{{"id", "chatcmpl-bench"},
                                    {"object", "chat.completion.chunk"},
                                    {"created", 1700000000},
                                    {"model", "m"},
                                    {"choices", {{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}}}}) +
         "\n\n";
}

const std::string kEnd =
    R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
    R"("model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n"
    R"(data: {"id":"chatcmpl-bench","choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":300}})" "\n\n"
    "data: [DONE]\n\n";

// An answer of about 30 lines: a heading, prose, a list, a code block, a table.
std::string Answer(int n) {
  std::string a = "## 第 " + std::to_string(n) + " 个回答\n\n";
  for (int i = 0; i < 4; i++) {
    a += "This paragraph explains step " + std::to_string(i) +
         " of the change in some detail, with `inline code`, **bold words** and a [link](https://example.invalid/" +
         std::to_string(i) + ").\n\n";
  }
  for (int i = 0; i < 6; i++) a += "- item " + std::to_string(i) + ": 说明这一项做了什么\n";
  a += "\n```cpp\n";
  for (int i = 0; i < 10; i++) a += "int value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  a += "```\n\n| key | value |\n|---|---|\n| a | 1 |\n| b | 2 |\n";
  return a;
}

// A long answer: kLongBlocks of the blocks of Answer, about 60 KB.
constexpr int kLongBlocks = 40;
constexpr char kLongAsk[] = "LONG ANSWER";
// The same long answer at 20 pieces a second (about 75 s).
constexpr char kPacedAsk[] = "PACED ANSWER";

// The model provider stand-in and the download hosts: chat completions stream an answer in pieces
// of about 40 bytes (a request that holds kLongAsk: a long answer, one piece every 25 ms, as a
// fast model sends; one that holds kPacedAsk: the same, one piece every 50 ms, counted);
// /v1/models names "m"; everything else 404.
class Peers {
 public:
  Peers() {
    http::ServerOptions o;
    o.router = [this](const http::ServerRequest& head) -> http::Route {
      if (head.method == "POST" && head.path == "/v1/chat/completions") {
        return {[this](const http::ServerRequest& req, http::ServerResponse& res) {
                  int n = ++answers_;
                  const bool paced = req.body.find(kPacedAsk) != std::string::npos;
                  const bool long_answer = paced || req.body.find(kLongAsk) != std::string::npos;
                  const auto gap = paced ? 50ms : long_answer ? 25ms : 0ms;
                  res.event_stream = [this, n, long_answer, paced, gap](http::EventStream& s) {
                    std::string text;
                    for (int b = 0; b < (long_answer ? kLongBlocks : 1); b++) text += Answer(n * 100 + b) + "\n";
                    for (size_t i = 0; i < text.size(); i += 40) {
                      size_t end = std::min(text.size(), i + 40);
                      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
                      if (!s.Write(Chunk(text.substr(i, end - i)))) return;
                      if (paced) ++paced_pieces_;
                      if (gap > 0ms) std::this_thread::sleep_for(gap);
                      i = end - 40;
                    }
                    s.Write(kEnd);
                    ++finished_;
                  };
                },
                size_t(64) << 20,
                {}};
      }
      if (head.path == "/v1/models") {
        return {[](const http::ServerRequest&, http::ServerResponse& res) {
                  res.SetJson(R"({"object":"list","data":[{"id":"m","object":"model"}]})");
                },
                0,
                {}};
      }
      if (head.path == "/page") {
        return {[](const http::ServerRequest&, http::ServerResponse& res) {
                  res.content_type = "text/html; charset=utf-8";
                  res.body = "<!doctype html><title>bench page</title><h1>A page in the browser panel</h1><p>Plain text.</p>";
                },
                0,
                {}};
      }
      return {};  // 404: the download hosts have nothing
    };
    server_ = std::make_unique<http::Server>(std::move(o));
    auto port = server_->Start("127.0.0.1", 0);
    if (!port) Die("peers: " + port.error().Message());
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  const std::string& Base() const { return base_; }
  // Pieces of paced answers sent so far.
  int PacedPieces() const { return paced_pieces_; }
  // Answers sent whole so far.
  int Finished() const { return finished_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::string base_;
  std::atomic<int> answers_{0};
  std::atomic<int> paced_pieces_{0};
  std::atomic<int> finished_{0};
};

// ---- one run of tavlo

class Desktop {
 public:
  // server_port: held for the managed server of every run on the home.
  Desktop(const std::string& tavlo, const std::string& vyxh, const Peers& peers, const std::string& home,
          const testutil::ServerPort& server_port)
      : tavlo_(tavlo), vyxh_(vyxh), peers_(peers), home_(home), addr_(server_port.Addr()) {
    if (!base::FileExists(Config() + "/config.json")) {
      (void)base::MkdirAll(Config(), 0755);
      (void)base::MkdirAll(home_ + "/home", 0755);
      (void)base::MkdirAll(home_ + "/vyx", 0755);
      (void)base::WriteFileAtomic(Config() + "/config.json",
                                  base::WriteJson(base::Json{{"serverMode", "managed"}, {"vyxhBinary", vyxh_}, {"serverAddr", addr_}}),
                                  0600);
      (void)base::WriteFileAtomic(Config() + "/console-mcp.json", R"({"port":0})", 0600);
      (void)base::WriteFileAtomic(
          home_ + "/vyx/settings.json",
          base::WriteJson(base::Json{{"providers", {{"fake", {{"base_url", peers_.Base() + "/v1"}, {"api_key", "k"}, {"models", {"m"}}}}}},
                                     {"default", "fake/m"}}),
          0600);
    }
  }
  ~Desktop() { Stop(); }

  std::string Config() const { return home_ + "/xdg/tavlo"; }

  // extra_env: more variables for this run (WebKit's inspector server for a collection).
  void Start(const std::vector<std::string>& extra_env = {}) {
    base::ProcessOptions o;
    o.argv = {tavlo_};
    std::vector<std::string> env = {"HOME=" + home_ + "/home", "XDG_CONFIG_HOME=" + home_ + "/xdg",
                                    "VYX_HOME=" + home_ + "/vyx", "OPENAI_BASE_URL=" + peers_.Base() + "/v1",
                                    "TAVLO_DOWNLOAD_BASE=" + peers_.Base() + "/dl/",
                                    "VYX_DOWNLOAD_BASE=" + peers_.Base() + "/dl/vyx-harness/"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    o.env = testutil::EnvironWith(env);
    o.stdout_mode = base::ProcessOptions::Output::kNull;
    o.stderr_mode = base::ProcessOptions::Output::kFile;
    o.stderr_file = home_ + "/stderr";
    o.new_process_group = true;
    auto p = base::Process::Start(o);
    if (!p) Die("start tavlo: " + p.error().Message());
    proc_ = std::move(*p);
  }

  pid_t Pid() const { return proc_ ? proc_->Pid() : 0; }

  std::string Window() {
    std::string wid;
    WaitFor([&] { return !(wid = RunOut({"xdotool", "search", "--onlyvisible", "--name", "^Tavlo$"})).empty(); }, 30s);
    return wid.substr(0, wid.find('\n'));
  }

  void Stop() {
    if (!proc_) return;
    std::string wid = Window();
    if (!wid.empty()) RunOut({"xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4"});
    if (!proc_->WaitFor(20s)) {
      std::fprintf(stderr, "tavlo did not end after its window closed; killed\n");
      proc_->Signal(SIGKILL);
      proc_->Wait();
    }
    proc_.reset();
  }

  // The managed server's API with its token.
  base::Result<base::Json> Api(const std::string& method, const std::string& path, const base::Json& body = nullptr) {
    std::string token = base::TrimSpace(base::ReadFile(Config() + "/server-data/token").value_or(""));
    http::ClientOptions co;
    co.proxy_from_env = false;
    http::Client client(co);
    http::Request req{method, "http://" + addr_ + path, {{"Authorization", "Bearer " + token}}, ""};
    if (!body.is_null()) {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = base::WriteJson(body);
    }
    auto res = client.Do(base::Context::Background(), req);
    if (!res) return base::Err(res.error());
    if (res->status != 200) return base::Errf("{} {}: {} {}", method, path, res->status, res->body);
    return base::ParseJson(res->body);
  }

  bool ServerUp() { return base::FileExists(Config() + "/server-data/token") && Api("GET", "/v1/health").has_value(); }

  // A conversation of `messages` user messages, each answered; its id.
  std::string Conversation(int messages) {
    std::string prev;
    for (int i = 0; i < messages; i++) {
      base::Json body{{"model", "fake/m"}, {"input", "问题 " + std::to_string(i) + ": please explain the next step"}};
      if (!prev.empty()) body["previous_response_id"] = prev;
      auto r = Api("POST", "/v1/responses", body);
      if (!r) Die("conversation: " + r.error().Message());
      prev = r->value("id", "");
    }
    // "resp_<conversation>_<n>"
    std::string id = prev.substr(5);
    return id.substr(0, id.rfind('_'));
  }

  // One tools/call on the desktop's tool server; its first text.
  std::string Tool(const std::string& name, const base::Json& args) {
    auto cfg = base::ParseJson(base::ReadFile(Config() + "/console-mcp.json").value_or(""));
    if (!cfg || !cfg->is_object() || cfg->value("port", 0) == 0) return "";
    http::ClientOptions co;
    co.proxy_from_env = false;
    http::Client client(co);
    http::Request req{"POST",
                      "http://127.0.0.1:" + std::to_string((*cfg)["port"].get<int>()) + "/mcp",
                      {{"Authorization", "Bearer " + cfg->value("token", "")}, {"Content-Type", "application/json"}},
                      base::WriteJson(base::Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                                 {"params", {{"name", name}, {"arguments", args}}}})};
    auto res = client.Do(base::Context::Background(), req);
    if (!res) return "";
    auto doc = base::ParseJson(res->body);
    if (!doc || !(*doc)["result"].is_object() || !(*doc)["result"].contains("content")) return "";
    return (*doc)["result"]["content"][0].value("text", "");
  }
  std::string UiState() { return Tool("tavlo_ui_state", base::Json::object()); }
  void UiDo(const std::string& action, const base::Json& params) {
    Tool("tavlo_ui_do", base::Json{{"action", action}, {"params", params}});
  }

  // Shows a conversation in the window: the page lists it after its next refresh.
  bool Focus(const std::string& id) {
    return WaitFor(
        [&] {
          UiDo("focus_session", {{"id", id}});
          std::this_thread::sleep_for(1s);
          return UiState().find("\"activeSessionId\":\"" + id + "\"") != std::string::npos;
        },
        60s, 0ms);
  }

  void OpenTerminal() { UiDo("side_tab_open", {{"defId", "terminal"}}); }
  void OpenBrowser() { UiDo("open_browser", {{"url", peers_.Base() + "/page"}}); }

  // A click at (x, y) of the window; negative values count from its right or bottom edge.
  void Click(int x, int y) {
    std::string wid = Window();
    Geo g = GeometryOf(wid);
    RunOut({"xdotool", "mousemove", "--window", wid, "--sync", std::to_string(x < 0 ? g.w + x : x), std::to_string(y < 0 ? g.h + y : y),
            "click", "1"});
  }
  // The composer's field spans the chat column at the bottom of the window.
  void ClickComposer() {
    Geo g = GeometryOf(Window());
    Click(g.w / 2 + 100, g.h - 65);
  }
  void Type(const std::string& text) { RunOut({"xdotool", "type", "--delay", "12", text}); }
  void Key(const std::string& key) { RunOut({"xdotool", "key", "--clearmodifiers", key}); }

  struct Geo {
    int x = 0, y = 0, w = 0, h = 0;
  };
  static Geo GeometryOf(const std::string& wid) {
    Geo g;
    for (const std::string& line : base::Split(RunOut({"xdotool", "getwindowgeometry", "--shell", wid}), "\n")) {
      auto value = [&](size_t skip) { return std::atoi(line.c_str() + skip); };
      if (base::HasPrefix(line, "X=")) g.x = value(2);
      if (base::HasPrefix(line, "Y=")) g.y = value(2);
      if (base::HasPrefix(line, "WIDTH=")) g.w = value(6);
      if (base::HasPrefix(line, "HEIGHT=")) g.h = value(7);
    }
    return g;
  }

 private:
  std::string tavlo_, vyxh_;
  const Peers& peers_;
  std::string home_;
  std::string addr_;
  std::unique_ptr<base::Process> proc_;
};

struct StartRun {
  double shown_ms = -1, painted_ms = -1;
};

StartRun TimeStart(Desktop& d) {
  StartRun r;
  const unsigned before = LookNow().centre;
  auto t0 = Clock::now();
  d.Start();
  static const bool trace = std::getenv("DESKTOP_BENCH_TRACE") != nullptr;
  Look last;
  while (Clock::now() - t0 < 30s) {
    Look l = LookNow();
    if (trace && (l.centre != last.centre || l.colours != last.colours)) {
      std::printf("  %7.0f ms: centre %06x, %d colours%s\n", Ms(Clock::now() - t0), l.centre, l.colours,
                  l.background ? ", the shell's background among them" : "");
      last = l;
    }
    if (r.shown_ms < 0 && l.centre != before) r.shown_ms = Ms(Clock::now() - t0);
    if (l.colours >= 8 && l.background) {
      r.painted_ms = Ms(Clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void StartFigures(const std::string& tavlo, const std::string& vyxh, const Peers& peers, const std::string& dir, int runs) {
  std::string home = dir + "/start";
  std::vector<double> shown, painted;
  testutil::ServerPort server_port;
  for (int i = 0; i <= runs; i++) {
    Desktop d(tavlo, vyxh, peers, home, server_port);
    StartRun r = TimeStart(d);
    // Let it settle (server up, profile written) before closing, so the next start is warm.
    WaitFor([&] { return d.ServerUp(); }, 30s);
    std::this_thread::sleep_for(1s);
    d.Stop();
    std::printf("start %s: window shown %.0f ms, shell painted %.0f ms\n", i == 0 ? "fresh profile" : ("warm " + std::to_string(i)).c_str(),
                r.shown_ms, r.painted_ms);
    std::fflush(stdout);
    if (i == 0) continue;
    if (r.shown_ms >= 0) shown.push_back(r.shown_ms);
    if (r.painted_ms >= 0) painted.push_back(r.painted_ms);
  }
  std::printf("start, %d warm runs: window shown median %.0f ms; shell painted median %.0f ms, worst %.0f ms\n", runs, Median(shown),
              Median(painted), painted.empty() ? -1.0 : *std::max_element(painted.begin(), painted.end()));
}

// Processor time (user and system, seconds) of the desktop's processes by process name over a
// stretch of wall time.
struct CpuUse {
  std::map<std::string, double> by_name;
  double total = 0, wall_s = 0;
};

// Processor time of the desktop's processes while during() runs.
template <typename F>
CpuUse CpuDuring(Desktop& d, F&& during) {
  const double hz = double(sysconf(_SC_CLK_TCK));
  std::map<pid_t, ProcInfo> before;
  for (const auto& p : Tree(d.Pid())) before[p.pid] = p;
  auto t0 = Clock::now();
  during();
  CpuUse use;
  use.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& p : Tree(d.Pid())) {
    uint64_t start = before.count(p.pid) ? before[p.pid].ticks : 0;
    double s = double(p.ticks - start) / hz;
    use.by_name[p.name] += s;
    use.total += s;
  }
  return use;
}

// Processor time of the desktop's processes over `secs`, by process name.
void Idle(Desktop& d, int secs, const std::string& what) {
  if (std::getenv("DESKTOP_BENCH_TRACE")) {
    // Does anything on the screen change while idle? (screenshots 200 ms apart)
    for (int i = 0; i < 8; i++) {
      RunOut({"import", "-window", "root", "/tmp/desktop-bench-idle-" + std::to_string(i) + ".png"});
      std::this_thread::sleep_for(200ms);
    }
  }
  CpuUse use = CpuDuring(d, [secs] { std::this_thread::sleep_for(std::chrono::seconds(secs)); });
  std::printf("idle %s: %.2f s of processor time in %.0f s = %.2f %% of one core\n", what.c_str(), use.total, use.wall_s,
              100.0 * use.total / use.wall_s);
  for (const auto& [name, s] : use.by_name) {
    if (s > 0) std::printf("    %-20s %.2f s\n", name.c_str(), s);
  }
  std::fflush(stdout);
}

// A digest of the screen's pixels over the composer's text line (from 80 to 52 pixels above the
// window's bottom, across the middle of the chat column): nothing else draws there.
uint64_t ComposerLook(const Desktop::Geo& g) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, g.x + g.w * 28 / 100, g.y + g.h - 80, g.w * 34 / 100, 28);
  if (!pb) return 0;
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  const size_t n = size_t(gdk_pixbuf_get_rowstride(pb)) * size_t(gdk_pixbuf_get_height(pb));
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ px[i]) * 1099511628211ull;
  g_object_unref(pb);
  return h;
}

// Types 35 characters into the focused composer and reports how long after the last key was sent
// the composer last changed on the screen (read every 5 ms; done when it stays the same for 2 s).
void TypingDelay(Desktop& d, const std::string& what) {
  const Desktop::Geo g = Desktop::GeometryOf(d.Window());
  const std::string text = "typed while it streams 0123456789ab";
  uint64_t look = ComposerLook(g);
  auto t0 = Clock::now();
  d.Type(text);
  auto sent = Clock::now();
  auto last_change = t0, first_change = Clock::time_point{};
  while (Clock::now() - last_change < 2s && Clock::now() - t0 < 30s) {
    uint64_t now = ComposerLook(g);
    if (now != look) {
      look = now;
      last_change = Clock::now();
      if (first_change == Clock::time_point{}) first_change = last_change;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::printf("typing %s: %zu characters sent in %.0f ms; first shown %.0f ms after the first key, the last %.0f ms after the last key\n",
              what.c_str(), text.size(), Ms(sent - t0), first_change == Clock::time_point{} ? -1.0 : Ms(first_change - t0),
              Ms(last_change - sent));
  std::fflush(stdout);
  d.Key("ctrl+a");
  d.Key("BackSpace");
}

// A busy loop on every core (processes of their own, at the same priority as the desktop's) for
// as long as it lives.
class CpuLoad {
 public:
  CpuLoad() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < cores; i++) {
      base::ProcessOptions o;
      o.argv = {"sh", "-c", "while :; do :; done"};
      o.stdout_mode = o.stderr_mode = base::ProcessOptions::Output::kNull;
      if (auto p = base::Process::Start(std::move(o))) loops_.push_back(std::move(*p));
    }
  }
  ~CpuLoad() {
    for (auto& p : loops_) p->Signal(SIGKILL);
    for (auto& p : loops_) p->Wait();
  }
  size_t Loops() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<base::Process>> loops_;
};

// Processor time of the desktop's processes over `secs` of a paced answer streaming: per process,
// per second and per piece the provider sent meanwhile.
void StreamCpu(Desktop& d, const Peers& peers, int secs, const std::string& what) {
  const int pieces0 = peers.PacedPieces();
  CpuUse use = CpuDuring(d, [secs] { std::this_thread::sleep_for(std::chrono::seconds(secs)); });
  const int pieces = peers.PacedPieces() - pieces0;
  std::printf("stream %s: %d pieces in %.1f s; all processes %.1f %% of one core, %.2f ms a piece\n", what.c_str(), pieces,
              use.wall_s, 100.0 * use.total / use.wall_s, pieces ? 1000.0 * use.total / pieces : -1.0);
  for (const auto& [name, s] : use.by_name) {
    if (s > 0) {
      std::printf("    %-20s %5.1f %% of one core  %6.2f ms a piece\n", name.c_str(), 100.0 * s / use.wall_s,
                  pieces ? 1000.0 * s / pieces : -1.0);
    }
  }
  std::fflush(stdout);
}

void MemoryFigures(Desktop& d, const std::string& what, pid_t main_web) {
  uint64_t rss = 0, pss = 0;
  std::printf("memory %s:\n", what.c_str());
  for (const auto& p : Tree(d.Pid())) {
    Mem m = MemOf(p.pid);
    rss += m.rss_kb;
    pss += m.pss_kb;
    std::printf("    %-20s %6d  RSS %7.1f MB  PSS %7.1f MB%s\n", p.name.c_str(), p.pid, MB(m.rss_kb), MB(m.pss_kb),
                p.pid == main_web ? "  (main web process)" : "");
  }
  std::printf("    all                        RSS %7.1f MB  PSS %7.1f MB\n", MB(rss), MB(pss));
  std::fflush(stdout);
}

// The web process of the interface: the only one before the browser panel opens.
pid_t MainWebProcess(Desktop& d) {
  for (const auto& p : Tree(d.Pid())) {
    if (p.name.find("WebKitWebProces") != std::string::npos) return p.pid;
  }
  return 0;
}

bool Ready(Desktop& d) {
  return WaitFor([&] { return d.ServerUp() && !d.UiState().empty() && d.UiState().front() == '{'; }, 60s, 200ms);
}

// What a long session costs: memory at 25 and at `messages` messages, idle and streaming at that length.
void LongSession(const std::string& tavlo, const std::string& vyxh, Peers& peers, const std::string& dir, int messages, int idle_s) {
  constexpr int kShort = 25;
  double short_rss = 0;
  std::vector<int> lengths = {kShort};
  if (messages != kShort) lengths.push_back(messages);  // --messages 25: the short desktop alone
  for (int n : lengths) {
    const std::string home = dir + "/long-" + std::to_string(n);
    testutil::ServerPort server_port;
    Desktop d(tavlo, vyxh, peers, home, server_port);
    d.Start();
    if (!Ready(d)) Die("long: the desktop did not come up: " + base::ReadFile(home + "/stderr").value_or(""));
    const pid_t web = MainWebProcess(d);
    std::string id = d.Conversation(n);
    if (!d.Focus(id)) Die("long: the conversation was not shown");
    std::this_thread::sleep_for(10s);
    const Mem m = MemOf(web);
    std::printf("long: %d-message conversation shown: main web process RSS %.1f MB, PSS %.1f MB\n", n, MB(m.rss_kb), MB(m.pss_kb));
    std::fflush(stdout);
    if (n == kShort) {
      short_rss = MB(m.rss_kb);
    } else {
      std::printf("long: main web process grows %.3f MB a message (RSS from %d to %d messages)\n", (MB(m.rss_kb) - short_rss) / (n - kShort), kShort, n);
    }
    Idle(d, idle_s, std::to_string(n) + "-message conversation shown");
    d.ClickComposer();
    d.Type(std::string(kPacedAsk) + " please");
    d.Key("Return");
    const int pieces = peers.PacedPieces();
    if (!WaitFor([&] { return peers.PacedPieces() > pieces; }, 60s)) Die("long: the answer did not start");
    std::this_thread::sleep_for(5s);
    StreamCpu(d, peers, 10, "into the " + std::to_string(n) + "-message conversation (20 pieces a second)");
  }
}

// A full collection of the page's objects in the window's web process, through WebKit's remote
// inspector (its Heap.gc), so that a figure read after it is what the page keeps, not garbage the
// collector has not come to yet. WebKit gives the window no other way to ask for one.
constexpr char kCollectScript[] = R"JS(
const ws = new WebSocket(`ws://${process.argv[1]}/socket/1/1/WebPage`);
let target, id = 0;
const gc = () => ws.send(JSON.stringify({id: ++id, method: 'Target.sendMessageToTarget',
  params: {targetId: target, message: JSON.stringify({id, method: 'Heap.gc'})}}));
ws.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.method === 'Target.targetCreated' && !target) { target = m.params.targetInfo.targetId; gc(); }
  if (m.method === 'Target.dispatchMessageFromTarget' && JSON.parse(m.params.message).id === id) {
    if (id < 2) gc(); else process.exit(0);
  }
};
ws.onerror = () => process.exit(1);
setTimeout(() => process.exit(target ? 2 : 3), target ? 60000 : 10000);
)JS";

// False when the page is not there to collect: its web process connects to the window's inspector
// once, as it starts, and now and then does so before the window listens.
bool CollectPage(const std::string& inspector) {
  base::ProcessOptions o;
  o.argv = {"node", "--no-warnings", "--experimental-websocket", "-e", kCollectScript, inspector};
  o.stdout_mode = base::ProcessOptions::Output::kNull;
  auto p = base::Process::Start(o);
  if (!p) Die("collect: node: " + p.error().Message());
  return (*p)->Wait().Success();
}

// What each message sent from the composer keeps in the page: the main web process's memory after
// a first 10 messages and after `messages` more, each read after an idle pause of idle_s seconds
// and a full collection of the page's objects; then, up to `steady` messages after the first 10,
// a reading after each further `messages`, and the step after those as the steady state's figure.
void MessagesKept(const std::string& tavlo, const std::string& vyxh, Peers& peers, const std::string& dir, int messages, int idle_s,
                  int steady) {
  constexpr int kFirst = 10;
  if (messages < 1) Die("messages: --messages must be at least 1");
  const std::string home = dir + "/messages";
  testutil::ServerPort server_port, inspector_port;
  Desktop d(tavlo, vyxh, peers, home, server_port);
  for (int start = 1;; start++) {
    d.Start({"WEBKIT_INSPECTOR_HTTP_SERVER=" + inspector_port.Addr()});
    if (!Ready(d)) Die("messages: the desktop did not come up: " + base::ReadFile(home + "/stderr").value_or(""));
    std::this_thread::sleep_for(5s);
    if (CollectPage(inspector_port.Addr())) break;
    if (start == 3) Die("messages: the page was not there to collect through WebKit's inspector in 3 starts");
    d.Stop();
  }
  const pid_t web = MainWebProcess(d);
  d.ClickComposer();
  int sent = 0;
  // Typed and sent as the user does; the next once its answer was sent whole and had a moment to
  // be drawn.
  auto send = [&](int count) {
    for (int i = 0; i < count; i++, sent++) {
      const int finished = peers.Finished();
      d.Type("问题 " + std::to_string(sent) + ": please explain the next step");
      d.Key("Return");
      if (!WaitFor([&] { return peers.Finished() > finished; }, 60s)) Die("messages: message " + std::to_string(sent) + " was not answered");
      std::this_thread::sleep_for(300ms);
    }
  };
  // The collector's work is freed to the system by the allocator's scavenger a moment later.
  auto settled = [&]() {
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    if (!CollectPage(inspector_port.Addr())) Die("messages: the page's collection through WebKit's inspector failed");
    std::this_thread::sleep_for(10s);
    const Mem m = MemOf(web);
    std::printf("messages: %d sent: main web process (%d) RSS %.1f MB, PSS %.1f MB\n", sent, int(web), MB(m.rss_kb), MB(m.pss_kb));
    std::fflush(stdout);
    return m;
  };
  // `messages` more sent and read; the growth a message against the reading before.
  Mem last;
  auto step = [&](const std::string& what) {
    const int from = sent;
    const auto t0 = Clock::now();
    send(messages);
    const int secs = int(std::chrono::duration<double>(Clock::now() - t0).count());
    const Mem m = settled();
    std::printf("messages: %s: main web process grows %.4f MB a message in RSS, %.4f MB in PSS (%d to %d sent, %d s to send, %d s pauses, collected)\n",
                what.c_str(), (MB(m.rss_kb) - MB(last.rss_kb)) / messages, (MB(m.pss_kb) - MB(last.pss_kb)) / messages, from, sent, secs,
                idle_s);
    std::fflush(stdout);
    last = m;
  };
  send(kFirst);
  last = settled();
  step("first " + std::to_string(messages));
  if (steady > 0) {
    while (sent < kFirst + steady) step("filling");
    step("steady state");
  }
  d.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TAVLO VYXH [--only start|idle|typing|stream|memory|long|messages] [--runs N] [--idle-s S] [--messages N] [--steady N]\n", argv[0]);
    return 2;
  }
  const std::string tavlo = argv[1], vyxh = argv[2];
  std::string only;
  int runs = 5, idle_s = 30, messages = 200, steady = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--only") only = v;
    else if (k == "--runs") runs = std::atoi(v.c_str());
    else if (k == "--idle-s") idle_s = std::atoi(v.c_str());
    else if (k == "--messages") messages = std::atoi(v.c_str());
    else if (k == "--steady") steady = std::atoi(v.c_str());
    else Die("unknown flag " + k);
  }
  if (!gtk_init_check(&argc, &argv)) Die("no display: run under tavlo/tests/with_display.sh");
  Peers peers;
  char tmpl[] = "/tmp/vyx-desktop-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  if (only.empty() || only == "start") StartFigures(tavlo, vyxh, peers, dir, runs);

  if (only.empty() || only == "idle") {
    testutil::ServerPort server_port;
    Desktop d(tavlo, vyxh, peers, dir + "/idle", server_port);
    d.Start();
    if (!Ready(d)) Die("idle: the desktop did not come up: " + base::ReadFile(dir + "/idle/stderr").value_or(""));
    std::string id = d.Conversation(1);
    if (!d.Focus(id)) Die("idle: the conversation was not shown");
    std::this_thread::sleep_for(10s);
    Idle(d, idle_s, "one answered conversation shown, nothing focused, no panels");
    d.ClickComposer();
    d.Type("one more question");
    d.Key("Return");
    std::this_thread::sleep_for(10s);
    Idle(d, idle_s, "composer focused after sending");
    d.OpenTerminal();
    std::this_thread::sleep_for(3s);
    d.Click(200, -200);  // the list of sessions: the terminal loses the focus
    std::this_thread::sleep_for(10s);
    Idle(d, idle_s, "terminal panel open, not focused");
    d.Click(-200, 300);  // into the terminal of the right dock
    std::this_thread::sleep_for(10s);
    Idle(d, idle_s, "terminal focused");
    d.OpenBrowser();
    std::this_thread::sleep_for(10s);
    Idle(d, idle_s, "terminal and browser panels open");
    d.Stop();
  }

  if (only.empty() || only == "typing") {
    testutil::ServerPort server_port;
    Desktop d(tavlo, vyxh, peers, dir + "/typing", server_port);
    d.Start();
    if (!Ready(d)) Die("typing: the desktop did not come up: " + base::ReadFile(dir + "/typing/stderr").value_or(""));
    std::this_thread::sleep_for(5s);
    d.ClickComposer();
    TypingDelay(d, "with nothing streaming");
    d.Type(std::string(kLongAsk) + " please");
    d.Key("Return");
    std::this_thread::sleep_for(8s);  // well into the answer: its drawn part is long
    TypingDelay(d, "while a long answer streams (a piece every 25 ms)");
    d.Stop();
  }

  if (only.empty() || only == "stream") {
    testutil::ServerPort server_port;
    Desktop d(tavlo, vyxh, peers, dir + "/stream", server_port);
    d.Start();
    if (!Ready(d)) Die("stream: the desktop did not come up: " + base::ReadFile(dir + "/stream/stderr").value_or(""));
    std::this_thread::sleep_for(5s);
    d.ClickComposer();
    d.Type(std::string(kPacedAsk) + " please");
    d.Key("Return");
    if (!WaitFor([&] { return peers.PacedPieces() > 0; }, 60s)) Die("stream: the answer did not start");
    std::this_thread::sleep_for(5s);
    StreamCpu(d, peers, 10, "(20 pieces a second)");
    {
      CpuLoad load;
      std::this_thread::sleep_for(2s);
      StreamCpu(d, peers, 10, "with a busy loop on each of the " + std::to_string(load.Loops()) + " cores");
      for (int i = 0; i < runs; i++) TypingDelay(d, "while it streams, every core busy");
    }
    if (peers.PacedPieces() >= 1400) std::printf("stream: the answer ended before the figures were taken\n");
    d.Stop();
  }

  if (only.empty() || only == "memory") {
    testutil::ServerPort server_port;
    Desktop d(tavlo, vyxh, peers, dir + "/memory", server_port);
    d.Start();
    if (!Ready(d)) Die("memory: the desktop did not come up");
    pid_t web = MainWebProcess(d);
    auto t0 = Clock::now();
    std::string id = d.Conversation(messages);
    std::printf("memory: %d messages made in %.1f s\n", messages, std::chrono::duration<double>(Clock::now() - t0).count());
    if (!d.Focus(id)) Die("memory: the conversation was not shown");
    std::this_thread::sleep_for(10s);
    MemoryFigures(d, std::to_string(messages) + "-message conversation shown, no panels", web);
    d.OpenTerminal();
    std::this_thread::sleep_for(1s);
    d.OpenBrowser();
    std::this_thread::sleep_for(10s);
    MemoryFigures(d, "with the terminal and browser panels open", web);
    d.Stop();
  }
  if (only == "long") LongSession(tavlo, vyxh, peers, dir, messages, idle_s);
  if (only == "messages") MessagesKept(tavlo, vyxh, peers, dir, messages, idle_s, steady);
  (void)base::RemoveAll(dir);
  return 0;
}
