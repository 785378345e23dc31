/*
 * Exercises the windowless application through its services, its loop and its bound methods. The
 * tests build an app around closures that record into local variables, then compare what was
 * recorded or answered. Run blocks the test's own thread, so a test either asks for Quit
 * beforehand or leaves that to a second thread.
 */
#include "tavlo/platform/headless.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavlo::platform {
namespace {

TEST(HeadlessAppTest, ServicesStartInOrderAndStopInReverse) {
  std::vector<std::string> trace;
  // The closures outlive this call, so name and the flags are copied; trace is shared by reference
  // to keep one order across services.
  auto service = [&](std::string name, bool fail_start, bool fail_stop) {
    Service s;
    s.name = name;
    s.startup = [&trace, name, fail_start]() -> base::Status {
      trace.push_back("start " + name);
      if (fail_start) return base::Errf("no room");
      return base::Ok();
    };
    s.shutdown = [&trace, name, fail_stop]() -> base::Status {
      trace.push_back("stop " + name);
      if (fail_stop) return base::Errf("stuck");
      return base::Ok();
    };
    return s;
  };
  {
    // B fails to stop, yet A is still stopped after it and Run still succeeds.
    HeadlessApp app({"T", "", "pkg", {service("A", false, false), service("B", false, true), service("C", false, false)}});
    EXPECT_EQ(Current(), nullptr);
    app.MakeCurrent();
    EXPECT_EQ(Current(), &app);
    app.Quit();  // before Run: Run ends right after the start-ups
    ASSERT_TRUE(app.Run());
    EXPECT_EQ(Current(), &app);
    EXPECT_EQ(trace, (std::vector<std::string>{"start A", "start B", "start C", "stop C", "stop B", "stop A"}));
  }
  // The first app was destroyed at the end of the block, and with it the current application is
  // gone.
  EXPECT_EQ(Current(), nullptr);
  trace.clear();
  // B fails to start, so C is never started and B itself is not stopped; only A, which was up, is.
  HeadlessApp app({"T", "", "pkg", {service("A", false, false), service("B", true, false), service("C", false, false)}});
  auto run = app.Run();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Message(), "start-up of service B: no room");
  EXPECT_EQ(trace, (std::vector<std::string>{"start A", "start B", "stop A"}));
}

TEST(HeadlessAppTest, MainThreadWorkAndQuitFromAnotherThread) {
  std::vector<std::pair<std::string, base::Json>> events;
  HeadlessApp app({"T", "", "pkg", {}}, [&](const std::string& n, const base::Json& d) { events.emplace_back(n, d); });
  EXPECT_EQ(app.FindWindow("main"), nullptr);
  const std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> on_main{false};
  std::thread other([&] {
    // Before the loop runs, the work runs at once on the caller; once it runs, on the main thread.
    for (int i = 0; i < 400 && !on_main; ++i) {
      app.InvokeSync([&] { on_main = std::this_thread::get_id() == main_id; });
      if (!on_main) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    app.Emit("tavlo:term-exit:1", -1);
    // Reached even when no try landed on the main thread, so Run returns and the expectation on
    // on_main fails instead of the test hanging.
    app.Quit();
  });
  ASSERT_TRUE(app.Run());
  // Emit calls the sink on the other thread without a lock; joining first makes it sound to read
  // events here.
  other.join();
  EXPECT_TRUE(on_main);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "tavlo:term-exit:1");
  EXPECT_EQ(events[0].second, -1);
  // With no loop running, work runs at once on the caller.
  bool ran = false;
  app.InvokeSync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(HeadlessAppTest, BoundMethodsByBindingName) {
  Service s;
  s.name = "Svc";
  s.methods = {{"Echo", [](const base::Json& args) -> base::Result<base::OrderedJson> { return base::OrderedJson(args); }},
               {"Fail", [](const base::Json&) -> base::Result<base::OrderedJson> { return base::Errf("boom"); }}};
  HeadlessApp app({"T", "", "mod/internal/desktop", {s}});
  // A binding name is the package, the service and the method joined by dots.
  EXPECT_EQ(app.BindingNames(), (std::vector<std::string>{"mod/internal/desktop.Svc.Echo", "mod/internal/desktop.Svc.Fail"}));
  auto echo = app.Call("mod/internal/desktop.Svc.Echo", base::Json::array({1, "a"}));
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(base::WriteJson(*echo), R"([1,"a"])");
  EXPECT_EQ(app.Call("mod/internal/desktop.Svc.Fail", base::Json::array()).error().Message(), "boom");
  EXPECT_EQ(app.Call("mod/internal/desktop.Svc.Nope", base::Json::array()).error().Message(),
            "unknown bound method mod/internal/desktop.Svc.Nope");
  // Arguments come as a JSON array; an object is refused even for a method that exists.
  EXPECT_FALSE(app.Call("mod/internal/desktop.Svc.Echo", base::Json::object()).has_value());
}

}  // namespace
}  // namespace tavlo::platform
