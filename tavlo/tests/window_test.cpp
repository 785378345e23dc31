// The GTK shell on a real display (run under with_display.sh: Xvfb and openbox): a fixture page on
// app:// through an in-process router, bound calls and events, frames of other origins, media
// permissions and window operations seen from the window manager (xprop).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "base/text.h"
#include "tavlo/platform/gtk/main_thread.h"
#include "tavlo/tests/window_shell.h"

namespace tavlo::platform::gtk {
namespace {

// The quote would end a string literal, </script> an inline script block, and U+2028 (bytes e2 80
// a8) counted as a line end in older JavaScript strings. The text goes both ways: out in each
// event, and from the page through Echo, where <\/script> spells the same characters.
constexpr char kOdd[] = "q\"uote </script> \xe2\x80\xa8 end";

// The page's script and the lambda given to Run keep in step through named reports: the script
// posts a value under a name and Wait takes it by that name, so a renamed report must change on
// both sides.
TEST(Window, SchemeCallsAndEvents) {
  Shell shell(Page("<h1>fixture</h1>", R"JS(
    await report("ready", true);
    const hello = await (await fetch("/hello")).text();
    const big = new Uint8Array(1 << 20).map((_, i) => i % 251);
    const up = await (await fetch("/upload", {method: "POST", body: big})).json();
    await report("scheme", {hello, up});
    const odd = 'q"uote <\/script> \u2028 end';
    const slow = call("Slow");
    const echo = await call("Echo", {odd});
    let failure = "";
    try { await call("Fail"); } catch (e) { failure = e.message; }
    let missing = "";
    try { await call("Nope"); } catch (e) { missing = e.message; }
    await report("calls", {echo, slow: await slow, failure, missing});
    const res = await fetch("/stream");
    const reader = res.body.getReader();
    const reads = [];
    for (;;) {
      const {done, value} = await reader.read();
      if (done) break;
      reads.push(new TextDecoder().decode(value));
      await report("read " + (reads.length - 1), true);
    }
    await report("stream", reads);
    // Three requests held open at once, let go one after the other.
    const acs = [new AbortController(), new AbortController(), new AbortController()];
    for (const ac of acs) {
      const held = await fetch("/hold", {signal: ac.signal});
      await held.body.getReader().read();
    }
    for (const ac of acs) ac.abort();
    await report("aborted", true);
  )JS"));
  shell.Run([&] {
    ASSERT_EQ(shell.reports.Wait("ready"), true);
    // Twenty events, each sent once the page has the one before: delivered one by one, not in a
    // lump at the end.
    for (int i = 0; i < 20; ++i) {
      shell.app().Emit("fix:tick", base::Json{{"i", i}, {"odd", kOdd}});
      EXPECT_EQ(shell.reports.Wait("tick " + std::to_string(i)), true) << i;
    }
    base::Json scheme = shell.reports.Wait("scheme");
    EXPECT_EQ(scheme["hello"], "hello");
    EXPECT_EQ(scheme["up"]["size"], 1 << 20);
    // The page fills byte i with i % 251, and the same sum is built here: 4177 full cycles of
    // 31375 plus 0 to 148 (11026) give 131064401. It shows lost or changed bytes that the size
    // alone would not, though not reordered ones.
    uint64_t sum = 0;
    for (int i = 0; i < (1 << 20); ++i) sum += i % 251;
    EXPECT_EQ(scheme["up"]["sum"], sum);
    EXPECT_EQ(scheme["up"]["method"], "POST");

    // The page starts Slow without awaiting it, then awaits Echo, so two calls are open at once;
    // Slow's own answer is collected last.
    base::Json calls = shell.reports.Wait("calls");
    EXPECT_EQ(calls["echo"]["odd"], kOdd);
    EXPECT_EQ(calls["slow"], "slow") << "the slow call held back the second one";
    EXPECT_EQ(calls["failure"], "失败了 \"quoted\"");
    // The page's variable starts empty and is set in its catch block, so a non-empty text means
    // the call to an unbound name was rejected.
    EXPECT_NE(calls["missing"].get<std::string>(), "");

    base::Json events = shell.reports.Wait("events");
    ASSERT_EQ(events.size(), 20u) << events.dump();
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(events[i][1], "fix:tick");
      EXPECT_EQ(events[i][2]["i"], i);
      EXPECT_EQ(events[i][2]["odd"], kOdd);
    }

    base::Json stream = shell.reports.Wait("stream");
    // The page keeps one entry for each read() of the body, so five entries mean five separate
    // chunks; a buffered answer would give one. The assert also keeps the indexing below in range.
    ASSERT_EQ(stream.size(), 5u) << "the stream arrived in one piece: " << stream.dump();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(stream[i], "data: " + std::to_string(i) + "\n\n") << i;

    EXPECT_EQ(shell.reports.Wait("aborted"), true);
    // The page reports as soon as it has called abort(), which may be before the handlers notice,
    // so their count is polled.
    EXPECT_TRUE(testing::WaitFor([&] { return shell.holds_ended.load() == 3; }, 60s))
        << "an abandoned request goes on: " << shell.holds_ended.load() << " of 3 ended";
    Shot("scheme-calls-events");
  });
}

TEST(Window, FramesOfOtherOriginsAreRefused) {
  // A frame's check: no key, a guessed key refused, an app:// POST refused.
  const std::string frame_script = R"JS(
    (async () => {
      const r = {key: typeof window.__tavloRuntimeKey};
      const h = window.webkit && webkit.messageHandlers && webkit.messageHandlers.tavlo;
      try { await h.postMessage({key: "guess", call: "fix.Fix.Echo", args: [1]}); r.call = "answered"; }
      catch (e) { r.call = String(e && e.message || e); }
      try { const x = await fetch("app://tavlo.localhost/upload", {method: "POST", body: "hi"}); r.post = x.status; }
      catch (e) { r.post = "failed"; }
      parent.postMessage({frame: NAME, r}, "*");
    })();
  )JS";
  // JsonQuote turns the name into a JavaScript string literal: NAME becomes "cross", quotes
  // included.
  auto script_for = [&](const std::string& name) { return base::ReplaceAll(frame_script, "NAME", base::JsonQuote(name)); };
  // Declared after script_for, which the handler captures by reference, so the server is destroyed
  // first.
  http::Server other;
  other.Handle("GET", "/frame", [&](const http::ServerRequest&, http::ServerResponse& res) {
    res.content_type = "text/html";
    res.body = "<!doctype html><script>" + script_for("cross") + "</script>";
  });
  int port = other.Start("127.0.0.1", 0).value_or(0);
  std::string sandboxed = "<script>" + script_for("sandboxed") + "</script>";
  // The srcdoc value sits in double quotes, so & is escaped before the quote; the other way round
  // &quot; would become &amp;quot;. Without allow-same-origin the sandboxed frame has an opaque
  // origin, a different case from the http frame.
  Shell shell(Page("<iframe src='http://127.0.0.1:" + std::to_string(port) + "/frame'></iframe>" +
                       "<iframe sandbox='allow-scripts' srcdoc=\"" + base::ReplaceAll(base::ReplaceAll(sandboxed, "&", "&amp;"), "\"", "&quot;") + "\"></iframe>",
                   R"JS(
    window.addEventListener("message", (e) => { if (e.data && e.data.frame) report("frame-" + e.data.frame, e.data.r); });
    await report("ready", true);
  )JS"));
  shell.Run([&] {
    ASSERT_EQ(shell.reports.Wait("ready"), true);
    for (std::string name : {"cross", "sandboxed"}) {
      base::Json r = shell.reports.Wait("frame-" + name);
      ASSERT_TRUE(r.is_object()) << name << ": " << r.dump();
      EXPECT_EQ(r["key"], "undefined") << name << r.dump();
      EXPECT_EQ(r["call"], "forbidden") << name << r.dump();
      // The value is either a status or "failed", depending on whether the fetch got a response at
      // all; both count as refused unless the status is 200.
      EXPECT_NE(r["post"], 200) << name << r.dump();
    }
    // Each frame reports after its POST has settled, so once both reports are in the count covers
    // both attempts.
    EXPECT_EQ(shell.uploads.load(), 0) << "a foreign frame's POST reached the handler";
  });
}

TEST(Window, CameraDeniedMicrophoneAsked) {
  Shell shell(Page("<h1>media</h1>", R"JS(
    await report("ready", true);
    try { await navigator.mediaDevices.getUserMedia({video: true, audio: true}); report("camera", "allowed"); }
    catch (e) { report("camera", e.name); }
    try { const s = await navigator.mediaDevices.getUserMedia({audio: true}); report("mic", s.getAudioTracks().length); }
    catch (e) { report("mic", e.name); }
  )JS"));
  shell.Run([&] {
    ASSERT_EQ(shell.reports.Wait("ready"), true);
    EXPECT_EQ(shell.reports.Wait("camera"), "NotAllowedError");
    GtkWidget* dialog = nullptr;
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          // GTK's window list may be read on the main thread only, so each poll hops there and
          // leaves its find in dialog.
          shell.OnMain([&] {
            GList* all = gtk_window_list_toplevels();
            for (GList* w = all; w; w = w->next) {
              // The mapped check passes over a dialog that exists but is not yet on screen, which
              // the screenshot would miss.
              if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
            }
            // Frees the list alone; the windows in it still belong to GTK.
            g_list_free(all);
          });
          return dialog != nullptr;
        },
        10s))
        << "no microphone prompt";
    // With no dialog to answer, the page's request may stay pending, so waiting for "mic" would
    // only add a second failure.
    if (!dialog) return;
    Shot("microphone-prompt");
    shell.OnMain([&] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT); });
    // One audio track means the request was granted; a refusal would report the error's name
    // instead.
    EXPECT_EQ(shell.reports.Wait("mic"), 1);
  });
}

// Work handed to the main thread while no loop runs (the program still starting, as when the
// tool server's first evaluation arrives early) waits for the loop and runs on the main thread:
// GTK and WebKit abort the process when called from any other.
TEST(Window, WorkPostedBeforeTheLoopRunsOnTheMainThread) {
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    PostToMain([&] {
      // Written before ran is set, so whoever sees ran true can read the thread id without a race.
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  // Nothing serves the main context yet, so this join returns only because PostToMain does not
  // wait for its work.
  worker.join();
  EXPECT_FALSE(ran) << "ran on the posting thread";
  // A pass may serve some other source first, hence the repeats; TRUE lets each one sleep until
  // something is ready.
  for (int i = 0; i < 1000 && !ran; ++i) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// A quit before the loop ever runs gives up the main-thread work another thread waits for.
TEST(Window, QuitBeforeTheLoopReleasesWaitingWork) {
  Shell shell(Page("<h1>fixture</h1>", ""));
  std::atomic<bool> ran{false};
  // Serves what building the window left queued, so that work pending further down most likely
  // comes from the worker.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::thread worker([&] { shell.OnMain([&] { ran = true; }); });
  // Mostly the worker's work is queued now, so the loop's end must release it.
  for (auto end = std::chrono::steady_clock::now() + 2s; !g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::yield();
  }
  shell.app().Quit();
  EXPECT_TRUE(shell.app().Run());
  // OnMain blocks the worker until its work is run or given up, so a missing release would hang
  // here.
  worker.join();
  EXPECT_FALSE(ran);
}

TEST(Window, OperationsFromThePageAndClosing) {
  // The number is taken when an answer arrives, not when the operation is asked for. Both toggles
  // and minimise use one too, which makes the two isMaximised answers op2 and op4 and shrink op6;
  // an added operation shifts the later names.
  Shell shell(Page("<h1>window</h1>", R"JS(
    let n = 0;
    window.op = (a) => post({key: K, window: a}).then(v => report("op" + (++n), v), e => report("op" + (++n), "error " + e.message));
    await report("ready", true);
  )JS"));
  shell.Run([&] {
    ASSERT_EQ(shell.reports.Wait("ready"), true);
    // Shows that the property can be read at all, since the later check for a missing MAXIMIZED
    // would also pass on empty text.
    EXPECT_NE(shell.WindowState().find("_NET_WM_STATE"), std::string::npos);
    shell.Script("op('toggleMaximise')");
    // The window manager applies the state in its own time, so it is polled before the page is
    // asked whether it agrees.
    EXPECT_TRUE(testing::WaitFor([&] { return shell.WindowState().find("MAXIMIZED_VERT") != std::string::npos; }, 60s));
    shell.Script("op('isMaximised')");
    EXPECT_EQ(shell.reports.Wait("op2"), true);
    Shot("maximised");
    shell.Script("op('toggleMaximise')");
    // The shorter word matches both the vertical and the horizontal state, so both must be gone.
    EXPECT_TRUE(testing::WaitFor([&] { return shell.WindowState().find("MAXIMIZED") == std::string::npos; }, 60s));
    shell.Script("op('isMaximised')");
    EXPECT_EQ(shell.reports.Wait("op4"), false);
    shell.Script("op('minimise')");
    EXPECT_TRUE(testing::WaitFor([&] { return shell.WindowState().find("_NET_WM_STATE_HIDDEN") != std::string::npos; }, 60s));
    shell.Script("op('shrink')");
    EXPECT_EQ(shell.reports.Wait("op6"), "error unknown window operation");
    // Closing from the page: the window goes, the services stop in reverse.
    shell.Script("op('close')");
    EXPECT_TRUE(testing::WaitFor([&] { return shell.Shutdowns().size() == 2; }, 60s));
  });
  // Compared in full after Run has returned, order included; the wait inside only counted the
  // entries.
  EXPECT_EQ(shell.Shutdowns(), (std::vector<std::string>{"Second", "First"}));
  EXPECT_EQ(shell.app().FindWindow("main"), nullptr);
}

}  // namespace
}  // namespace tavlo::platform::gtk
