// The desktop window on a display (run it under tavlo/tests/with_display.sh):
//
//   window_bench TAVLO VYXH [runs=5] [events=500] [gap_us=2000]
//
// - start: `tavlo` in a fresh home (managed mode with the given vyxh) until its window shows and
//   until the shell is painted (the interface's background at the middle of the screen, read from
//   the display every 2 ms); each run closes the window through the window manager.
// - events: a WebKit page in a GTK window of this process reads event streams carrying their send
//   time (wall clock, µs): once from app:// (the scheme handler in process) and once from the same
//   router behind the HTTP server that test-serve uses, on 127.0.0.1. The page's clock has 1 ms
//   steps at best, and the gaps are jittered, so the mean is the figure to read (the median is
//   rounded to those steps). Added delay = app:// minus HTTP.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "base/fs.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/process.h"
#include "bench/tavlo/bench_proc.h"
#include "testing/environ.h"
#include "testing/held_port.h"
#include "tavlo/platform/gtk/gtk_app.h"

namespace {

using bench::RunOut;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace http = base::http;
namespace gtkp = tavlo::platform::gtk;

// Converts to fractional milliseconds, so times below 1 ms are not rounded away before printing.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }


// The colour of one pixel of the screen, 0xRRGGBB.
unsigned Pixel(int x, int y) {
  // Reads the root window, so the pixel is whatever the display shows at that point, whichever
  // process drew it. A failed read gives 0, the same value as black.
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!pb) return 0;
  const guchar* p = gdk_pixbuf_get_pixels(pb);
  // Pixbuf bytes come in the order red, green, blue: 0x17, 0x18, 0x1d become 0x17181d.
  unsigned c = (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
  g_object_unref(pb);
  return c;
}

// StartOnce compares for exact equality, so this must follow the interface's background. With
// another colour there, painted_ms stays -1 and the loop runs its full 30 s.
constexpr unsigned kShellBackground = 0x17181d;


// -1 means not seen in time; main leaves such values out of its medians.
struct StartRun {
  double shown_ms = -1, painted_ms = -1;
};

// Measures one start by polling the middle pixel of the screen: the first change from the colour
// before launch counts as shown, the shell's background as painted. Needs GTK initialised and
// nothing else drawing at that point meanwhile.
StartRun StartOnce(const std::string& tavlo, const std::string& vyxh) {
  StartRun r;
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vyx-window-bench-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  testutil::ServerPort server_port;  // held for the run's managed server
  (void)base::MkdirAll(home + "/xdg/tavlo", 0755);
  (void)base::MkdirAll(home + "/home", 0755);
  (void)base::WriteFileAtomic(home + "/xdg/tavlo/config.json",
                              base::WriteJson(base::Json{{"serverMode", "managed"}, {"vyxhBinary", vyxh}, {"serverAddr", server_port.Addr()}}),
                              0600);
  (void)base::WriteFileAtomic(home + "/xdg/tavlo/console-mcp.json", R"({"port":0})", 0600);
  GdkWindow* screen = gdk_get_default_root_window();
  const int cx = gdk_window_get_width(screen) / 2, cy = gdk_window_get_height(screen) / 2;
  // The baseline has to be read before the process starts, or the window itself could become the
  // colour to compare with.
  const unsigned root = Pixel(cx, cy);
  base::ProcessOptions o;
  o.argv = {tavlo};
  // Home, config and VYX_HOME all lie in the new folder, so no run finds state left by an earlier
  // one.
  o.env = testutil::EnvironWith(
      {"HOME=" + home + "/home", "XDG_CONFIG_HOME=" + home + "/xdg", "VYX_HOME=" + home + "/vyx"});
  o.stdout_mode = base::ProcessOptions::Output::kNull;
  o.stderr_mode = base::ProcessOptions::Output::kNull;
  // Taken before Start, so creating the process counts towards both times.
  auto t0 = Clock::now();
  auto p = base::Process::Start(o);
  if (!p) return r;
  while (Clock::now() - t0 < 30s) {
    unsigned c = Pixel(cx, cy);
    // Set once only. If the first changed colour is already the shell's background, both times
    // come from this same pass and are nearly equal.
    if (r.shown_ms < 0 && c != root) r.shown_ms = Ms(Clock::now() - t0);
    if (c == kShellBackground) {
      r.painted_ms = Ms(Clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  // xdotool prints one window id per line; the first is kept.
  std::string wid = RunOut({"xdotool", "search", "--onlyvisible", "--name", "^Tavlo$"});
  wid = wid.substr(0, wid.find('\n'));
  // --sync waits until the window is active, so that the key reaches it and not another window.
  RunOut({"xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4"});
  // The process has to be gone before its home is removed, so one still running after 20 s is
  // killed and reaped first.
  if (!(*p)->WaitFor(20s)) {
    (*p)->Signal(SIGKILL);
    (*p)->Wait();
  }
  (void)base::RemoveAll(home);
  return r;
}

// GET /stream?n=N&gap=US: N events "data: SENT_US" about gap µs apart (±50%).
http::Route Stream(const http::ServerRequest& head) {
  // Any other path gets an empty Route. The HTTP server uses this function as its whole router,
  // the window's router as its last choice.
  if (head.path != "/stream") return {};
  return {[](const http::ServerRequest& req, http::ServerResponse& res) {
            int n = std::atoi(req.Query("n").c_str());
            int gap = std::atoi(req.Query("gap").c_str());
            res.headers.push_back({"Access-Control-Allow-Origin", "*"});
            res.event_stream = [n, gap](http::EventStream& s) {
              // The fixed seed gives both transports the same sequence of gaps, so jitter does not
              // add to their difference. A gap of 2000 draws from 1000 to 3000 µs.
              std::mt19937 rng(42);
              std::uniform_int_distribution<int> jitter(gap / 2, gap + gap / 2);
              for (int i = 0; i < n; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(jitter(rng)));
                // Read after the sleep, so the gap is not counted as delay. It has to be the
                // system clock: the page subtracts it from its own time since the Unix epoch.
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
                if (!s.Send(std::to_string(us))) return;
              }
            };
          },
          0,
          {}};
}

struct Summary {
  double mean = 0, median = 0, p99 = 0;
};
// Takes a copy because it sorts. An empty input gives zeros.
Summary Summarise(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  for (double x : v) s.mean += x;
  s.mean /= double(v.size());
  // The upper middle for an even count: of 4 values, the third.
  s.median = v[v.size() / 2];
  // 500 values give index 495; 5 values give index 4, the largest.
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return s;
}

// A chunk may hold part of an event or several, so buf keeps the rest until a blank line ends it.
// The time is read once per chunk, so events that arrive together share it. Delays are taken in µs
// and stored in ms. The streams run one after the other and do not compete; the warm-up's delays
// are dropped.
constexpr char kPage[] = R"HTML(<!doctype html><body style="background:#234;color:#fff">events<script>
async function run(url) {
  const res = await fetch(url);
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = '';
  const lat = [];
  for (;;) {
    const {done, value} = await reader.read();
    if (done) break;
    const now = (performance.timeOrigin + performance.now()) * 1000;
    buf += dec.decode(value, {stream: true});
    let i;
    while ((i = buf.indexOf('\n\n')) >= 0) {
      const m = buf.slice(0, i).match(/^data: (\d+)/m);
      buf = buf.slice(i + 2);
      if (m) lat.push((now - Number(m[1])) / 1000);
    }
  }
  return lat;
}
(async () => {
  const q = new URLSearchParams(location.search);
  const query = '/stream?n=' + q.get('n') + '&gap=' + q.get('gap');
  await run('/stream?n=20&gap=1000');  // warm-up
  const app = await run(query);
  const direct = await run('http://127.0.0.1:' + q.get('port') + query);
  await fetch('/result', {method: 'POST', body: JSON.stringify({app, http: direct})});
})();
</script></body>)HTML";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TAVLO VYXH [runs=5] [events=500] [gap_us=2000]\n", argv[0]);
    return 2;
  }
  const std::string tavlo = argv[1], vyxh = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const int events = argc > 4 ? std::atoi(argv[4]) : 500;
  const int gap = argc > 5 ? std::atoi(argv[5]) : 2000;
  // Has to come before the start runs, since Pixel reads the screen through GDK.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under tavlo/tests/with_display.sh\n");
    return 1;
  }

  std::vector<double> shown, painted;
  for (int i = 0; i < runs; i++) {
    StartRun r = StartOnce(tavlo, vyxh);
    std::printf("start run %d: window shown %.0f ms, shell painted %.0f ms\n", i + 1, r.shown_ms, r.painted_ms);
    // The medians cover only the runs that got this far: with one of 5 timed out, 4 values.
    if (r.shown_ms >= 0) shown.push_back(r.shown_ms);
    if (r.painted_ms >= 0) painted.push_back(r.painted_ms);
  }
  Summary s = Summarise(shown), p = Summarise(painted);
  std::printf("start, %d runs: window shown median %.0f ms; shell painted median %.0f ms, worst %.0f ms\n", runs, s.median,
              p.median, painted.empty() ? -1.0 : *std::max_element(painted.begin(), painted.end()));

  http::ServerOptions so;
  so.router = Stream;
  http::Server direct(std::move(so));
  // Port 0 lets the system choose a free port; the page learns the number from its query string.
  auto port = direct.Start("127.0.0.1", 0);
  if (!port) return 1;
  tavlo::platform::AppOptions ao;
  ao.name = "Tavlo";
  auto app = gtkp::GtkApp::New(std::move(ao));
  if (!app) return 1;
  std::string result;
  gtkp::WindowOptions wo;
  wo.path = "/?n=" + std::to_string(events) + "&gap=" + std::to_string(gap) + "&port=" + std::to_string(*port);
  char tmpl[] = "/tmp/vyx-window-bench-XXXXXX";
  std::string data = ::mkdtemp(tmpl);
  wo.data_dir = data + "/webview";
  wo.panel_data_dir = data + "/browser";
  // The handlers hold this bare pointer and a reference to result; both stay valid because app and
  // result live until main returns.
  gtkp::GtkApp* a = app->get();
  // Paths other than the page and its result go to Stream, so both transports run the same event
  // code and differ only in delivery.
  wo.router = [&result, a](const http::ServerRequest& head) -> http::Route {
    if (head.path == "/") {
      return {[](const http::ServerRequest&, http::ServerResponse& res) {
                res.content_type = "text/html; charset=utf-8";
                res.body = kPage;
              },
              0,
              {}};
    }
    if (head.path == "/result") {
      return {[&result, a](const http::ServerRequest& req, http::ServerResponse& res) {
                result = req.body;
                res.status = 204;
                // Ends Run below. The body is stored first, so main finds it once Run returns.
                a->Quit();
              },
              size_t(16) << 20,
              {}};
    }
    return Stream(head);
  };
  (*app)->OpenWindow(std::move(wo));
  (void)(*app)->Run();
  (void)base::RemoveAll(data);
  // If Run returns before the page has posted, result is still empty, which is not valid JSON.
  auto doc = base::ParseJson(result);
  if (!doc) {
    std::fprintf(stderr, "no result from the page\n");
    return 1;
  }
  Summary sa = Summarise((*doc)["app"].get<std::vector<double>>());
  Summary sh = Summarise((*doc)["http"].get<std::vector<double>>());
  std::printf("events, %d about %d µs apart, delay send -> page:\n", events, gap);
  std::printf("  app://        mean %.3f ms  median %.3f ms  p99 %.3f ms\n", sa.mean, sa.median, sa.p99);
  std::printf("  http (serve)  mean %.3f ms  median %.3f ms  p99 %.3f ms\n", sh.mean, sh.median, sh.p99);
  std::printf("  added         mean %.3f ms  median %.3f ms\n", sa.mean - sh.mean, sa.median - sh.median);
  return 0;
}
