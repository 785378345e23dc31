// Proc against stand-ins of vyxh server on 127.0.0.1 (testing/fakes/fake_vyxh.py, driven by its
// FAKE_VYXH_* knobs) and, where it is built, the real one.
#include "tavlo/pkg/vyxhserver/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "tavlo/pkg/vyxhserver/listener.h"
#include "tavlo/tests/snoop_listener.h"
#include "tavlo/tests/support.h"

namespace tavlo::vyxhserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavlo::testing::FakeVyxh;
using tavlo::testing::Running;
using tavlo::testing::SnoopListener;
using tavlo::testing::TempDir;
using tavlo::testing::WaitFor;

class ProcTest : public ::testing::Test {
 protected:
  ProcConfig Config(std::vector<std::string> env, std::chrono::milliseconds ready = 20s) {
    EXPECT_TRUE(base::MkdirAll(tmp_ / "data"));  // the supervisor makes it
    return ProcConfig{FakeVyxh(), addr_, tmp_ / "data", ready, "", std::move(env)};
  }
  std::string Log() const {
    auto text = base::ReadFile(tmp_ / "data/server.log");
    return text ? *text : "";
  }
  // Starts a server through proc_helper (its environment with env added), kills the helper once
  // the server runs, and gives the server's process id (0 when it did not start).
  pid_t ServerOfAKilledOwner(const std::vector<std::string>& env) {
    base::ProcessOptions o;
    o.argv = {tavlo::testing::BuiltProgram("tavlo/tests/proc_helper"), FakeVyxh(), addr_, tmp_ / "data"};
    o.env = base::Environ();
    o.env->insert(o.env->end(), env.begin(), env.end());
    o.stderr_mode = base::ProcessOptions::Output::kNull;
    EXPECT_TRUE(base::MkdirAll(tmp_ / "data"));
    auto helper = base::Process::Start(o);
    EXPECT_TRUE(helper.has_value()) << helper.error().Message();
    if (!helper) return 0;
    std::string line;
    char c;
    while (::read((*helper)->StdoutFd(), &c, 1) == 1 && c != '\n') line += c;
    EXPECT_TRUE(line.starts_with("PID ")) << line;
    pid_t server = line.starts_with("PID ") ? std::stoi(line.substr(4)) : 0;
    EXPECT_TRUE(server > 0 && Running(server)) << line;
    ::kill((*helper)->Pid(), SIGKILL);
    (*helper)->Wait();
    return server;
  }
  static double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  }

  TempDir tmp_;
  testutil::ServerPort port_;
  std::string addr_ = port_.Addr();
};

TEST_F(ProcTest, ReadyAfterTwoSecondsThenStop) {
  ASSERT_TRUE(base::MkdirAll(tmp_ / "data"));
  // The token line of an earlier start goes when the next start begins.
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "data/server.log", "earlier\n   令牌: 0ld\n", 0644));
  auto proc = Proc::New(Config({"FAKE_VYXH_DELAY_MS=2000", "FAKE_VYXH_STDOUT=partial"}));
  auto t0 = Clock::now();
  Status st = proc->Start();
  double took = Seconds(t0);
  ASSERT_TRUE(st.running) << st.last_error;
  EXPECT_GE(took, 1.9);  // waited for the health answer; a lower bound only, which load cannot break
  const std::string token = proc->Access().token;
  EXPECT_EQ(token, base::TrimSpace(*base::ReadFile(tmp_ / "data/token")));
  EXPECT_EQ(token.size(), 48u);
  EXPECT_GT(st.pid, 0);
  EXPECT_EQ(st.addr, addr_);
  EXPECT_EQ(st.data_dir, tmp_ / "data");
  EXPECT_EQ(st.log_path, tmp_ / "data/server.log");
  EXPECT_EQ(st.last_error, "");
  EXPECT_EQ(proc->Status(), st);
  EXPECT_TRUE(WaitFor([&] { return Log().find("   数据: ") != std::string::npos; }, 60s));
  EXPECT_TRUE(Log().starts_with("earlier\n🚀 vyxh server 已启动: http://" + addr_ + "/v1/responses\n")) << Log();
  EXPECT_EQ(Log().find("令牌"), std::string::npos) << Log();
  EXPECT_LE(proc->IdleFor(), Clock::now() - t0) << "idle since before the start";

  // Reuse: a second Start is the same server.
  EXPECT_EQ(proc->Start(), st);

  // Stop sends TERM: the server ends its own way, and its partial last line reaches the log.
  Status stopped = proc->Stop();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(proc->Access().token, "");
  EXPECT_EQ(stopped.pid, 0);
  EXPECT_FALSE(Running(st.pid));
  EXPECT_TRUE(WaitFor([&] { return Log().find("vyxh server 已停止") != std::string::npos; }, 60s)) << Log();
  EXPECT_NE(Log().find("partialvyxh server 已停止"), std::string::npos) << Log();
  // Stop of an idle Proc changes nothing.
  EXPECT_EQ(proc->Stop(), stopped);
}

TEST_F(ProcTest, ExitingAtOnceReportsTheExit) {
  auto proc = Proc::New(Config({"FAKE_VYXH_MODE=exit"}));
  Status st = proc->Start();
  EXPECT_FALSE(st.running);
  // The exit is reported as such, not as the ready wait running out.
  EXPECT_EQ(st.last_error, "vyxh server 进程已退出(详见 " + tmp_ / "data/server.log" + ")");
  EXPECT_EQ(st.log_path, tmp_ / "data/server.log");
  // A start that fails while another call waited is not repeated by it; a later call tries again.
  EXPECT_FALSE(proc->Start().running);
}

TEST_F(ProcTest, NeverHealthyTimesOutAndEndsTheGroup) {
  auto proc = Proc::New(Config({"FAKE_VYXH_MODE=unhealthy"}, 1500ms));
  auto t0 = Clock::now();
  Status st = proc->Start();
  double took = Seconds(t0);
  EXPECT_GE(took, 1.4);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.last_error, "等待 vyxh server 就绪超时(详见 " + tmp_ / "data/server.log" + ")");
  // Nothing listens any more: the process group got TERM.
  EXPECT_FALSE(tavlo::testing::Listening(addr_));
}

// A start given up during its readiness wait (the application quits) returns then, not at the
// time-out, and leaves no server behind.
TEST_F(ProcTest, AStartGivenUpEndsItsServer) {
  auto proc = Proc::New(Config({"FAKE_VYXH_MODE=unhealthy"}, 600s));
  auto [ctx, give_up] = base::WithCancel(base::Context::Background());
  std::thread quit([&, give_up = give_up] {
    EXPECT_TRUE(WaitFor([&] { return tavlo::testing::Listening(addr_); }, 60s));
    give_up();
  });
  Status st = proc->Start(ctx);
  quit.join();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.last_error, kStartGivenUpText);
  EXPECT_FALSE(tavlo::testing::Listening(addr_));
}

TEST_F(ProcTest, IgnoringTermIsKilledAfterTheStopLimit) {
  auto proc = Proc::New(Config({"FAKE_VYXH_MODE=ignore-term"}));
  Status st = proc->Start();
  ASSERT_TRUE(st.running) << st.last_error;
  auto t0 = Clock::now();
  proc->Stop();
  double took = Seconds(t0);
  EXPECT_GE(took, std::chrono::duration<double>(kStopLimit).count() - 0.1);
  EXPECT_TRUE(WaitFor([&] { return !Running(st.pid); }, 60s));  // reaped by its waiter
}

// A server that takes a few seconds to stop (it saves its running turns first) is not cut short:
// neither by Stop nor by the watchdog when the owner goes away.
TEST_F(ProcTest, AServerThatTakesItsTimeToStopEndsItsOwnWay) {
  const std::string slow = "FAKE_VYXH_STOP_MS=4000";
  auto proc = Proc::New(Config({slow}));
  Status st = proc->Start();
  ASSERT_TRUE(st.running) << st.last_error;
  proc->Stop();
  EXPECT_NE(Log().find("vyxh server 已停止"), std::string::npos) << "Stop: " << Log();

  ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "data/server.log", "", 0644));
  pid_t server = ServerOfAKilledOwner({slow});
  ASSERT_GT(server, 0);
  EXPECT_TRUE(WaitFor([&] { return !Running(server); }, 60s));
  EXPECT_NE(Log().find("vyxh server 已停止"), std::string::npos) << "the watchdog: " << Log();
}

TEST_F(ProcTest, AdoptsAServerAlreadyAnswering) {
  base::ProcessOptions o;
  o.argv = {FakeVyxh(), "server", "-addr", addr_, "-data", tmp_ / "data"};
  o.stdout_mode = o.stderr_mode = base::ProcessOptions::Output::kNull;
  auto other = base::Process::Start(o);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  std::shared_ptr<base::Process> server = std::move(*other);
  ASSERT_TRUE(WaitFor([&] { return tavlo::testing::Listening(addr_); }, 60s));

  auto proc = Proc::New(Config({}));
  Status st = proc->Start();
  ASSERT_TRUE(st.running) << st.last_error;
  EXPECT_EQ(st.pid, server->Pid());
  EXPECT_EQ(ListenerPidFromProc(std::stoi(addr_.substr(addr_.rfind(':') + 1))), server->Pid());
  EXPECT_EQ(ListenerPid("127.0.0.1:1"), 0);
  EXPECT_EQ(st.log_path, "");
  EXPECT_EQ(proc->Access().token, base::TrimSpace(*base::ReadFile(tmp_ / "data/token")));
  EXPECT_FALSE(base::FileExists(tmp_ / "data/server.log"));

  // Its end is noticed by Status; Stop of a running adopted server ends it.
  Status stopped = proc->Stop();
  EXPECT_FALSE(stopped.running);
  EXPECT_TRUE(server->WaitFor(5s).has_value());
}

// Another program took the address while the desktop was closed and answers everything with 200:
// it is not adopted, never sees the token, and the start says why.
TEST_F(ProcTest, AListenerOnTheAddressGetsNoToken) {
  SnoopListener other;
  ASSERT_TRUE(other.Ok());
  addr_ = other.Addr();
  const std::string token(48, 'e');
  auto config = Config({});
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "data/token", token, 0600));
  auto proc = Proc::New(config);
  Status st = proc->Start();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.last_error, addr_ + " 上的程序未能证明自己是这里的 vyxh server(旧版 vyxh server 也不能),"
                                   "令牌没有发给它;请结束该程序或换一个地址");
  ASSERT_FALSE(other.Received().empty());
  EXPECT_FALSE(other.Saw(token)) << other.Received()[0];
}

// The same program takes the address after the start began, while the started server has not
// bound yet: the readiness wait asks it to prove itself and never sends it the token.
TEST_F(ProcTest, AListenerDuringTheReadinessWaitGetsNoToken) {
  auto proc = Proc::New(Config({"FAKE_VYXH_DELAY_MS=600000", "FAKE_VYXH_ENV_FILE=" + tmp_ / "env.json"}, 600s));
  auto [ctx, give_up] = base::WithCancel(base::Context::Background());
  std::unique_ptr<SnoopListener> other;
  std::thread take([&, give_up = give_up] {
    // The server has started (it writes its environment first) and waits before it listens.
    EXPECT_TRUE(WaitFor([&] { return base::FileExists(tmp_ / "env.json"); }, 60s));
    other = std::make_unique<SnoopListener>(std::stoi(addr_.substr(addr_.rfind(':') + 1)));
    EXPECT_TRUE(WaitFor([&] { return !other->Received().empty(); }, 60s));
    give_up();
  });
  Status st = proc->Start(ctx);
  take.join();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.last_error, kStartGivenUpText);
  ASSERT_TRUE(other->Ok());
  // The token this start made for its server.
  const std::string token = base::TrimSpace(base::ReadFile(tmp_ / "data/token").value_or(""));
  EXPECT_EQ(token.size(), 48u);
  EXPECT_FALSE(other->Saw(token)) << other->Received()[0];
}

// A server that died is noticed; the new start brings up a server with a token of its own, and the
// dead server's token opens nothing there.
TEST_F(ProcTest, StatusNoticesADeadServerAndItsTokenDiesWithIt) {
  auto proc = Proc::New(Config({}));
  Status st = proc->Start();
  ASSERT_TRUE(st.running) << st.last_error;
  const std::string old_token = proc->Access().token;
  ::kill(st.pid, SIGKILL);
  Status later;
  ASSERT_TRUE(WaitFor([&] { return !(later = proc->Status()).running; }, 60s));
  EXPECT_EQ(later.last_error, "vyxh server 进程已退出(详见 " + tmp_ / "data/server.log" + ")");
  EXPECT_EQ(proc->Access().token, "");
  Status again = proc->Start();
  ASSERT_TRUE(again.running) << again.last_error;
  EXPECT_NE(again.pid, st.pid);
  const std::string token = proc->Access().token;
  EXPECT_NE(token, old_token);
  EXPECT_EQ(token, base::TrimSpace(*base::ReadFile(tmp_ / "data/token")));
  auto health = [&](const std::string& t) {
    base::http::ClientOptions o;
    o.proxy_from_env = false;
    base::http::Request req{.method = "GET", .url = "http://" + addr_ + "/v1/health", .headers = {{"Authorization", "Bearer " + t}}, .body = ""};
    auto res = base::http::Client(o).Do(base::Context::Background(), req);
    return res ? res->status : 0;
  };
  EXPECT_EQ(health(old_token), 401);
  EXPECT_EQ(health(token), 200);
  proc->Stop();
}

TEST_F(ProcTest, ChildEnvironment) {
  ::setenv("tavlo_x", "lower", 1);
  ::setenv("VYX_SERVER_ACCESS_LOG", "on", 1);
  auto proc = Proc::New(Config({"FAKE_VYXH_ENV_FILE=" + tmp_ / "env.json"}));
  Status st = proc->Start();
  ::unsetenv("tavlo_x");
  ::unsetenv("VYX_SERVER_ACCESS_LOG");
  ASSERT_TRUE(st.running) << st.last_error;
  auto env = base::ParseJson(*base::ReadFile(tmp_ / "env.json"));
  ASSERT_TRUE(env.has_value());
  EXPECT_FALSE(env->contains("tavlo_x"));
  EXPECT_EQ((*env)["VYX_SERVER_ACCESS_LOG"], "off");
  proc->Stop();
}

TEST_F(ProcTest, RealVyxhServer) {
  const std::string vyxh = tavlo::testing::RealVyxh();
  if (vyxh.empty()) GTEST_SKIP() << "vyxh server is not in this build yet";
  ASSERT_TRUE(base::MkdirAll(tmp_ / "data"));
  auto proc = Proc::New({vyxh, addr_, tmp_ / "data", 30s, tmp_ / "vyxhome", {}});
  Status st = proc->Start();
  ASSERT_TRUE(st.running) << st.last_error << "\n" << Log();
  EXPECT_EQ(proc->Access().token, base::TrimSpace(*base::ReadFile(tmp_ / "data/token")));
  EXPECT_GT(st.pid, 0);
  EXPECT_TRUE(WaitFor([&] { return Log().find("vyxh server 已启动") != std::string::npos; }, 60s)) << Log();
  EXPECT_EQ(Log().find("令牌"), std::string::npos) << Log();
  // TERM: the server stops its own way and says so.
  Status stopped = proc->Stop();
  EXPECT_FALSE(stopped.running);
  EXPECT_TRUE(WaitFor([&] { return !Running(st.pid); }, 60s));
  EXPECT_TRUE(WaitFor([&] { return Log().find("vyxh server 已停止") != std::string::npos; }, 60s)) << Log();
}

TEST_F(ProcTest, KilledOwnerLeavesNoServerBehind) {
  pid_t server = ServerOfAKilledOwner({});
  ASSERT_GT(server, 0);
  // The server was the helper's child, now reparented; only the watchdog can end it.
  EXPECT_TRUE(WaitFor([&] { return !Running(server); }, 60s));
}

}  // namespace
}  // namespace tavlo::vyxhserver
