// The supervisor, the cold start and the start-up frame against stand-ins of vyxh server, each
// test with its own HOME and XDG_CONFIG_HOME. All tests run in one process with the one
// process-wide supervisor, as the desktop has it: what a call leaves behind meets the next test.
#include "tavlo/internal/desktop/server/server_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/crypto.h"
#include "base/event.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/net_addr.h"
#include "base/peer_proof.h"
#include "base/release_index.h"
#include "tavlo/internal/appcfg/store.h"
#include "tavlo/internal/desktop/server/proxy.h"
#include "tavlo/internal/desktop/services.h"
#include "tavlo/internal/desktop/update/version.h"
#include "tavlo/internal/desktop/update/version_order.h"
#include "tavlo/platform/headless.h"
#include "tavlo/tests/snoop_listener.h"
#include "tavlo/tests/support.h"
#include "testing/fakes/fake_download.h"

namespace tavlo::desktop {
namespace {

using namespace std::chrono_literals;
using tavlo::testing::Running;
using tavlo::testing::TempDir;
using tavlo::testing::WaitFor;

// GET url with the given Authorization ("": none), straight to the address.
base::http::Response Get(const std::string& url, const std::string& authorization = "") {
  base::http::ClientOptions co;
  co.proxy_from_env = false;
  co.overall_timeout = 30s;
  base::http::Request req{.method = "GET", .url = url, .headers = {}, .body = ""};
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  auto res = base::http::Client(co).Do(base::Context::Background(), req);
  EXPECT_TRUE(res) << url << ": " << res.error().Message();
  return res ? *res : base::http::Response{};
}

// The desktop's root handler (token route, proxy) on a port of its own.
class Door {
 public:
  Door() : server_([] {
             base::http::ServerOptions o;
             o.router = RootHandler([](const base::http::ServerRequest&) { return base::http::Route{}; });
             return o;
           }()) {
    auto port = server_.Start("127.0.0.1", 0);
    EXPECT_TRUE(port) << port.error().Message();
    api_ = "http://127.0.0.1:" + std::to_string(port.value_or(0)) + "/tavlo-api";
  }
  // The URL of path under "/tavlo-api".
  std::string Api(const std::string& path) const { return api_ + path; }

 private:
  base::http::Server server_;
  std::string api_;
};

class ServerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    path_ = path != nullptr ? path : "";
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "xdg").c_str(), 1);
    ::setenv("VYX_HOME", (tmp_ / "vyxhome").c_str(), 1);  // the child inherits it
    // A harness download has nowhere to go unless a test serves one.
    SetBuiltinSites({"http://127.0.0.1:1/vyx-harness", "http://127.0.0.1:1/tavlo", "http://127.0.0.1:1"});
    WriteConfig([](appcfg::Config&) {});
  }
  void TearDown() override {
    GetServerManager().Stop();
    ::setenv("PATH", path_.c_str(), 1);
  }

  // An executable that reports this vyxh version.
  void VersionScript(const std::string& path, const std::string& version) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(path)));
    ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\necho 'vyx-harness " + version + "'\n", 0755));
  }

  // Starts `site` as the download server and leaves no harness to find: a resolve downloads.
  void OnlyDownloadsFrom(base::http::Server& site) {
    ASSERT_TRUE(site.Start("127.0.0.1", 0));
    const std::string url = "http://127.0.0.1:" + std::to_string(site.Port());
    SetBuiltinSites({url + "/vyx-harness", url + "/tavlo", url});
    ASSERT_TRUE(base::MkdirAll(tmp_ / "empty"));
    ::setenv("PATH", (tmp_ / "empty").c_str(), 1);
    WriteConfig([](appcfg::Config& c) { c.vyxh_binary = ""; });
  }

  void WriteConfig(const std::function<void(appcfg::Config&)>& edit) {
    appcfg::Config c;
    c.vyxh_binary = tavlo::testing::VyxhForTests();
    c.server_addr = addr_;
    edit(c);
    ASSERT_TRUE(Store().Save(c));
  }
  appcfg::Store Store() const { return appcfg::Store{Dir()}; }
  std::string Dir() const { return tmp_ / "xdg/tavlo"; }

  TempDir tmp_;
  testutil::ServerPort port_;
  std::string addr_ = port_.Addr();
  std::string path_;
};

// A supervisor of its own: the process-wide one keeps its last process (stopped) as the current
// one, and answers with that process's address once anything started it in this process.
TEST_F(ServerManagerTest, StatusBeforeAnyStart) {
  WriteConfig([](appcfg::Config& c) { c.server_addr = ""; });
  ServerManager fresh;
  vyxhserver::Status st = fresh.Status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.addr, "127.0.0.1:7400");
  EXPECT_EQ(st.data_dir, Dir() + "/server-data");
  EXPECT_TRUE(base::IsDir(st.data_dir));
  EXPECT_EQ(fresh.Access().token, "");
  EXPECT_EQ(st.last_error, "");
}

TEST_F(ServerManagerTest, StartReusesTheRunningServer) {
  ServerManager& m = GetServerManager();
  vyxhserver::Status first = m.Start();
  ASSERT_TRUE(first.running) << first.last_error;
  EXPECT_EQ(first.addr, addr_);
  EXPECT_EQ(first.data_dir, Dir() + "/server-data");
  EXPECT_EQ(first.log_path, Dir() + "/server-data/server.log");
  const std::string token = m.Access().token;
  EXPECT_EQ(token.size(), 48u);
  vyxhserver::Status again = m.Start();
  EXPECT_EQ(again.pid, first.pid);
  EXPECT_EQ(m.Access().token, token);
  EXPECT_EQ(m.Status(), first);
  vyxhserver::Status stopped = m.Stop();
  EXPECT_FALSE(stopped.running);
  EXPECT_TRUE(WaitFor([&] { return !Running(first.pid); }, 60s));
}

// Start, stop and start again: a new process with a token of its own, and nothing of the first
// run's state in the way.
TEST_F(ServerManagerTest, StartStopAndStartAgain) {
  ServerManager& m = GetServerManager();
  vyxhserver::Status first = m.Start();
  ASSERT_TRUE(first.running) << first.last_error;
  const std::string first_token = m.Access().token;
  vyxhserver::Status stopped = m.Stop();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.last_error, "");
  EXPECT_TRUE(WaitFor([&] { return !Running(first.pid); }, 10s));
  vyxhserver::Status second = m.Start();
  ASSERT_TRUE(second.running) << second.last_error;
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(second.addr, first.addr);
  EXPECT_NE(m.Access().token, first_token);
  EXPECT_EQ(second.last_error, "");
  EXPECT_EQ(m.Status(), second);
}

TEST_F(ServerManagerTest, MissingExecutable) {
  ASSERT_TRUE(base::MkdirAll(tmp_ / "empty"));
  ::setenv("PATH", (tmp_ / "empty").c_str(), 1);
  WriteConfig([&](appcfg::Config& c) { c.vyxh_binary = tmp_ / "no/vyxh"; });
  vyxhserver::Status st = GetServerManager().Start();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.last_error, NoVyxhText(Dir(), tmp_ / "no/vyxh"));
  EXPECT_EQ(GetServerManager().Status().last_error, NoVyxhText(Dir(), tmp_ / "no/vyxh"));
  EXPECT_EQ(GetServerManager().FindVyxh(), "");
}

// With no harness anywhere, the failed start names what the user configured and why it cannot
// serve; with nothing configured, where to configure it.
TEST_F(ServerManagerTest, TheMissingExecutableTextNamesTheConfiguredPath) {
  ASSERT_TRUE(base::MkdirAll(tmp_ / "empty"));
  ::setenv("PATH", (tmp_ / "empty").c_str(), 1);
  ASSERT_TRUE(base::MkdirAll(tmp_ / "a-folder"));
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "not-executable", "#!/bin/sh\n", 0644));
  const std::string config = Dir() + "/config.json";
  struct Case {
    std::string configured, text;
  };
  const Case cases[] = {
      {tmp_ / "no/vyxh", "找不到 vyxh 二进制:配置的路径 " + (tmp_ / "no/vyxh") + " 不存在(见 " + config +
                             " 的 vyxhBinary 一项),其它位置也没有可用的 vyxh"},
      {tmp_ / "a-folder", "找不到 vyxh 二进制:配置的路径 " + (tmp_ / "a-folder") + " 是一个文件夹(见 " + config +
                              " 的 vyxhBinary 一项),其它位置也没有可用的 vyxh"},
      {tmp_ / "not-executable", "找不到 vyxh 二进制:配置的路径 " + (tmp_ / "not-executable") + " 不可执行(见 " + config +
                                    " 的 vyxhBinary 一项),其它位置也没有可用的 vyxh"},
      {"my-vyxh", "找不到 vyxh 二进制:配置的 my-vyxh 不在命令搜索路径(PATH)上(见 " + config +
                      " 的 vyxhBinary 一项),其它位置也没有可用的 vyxh"},
      {"vyxh", "找不到 vyxh 二进制(未捆绑且未安装;请在 " + config + " 的 vyxhBinary 一项填写它的路径)"},
      {"", "找不到 vyxh 二进制(未捆绑且未安装;请在 " + config + " 的 vyxhBinary 一项填写它的路径)"},
  };
  for (const Case& c : cases) {
    WriteConfig([&](appcfg::Config& cfg) { cfg.vyxh_binary = c.configured; });
    vyxhserver::Status st = GetServerManager().Start();
    EXPECT_FALSE(st.running) << c.configured;
    EXPECT_EQ(st.last_error, c.text) << c.configured;
  }
}

// After a server has run once, a start that fails before it reaches a process (the harness is
// gone) still shows its own failure, not the earlier process's empty error; a good start clears it.
TEST_F(ServerManagerTest, AFailedStartAfterAnEarlierRunShowsItsError) {
  ServerManager& m = GetServerManager();
  vyxhserver::Status first = m.Start();
  ASSERT_TRUE(first.running) << first.last_error;
  m.Stop();
  ASSERT_TRUE(base::MkdirAll(tmp_ / "empty"));
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tmp_ / "empty").c_str(), 1);
  WriteConfig([&](appcfg::Config& c) { c.vyxh_binary = tmp_ / "no/vyxh"; });
  vyxhserver::Status st = m.Start();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.last_error, NoVyxhText(Dir(), tmp_ / "no/vyxh"));
  EXPECT_EQ(m.Status().last_error, NoVyxhText(Dir(), tmp_ / "no/vyxh"));
  ::setenv("PATH", path.c_str(), 1);
  WriteConfig([](appcfg::Config&) {});
  vyxhserver::Status again = m.Start();
  ASSERT_TRUE(again.running) << again.last_error;
  EXPECT_EQ(m.Status().last_error, "");
}

TEST_F(ServerManagerTest, FindVyxhPrefersTheManagedCopyUnlessAnInstalledOneIsNewer) {
  const std::string managed = Dir() + "/bin/vyxh";
  const std::string installed = tmp_ / "installed/vyxh";
  ::setenv("PATH", (tmp_ / "installed").c_str(), 1);
  WriteConfig([](appcfg::Config& c) { c.vyxh_binary = "vyxh"; });
  VersionScript(installed, "0.3.1");
  EXPECT_EQ(GetServerManager().FindVyxh(), installed);  // no managed copy yet
  VersionScript(managed, "0.3.1");
  EXPECT_EQ(GetServerManager().FindVyxh(), managed);  // the same version
  VersionScript(installed, "0.3.1-2-gabc1234");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GetServerManager().FindVyxh(), installed);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[servermanager] vyxh 解析:" + installed +
                                                           " 版本更新,优先于托管副本 " + managed),
            std::string::npos);
  ASSERT_TRUE(base::WriteFileAtomic(installed, "#!/bin/sh\nexit 1\n", 0755));  // no version
  EXPECT_EQ(GetServerManager().FindVyxh(), managed);
  // A configured path bypasses the managed copy.
  WriteConfig([&](appcfg::Config& c) { c.vyxh_binary = installed; });
  EXPECT_EQ(GetServerManager().FindVyxh(), installed);
}

TEST_F(ServerManagerTest, ResolveVyxhDownloadsTheManagedCopyWhenNoneIsFound) {
  fakes::FakeDownload tree;
  ASSERT_TRUE(tree.Ok()) << tree.StartError();
  const std::string script = "#!/bin/sh\necho 'vyx-harness 0.3.2'\n";
  const std::string rel = std::string("vyx-harness/") + base::release::kPlatformDir + "/0.3.2/vyxh";
  tree.Add(rel, script);
  tree.Add(rel + ".sha256", base::Sha256Hex(script) + "  vyxh\n");
  SetBuiltinSites({tree.Url("/vyx-harness"), tree.Url("/tavlo"), tree.Url("")});
  ASSERT_TRUE(base::MkdirAll(tmp_ / "empty"));
  ::setenv("PATH", (tmp_ / "empty").c_str(), 1);
  WriteConfig([](appcfg::Config& c) { c.vyxh_binary = ""; });
  EXPECT_EQ(GetServerManager().FindVyxh(), "");
  EXPECT_EQ(GetServerManager().ResolveVyxh(), Dir() + "/bin/vyxh");
  EXPECT_EQ(GetServerManager().FindVyxh(), Dir() + "/bin/vyxh");
  EXPECT_EQ(VyxhBinaryVersion(Dir() + "/bin/vyxh"), "0.3.2");

  tree.Add(std::string("vyx-harness/") + base::release::kPlatformDir + "/0.3.3/notes.txt", "no binary");
  ::testing::internal::CaptureStderr();
  WriteConfig([&](appcfg::Config& c) { c.vyxh_binary = tmp_ / "missing/vyxh"; });
  EXPECT_EQ(GetServerManager().ResolveVyxh(), "");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[servermanager] vyxh 自动下载未完成: 下载返回 404"),
            std::string::npos);
}

TEST_F(ServerManagerTest, OneRestartAfterACrashAndNoneAfterStop) {
  ServerManager& m = GetServerManager();
  vyxhserver::Status first = m.Start();
  ASSERT_TRUE(first.running) << first.last_error;
  ::kill(first.pid, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !m.Status().running; }, 60s));
  m.EnsureRunning();
  vyxhserver::Status second;
  ASSERT_TRUE(WaitFor([&] { return (second = m.Status()).running; }, 60s));
  EXPECT_NE(second.pid, first.pid);

  // Within 5 s of that restart another crash is not answered.
  ::kill(second.pid, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !m.Status().running; }, 60s));
  m.EnsureRunning();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(m.Status().running);

  // After Stop nothing is brought back, even once the window has passed.
  m.Stop();
  std::this_thread::sleep_for(4s);
  m.EnsureRunning();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(m.Status().running);
}

// The managed server died and another program took its port at once: the page holds no token to
// lose (the token route and Status carry none), the proxy sends nothing there while no server of
// its own runs (the page's own Authorization included), the restart it asks for finds the
// listener and starts nothing; once the port is free the server comes back with a new token, and
// the one learnt before opens nothing.
TEST_F(ServerManagerTest, AListenerOnTheFreedPortGetsNothingAndTheOldTokenDies) {
  ServerManager& m = GetServerManager();
  vyxhserver::Status first = m.Start();
  ASSERT_TRUE(first.running) << first.last_error;
  const std::string old_token = m.Access().token;
  Door door;
  auto handed = base::ParseJson(Get(door.Api("/token")).body).value_or(base::Json());
  EXPECT_EQ(handed["running"], true);
  EXPECT_EQ(handed["token"], "");
  EXPECT_EQ(vyxhserver::ToJson(m.Status())["token"], "");
  EXPECT_EQ(Get(door.Api("/v1/health")).status, 200);  // the proxy adds the token

  ::kill(first.pid, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !m.Status().running; }, 60s));
  const int port = std::stoi(first.addr.substr(first.addr.rfind(':') + 1));
  std::unique_ptr<tavlo::testing::SnoopListener> squatter;
  ASSERT_TRUE(WaitFor(
      [&] {
        squatter = std::make_unique<tavlo::testing::SnoopListener>(port);
        return squatter->Ok();
      },
      60s));
  for (const std::string& authorization : {"Bearer " + old_token, std::string()}) {
    auto res = Get(door.Api("/v1/conversations"), authorization);
    EXPECT_EQ(res.status, 502);
    EXPECT_NE(res.body.find("server_unavailable"), std::string::npos) << res.body;
  }
  EXPECT_FALSE(squatter->Saw(old_token));
  EXPECT_FALSE(squatter->Saw("/v1/conversations"));
  EXPECT_FALSE(m.Status().running);

  squatter.reset();
  vyxhserver::Status second;
  ASSERT_TRUE(WaitFor(
      [&] {
        m.EnsureRunning();  // at most one restart per 5 s
        return (second = m.Status()).running;
      },
      60s));
  const std::string new_token = m.Access().token;
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(Get("http://" + second.addr + "/v1/health", "Bearer " + old_token).status, 401);
  EXPECT_EQ(Get("http://" + second.addr + "/v1/health", "Bearer " + new_token).status, 200);
  EXPECT_EQ(Get(door.Api("/v1/health"), "Bearer " + old_token).status, 200);  // replaced by the proxy
}

// A server that already proved the data folder's token at the address is adopted; when its process
// cannot be found (here lsof finds none), its end would go unnoticed, so each request the proxy
// sends there with the token waits for a proof first: once what answers there cannot prove the
// token (another program took the address), the request and the token go nowhere.
TEST_F(ServerManagerTest, AnAdoptedServerWithoutAProcessIsProvenBeforeEachRequest) {
  ASSERT_TRUE(base::MkdirAll(tmp_ / "bin"));
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "bin/lsof", "#!/bin/sh\nexit 0\n", 0755));
  ::setenv("PATH", (tmp_ / "bin:" + path_).c_str(), 1);
  const std::string token = base::RandomHex(24);
  ASSERT_TRUE(base::MkdirAll(Dir() + "/server-data", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(Dir() + "/server-data/token", token + "\n", 0600));
  std::atomic<bool> proving{true};
  base::Mutex mu;
  std::vector<std::string> seen;  // path and Authorization of each request but the proofs
  base::http::ServerOptions so;
  so.router = [&](const base::http::ServerRequest&) {
    return base::http::Route{[&](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
                               if (req.path == "/v1/health/proof") {
                                 auto proof = base::ProofFor(req, proving ? token : "another secret");
                                 res.SetJson(base::WriteJson(base::Json{{base::kProofMember, proof.value_or("")}}));
                                 return;
                               }
                               base::MutexLock lock(mu);
                               seen.push_back(req.path + " " + req.Header("Authorization"));
                               res.SetJson(R"({"ok":true})");
                             },
                             0,
                             {}};
  };
  base::http::Server adopted(std::move(so));
  ASSERT_TRUE(adopted.Start("127.0.0.1", port_.port()));
  ServerManager& m = GetServerManager();
  vyxhserver::Status st = m.Start();
  ASSERT_TRUE(st.running) << st.last_error;
  EXPECT_EQ(st.pid, 0);

  Door door;
  EXPECT_EQ(Get(door.Api("/v1/health")).status, 200);
  proving = false;
  EXPECT_EQ(Get(door.Api("/v1/conversations")).status, 502);
  EXPECT_TRUE(m.Status().running);
  base::MutexLock lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/v1/health Bearer " + token}));
}

// A name in serverAddr is looked up once: the server is told the number, which the desktop dials.
TEST_F(ServerManagerTest, ANamedAddressIsResolvedOnce) {
  const std::string port = addr_.substr(addr_.rfind(':') + 1);
  WriteConfig([&](appcfg::Config& c) { c.server_addr = "localhost:" + port; });
  ServerManager& m = GetServerManager();
  vyxhserver::Status st = m.Start();
  ASSERT_TRUE(st.running) << st.last_error;
  auto ip = base::ResolveHost("localhost");
  ASSERT_TRUE(ip);
  EXPECT_EQ(st.addr, base::AddrText(*ip, std::stoi(port)));
  std::string argv = base::ReadFile("/proc/" + std::to_string(st.pid) + "/cmdline").value_or("");
  EXPECT_NE(argv.find(std::string("-addr") + '\0' + st.addr + '\0'), std::string::npos) << argv;
  EXPECT_EQ(m.Start().pid, st.pid);
}

TEST_F(ServerManagerTest, ChangedAddressStopsTheOldServer) {
  ServerManager& m = GetServerManager();
  vyxhserver::Status old_st = m.Start();
  ASSERT_TRUE(old_st.running) << old_st.last_error;
  testutil::ServerPort new_port;
  const std::string new_addr = new_port.Addr();
  WriteConfig([&](appcfg::Config& c) { c.server_addr = new_addr; });
  vyxhserver::Status new_st = m.Start();
  ASSERT_TRUE(new_st.running) << new_st.last_error;
  EXPECT_EQ(new_st.addr, new_addr);
  EXPECT_NE(new_st.pid, old_st.pid);
  EXPECT_TRUE(WaitFor([&] { return !Running(old_st.pid); }, 60s));
  EXPECT_FALSE(tavlo::testing::Listening(addr_));
}

// A stop, and the quit, while a start waits for a server that never gets ready give that start
// up at once (the window closes without waiting for the readiness time-out). Starts go on after a
// stop; none follows the quit.
TEST_F(ServerManagerTest, StopAndQuitGiveUpAStartInProgress) {
  WriteConfig([](appcfg::Config& c) { c.vyxh_binary = tavlo::testing::FakeVyxh(); });
  ::setenv("FAKE_VYXH_MODE", "unhealthy", 1);
  ServerManager m;
  for (bool quit : {false, true}) {
    vyxhserver::Status during;
    std::thread start([&] { during = m.Start(); });
    EXPECT_TRUE(WaitFor([&] { return tavlo::testing::Listening(addr_); }, 60s)) << quit;
    if (quit) {
      m.ServiceShutdown();
    } else {
      m.Stop();
    }
    start.join();
    EXPECT_FALSE(during.running) << quit;
    EXPECT_EQ(during.last_error, vyxhserver::kStartGivenUpText) << quit;
    EXPECT_FALSE(tavlo::testing::Listening(addr_)) << quit;
  }
  ::unsetenv("FAKE_VYXH_MODE");
  EXPECT_FALSE(m.Start().running);
  EXPECT_FALSE(tavlo::testing::Listening(addr_));
}

// The quit gives up a first run's harness download too: the program does not stay until the
// download server answers.
TEST_F(ServerManagerTest, TheQuitGivesUpAHarnessDownload) {
  base::Event asked, released;
  std::atomic<bool> answered{false};
  base::http::ServerOptions o;
  o.router = [&](const base::http::ServerRequest&) {
    return base::http::Route{[&](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
                               if (req.path.ends_with("/")) {  // the release listing
                                 res.body = R"(<a href="0.9.0/">0.9.0/</a>)";
                                 return;
                               }
                               asked.Set();
                               (void)released.WaitFor(60s);  // safety net for a download never given up
                               answered = true;
                               res.status = 404;
                             },
                             0, {}};
  };
  base::http::Server site(std::move(o));
  ASSERT_NO_FATAL_FAILURE(OnlyDownloadsFrom(site));

  ServerManager m;
  std::string resolved = "unset";
  ::testing::internal::CaptureStderr();
  std::thread resolve([&] { resolved = m.ResolveVyxh(); });
  EXPECT_TRUE(asked.WaitFor(60s));
  m.ServiceShutdown();
  resolve.join();
  EXPECT_FALSE(answered) << "the quit waited for the download";
  released.Set();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(resolved, "");
  EXPECT_NE(log.find("[servermanager] vyxh 自动下载未完成"), std::string::npos) << log;
  EXPECT_FALSE(base::FileExists(Dir() + "/bin/vyxh"));
}

TEST_F(ServerManagerTest, ColdStartFollowsTheServerMode) {
  ServerManager& m = GetServerManager();
  WriteConfig([](appcfg::Config& c) { c.server_mode = "remote"; });
  ColdStart(m);
  EXPECT_FALSE(m.Status().running);
  EXPECT_FALSE(base::FileExists(Dir() + "/server-data/server.log"));

  // An unreadable config.json: Start is called and fails at once with the read error.
  ASSERT_TRUE(base::RemoveAll(Dir() + "/config.json"));
  ASSERT_TRUE(base::MkdirAll(Dir() + "/config.json"));
  ColdStart(m);
  vyxhserver::Status st = m.Status();
  EXPECT_FALSE(st.running);
  EXPECT_NE(st.last_error.find(Dir() + "/config.json"), std::string::npos) << st.last_error;
}

TEST_F(ServerManagerTest, QuittingTheHeadlessApplicationStopsTheServer) {
  ServerManager& m = GetServerManager();
  platform::Application* made = nullptr;
  std::thread quitter([&] {
    bool up = WaitFor([&] { return m.Status().running; }, 60s);
    EXPECT_TRUE(up);
    ASSERT_TRUE(WaitFor([&] { return platform::Current() != nullptr; }, 60s));
    platform::Current()->Quit();
  });
  int code = RunDesktop([&](platform::AppOptions o) -> base::Result<std::unique_ptr<platform::Application>> {
    auto app = std::make_unique<platform::HeadlessApp>(std::move(o));
    made = app.get();
    return std::unique_ptr<platform::Application>(std::move(app));
  });
  quitter.join();
  EXPECT_EQ(code, 0);
  EXPECT_NE(made, nullptr);
  vyxhserver::Status after = m.Status();
  EXPECT_FALSE(after.running);
  EXPECT_FALSE(tavlo::testing::Listening(addr_));
}

// The window does not wait for the harness executable: with none installed, the application is
// made while the download of the managed copy is still unanswered, and the cold start then meets
// the failed download.
TEST_F(ServerManagerTest, TheApplicationIsMadeBeforeTheHarnessIsResolved) {
  base::Event made;
  std::atomic<int> answered{0};
  base::http::ServerOptions o;
  o.router = [&](const base::http::ServerRequest&) {
    return base::http::Route{[&](const base::http::ServerRequest&, base::http::ServerResponse& res) {
                               (void)made.WaitFor(60s);  // safety net for an order that never makes it
                               ++answered;
                               res.status = 404;
                               res.body = "404 page not found\n";
                             },
                             0, {}};
  };
  base::http::Server site(std::move(o));
  ASSERT_NO_FATAL_FAILURE(OnlyDownloadsFrom(site));

  ServerManager& m = GetServerManager();
  int answered_when_made = -1;
  std::thread quitter([&] {
    EXPECT_TRUE(WaitFor([&] { return m.Status().last_error == NoVyxhText(Dir(), ""); }, 60s));
    ASSERT_TRUE(WaitFor([&] { return platform::Current() != nullptr; }, 60s));
    platform::Current()->Quit();
  });
  ::testing::internal::CaptureStderr();
  int code = RunDesktop([&](platform::AppOptions opts) -> base::Result<std::unique_ptr<platform::Application>> {
    answered_when_made = answered.load();
    made.Set();
    return std::unique_ptr<platform::Application>(std::make_unique<platform::HeadlessApp>(std::move(opts)));
  });
  quitter.join();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(answered_when_made, 0);
  EXPECT_GE(answered.load(), 1);
}

TEST_F(ServerManagerTest, BoundMethodsOfTheServices) {
  platform::HeadlessApp app(AppOptions());
  const std::string p = std::string(kBindingPackage) + ".";
  EXPECT_EQ(app.BindingNames(),
            (std::vector<std::string>{p + "AgentConfig.PluginDelete", p + "AgentConfig.PluginInstall",
                                      p + "AgentConfig.PluginRemoteList", p + "AgentConfig.SkillInstall",
                                      p + "AgentConfig.SkillInstallFromURL", p + "AgentConfig.SkillRemoteList",
                                      p + "AppConfig.Load", p + "AppConfig.LoadIndex", p + "AppConfig.Save",
                                      p + "AppConfig.SaveIndex",
                                      p + "BrowserManager.Available", p + "BrowserManager.Hide",
                                      p + "BrowserManager.Manager", p + "BrowserManager.Navigate",
                                      p + "BrowserManager.Reload", p + "BrowserManager.SetBackground",
                                      p + "BrowserManager.SetRect", p + "BrowserManager.Show",
                                      p + "ConsoleMCP.ReportUIState", p + "Desktop.EnsureHomeDir",
                                      p + "Desktop.GitDiff",
                                      p + "Desktop.GitStatus", p + "Desktop.HomeDir", p + "Desktop.ListDir",
                                      p + "Desktop.PickFolder", p + "Desktop.ReadFile", p + "Desktop.ReadImage",
                                      p + "Desktop.UserName", p + "ServerManager.EnsureVyxh",
                                      p + "ServerManager.Start", p + "ServerManager.Status", p + "ServerManager.Stop",
                                      p + "TerminalManager.KillTerm", p + "TerminalManager.ListTerm",
                                      p + "TerminalManager.ReadTerm", p + "TerminalManager.ResizeTerm",
                                      p + "TerminalManager.StartTerm", p + "TerminalManager.WriteTerm",
                                      p + "Updater.Apply", p + "Updater.Check",
                                      p + "VoiceBridge.Cancel", p + "VoiceBridge.Poll", p + "VoiceBridge.SampleRate",
                                      p + "VoiceBridge.Start", p + "VoiceBridge.Stop", p + "VoiceBridge.Supported"}));
  auto loaded = app.Call(p + "AppConfig.Load", base::Json::array());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)["serverAddr"], addr_);
  EXPECT_EQ(loaded->begin().key(), "scope");
  ASSERT_TRUE(app.Call(p + "AppConfig.SaveIndex", base::Json::array({"my scope", "[1]"})));
  EXPECT_EQ(*app.Call(p + "AppConfig.LoadIndex", base::Json::array({"my scope"})), "[1]");
  EXPECT_EQ(*base::ReadFile(Dir() + "/index-my_scope.json"), "[1]");
  EXPECT_EQ(app.Call(p + "AppConfig.LoadIndex", base::Json::array({7})).error().Message(), "argument 1: expected a text");
  ASSERT_TRUE(app.Call(p + "AppConfig.Save", base::Json::array({{{"serverMode", "remote"}}})));
  EXPECT_EQ(Store().Load()->server_mode, "remote");

  auto st = app.Call(p + "ServerManager.Status", base::Json::array());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(base::WriteJson(*st), base::WriteJson(vyxhserver::ToJson(GetServerManager().Status())));
  std::vector<std::string> keys;
  for (auto it = st->begin(); it != st->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "addr", "dataDir", "token", "pid", "lastError", "logPath"}));
  EXPECT_TRUE(app.Call(p + "ServerManager.EnsureVyxh", base::Json::array())->is_null());
}

}  // namespace
}  // namespace tavlo::desktop
