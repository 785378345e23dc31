// Plugins, skills and updates through `test-serve` of the release pair: bound calls over
// /tavlo-runtime/call, progress events over /test-serve/events, the download server and the tag
// service on a fake, the managed server on wrappers over the built vyxh.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/release_index.h"
#include "base/text.h"
#include "tavlo/tests/support.h"
#include "testing/fakes/fake_download.h"
#include "testing/zip_fixture.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using tavlo::testing::TempDir;
using tavlo::testing::TestServe;
using tavlo::testing::WaitFor;

// The published paths, the fake's slow-file option and the desktop archive name are all built from
// this one value, so that they agree with each other.
const std::string kPlatform = base::release::kPlatformDir;

// Builds a shell script that stands as one release of the harness. It answers `--version` by
// itself; otherwise it exports the mark and execs the built vyxh. Because exec keeps the process
// id and passes the environment on, CopyOf can tell from the server's pid which copy was started,
// though the copies run the same executable.
std::string Wrapper(const std::string& version) {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'vyx-harness " + version + "'; exit 0; fi\n" +
         "export UPDATE_TEST_COPY=" + version + "\nexec '" + tavlo::testing::VyxhForTests() + "' \"$@\"\n";
}

// The managed copy a server process runs, by the mark in its environment.
std::string CopyOf(int64_t pid) {
  // Gives "" both when the process is gone and when it has no mark, so a comparison with a version
  // fails in either case.
  auto env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return "";
  // Entries in environ end with a NUL byte. The separator is built by count because the literal
  // "\0" would turn into an empty string.
  for (const auto& entry : base::Split(*env, std::string(1, '\0'))) {
    // 17 is the length of "UPDATE_TEST_COPY=", so "UPDATE_TEST_COPY=0.3.1" gives "0.3.1".
    if (base::HasPrefix(entry, "UPDATE_TEST_COPY=")) return entry.substr(17);
  }
  return "";
}

// The outcome of a bound call. Status 0 means that no HTTP answer came, and then the body holds
// the transport error. A body that is not JSON gives a default Json from json() instead of
// failing, which suits polling.
struct Answer {
  int status = 0;
  std::string body;
  base::Json json() const { return base::ParseJson(body).value_or(base::Json()); }
};

// Posts a bound call with its arguments by position: Call(serve, "Updater.Apply", {"vyxh"}) sends
// the name "tavlo/internal/desktop.Updater.Apply" and the args ["vyxh"]. A refused call comes back
// as status 500 with its message as the body.
Answer Call(const TestServe& serve, const std::string& method, base::Json args = base::Json::array()) {
  base::Json req = {{"name", "tavlo/internal/desktop." + method}, {"args", args}};
  auto resp = serve.Do("POST", "/tavlo-runtime/call", {{"Content-Type", "application/json"}}, req.dump());
  if (!resp) return {0, resp.error().Message()};
  return {resp->status, resp->body};
}

// The "tavlo:update-progress" events of one test-serve, read on a task of its own.
class Events {
 public:
  // Blocks until the stream has opened or 60 s have passed. The wait's result is dropped, so a
  // test asserts Connected() afterwards. Construct this before asking for an update, or its first
  // events can be missed.
  explicit Events(const TestServe& serve) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread gets its own copy of the URL and so does not touch `serve`. It does use `this`;
    // the members are all initialized by now, as the thread starts in the constructor's body.
    reader_ = std::thread([this, ctx, url = serve.Url("test-serve/events")] {
      base::http::ClientOptions o;
      o.proxy_from_env = false;
      base::http::Client client(o);
      base::http::Request req;
      req.url = url;
      std::string pending;
      (void)client.Stream(ctx, req, nullptr, [&](std::string_view chunk) {
        pending.append(chunk);
        // A chunk may end inside a line or hold several. Complete lines are handed on and the
        // unfinished tail stays in `pending` for the next chunk.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          Line(pending.substr(0, nl));
        }
        // Keeps the reading going, so the stream ends when the server closes it, the request fails
        // or the destructor cancels.
        return true;
      });
      // Set after Stream has returned, for whatever reason it ended. A test that sees Closed() and
      // then takes Updates() gets the final list.
      base::MutexLock lock(mu_);
      closed_ = true;
    });
    WaitFor([&] { return Connected(); }, 60s);
  }
  // The cancel must come before the join: while the server holds the stream open, the reader would
  // not return and the join would hang.
  ~Events() {
    cancel_();
    reader_.join();
  }
  bool Connected() {
    base::MutexLock lock(mu_);
    return connected_;
  }
  // The stream ended (the desktop quit): every event it sent has been read.
  bool Closed() {
    base::MutexLock lock(mu_);
    return closed_;
  }
  // "phase pct msg" of each update event so far.
  std::vector<std::string> Updates() {
    base::MutexLock lock(mu_);
    return updates_;
  }
  // Tells whether the newest event closes an update. The space after the word matches the whole
  // phase. "restart" does not count, so the desktop update is followed with Closed() instead.
  // Updates() takes the lock itself, so it must not be held here.
  bool Ended() {
    auto u = Updates();
    return !u.empty() && (base::HasPrefix(u.back(), "done ") || base::HasPrefix(u.back(), "error "));
  }
  // Needed between two updates on one stream: the "done" of the first would make Ended() true at
  // once for the second.
  void Clear() {
    base::MutexLock lock(mu_);
    updates_.clear();
  }

 private:
  // Runs on the reader's thread for each complete line, and holds the lock throughout because the
  // test thread reads the same fields. Blank lines and events of other names are passed over.
  void Line(const std::string& line) {
    base::MutexLock lock(mu_);
    if (line == ": connected") connected_ = true;
    if (!base::HasPrefix(line, "data: ")) return;
    auto event = base::ParseJson(line.substr(6));
    if (!event || (*event)["name"] != "tavlo:update-progress") return;
    const base::Json& d = (*event)["data"];
    // Phase "download", pct 100 and an empty msg become "download 100 ", with the space at the end
    // kept; the expected lists below contain it.
    updates_.push_back(d["phase"].get<std::string>() + " " + std::to_string(d["pct"].get<int64_t>()) + " " +
                       d["msg"].get<std::string>());
  }

  base::CancelFunc cancel_;
  std::thread reader_;
  // Guards the three fields below, which the reader writes and the test thread reads.
  base::Mutex mu_;
  bool connected_ VYX_GUARDED_BY(mu_) = false;
  bool closed_ VYX_GUARDED_BY(mu_) = false;
  std::vector<std::string> updates_ VYX_GUARDED_BY(mu_);
};

// Gives each test its own temporary folder and its own fake download server, so releases published
// by one test are not seen by another.
class UpdateServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.Ok()) << tree_.StartError();
    ASSERT_TRUE(base::MkdirAll(tmp_ / "empty"));
  }
  // test-serve of the release launcher (or the program given) against the fake, with a harness found only
  // as the managed copy.
  TestServe::Options Options(std::vector<std::string> env = {}) {
    TestServe::Options o;
    o.program = tavlo::testing::BuiltProgram("tavlo/release/tavlo");
    o.vyxh = "vyxh";
    // The `/` binds before the `+`, so this is PATH=<tmp>/empty:/usr/bin:/bin, with the folder
    // made in SetUp in front.
    o.env = {"PATH=" + tmp_ / "empty:/usr/bin:/bin",
             "TAVLO_RELEASE_HARNESS_BASE=" + tree_.Url("/vyx-harness"),
             "TAVLO_RELEASE_DESKTOP_BASE=" + tree_.Url("/tavlo"),
             "TAVLO_RELEASE_TAG_HOST=" + tree_.Url("/git"),
             "TAVLO_DOWNLOAD_BASE=" + tree_.Url("/vyx-harness")};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }
  // Adds a file and its ".sha256" neighbour. An empty `sum` means the true checksum of the data;
  // passing another one makes a release that must fail verification. Files added straight to the
  // tree get no checksum.
  void Publish(const std::string& rel, const std::string& data, const std::string& sum = "") {
    tree_.Add(rel, data);
    tree_.Add(rel + ".sha256", (sum.empty() ? base::Sha256Hex(data) : sum) + "\n");
  }
  // Harness("0.3.1", "plugins/vyx-browser") gives
  // "vyx-harness/<platform>/0.3.1/plugins/vyx-browser".
  std::string Harness(const std::string& version, const std::string& file) const {
    return "vyx-harness/" + kPlatform + "/" + version + "/" + file;
  }
  std::string Desktop(const std::string& version, const std::string& file) const {
    return "tavlo/" + kPlatform + "/" + version + "/" + file;
  }

  TempDir tmp_;
  // The harness 0.3.2 arrives in about 0.6 s, so an update of it is seen running.
  fakes::FakeDownload tree_{{"--slow", "/vyx-harness/" + kPlatform + "/0.3.2/vyxh=60"}};
};

TEST_F(UpdateServeTest, AgentConfigPluginsAndSkills) {
  // The higher version has neither plugins nor skills, so both lists below must come from 0.3.1. A
  // lookup that stopped at the newest release would find nothing to offer.
  tree_.Add(Harness("0.3.2", "vyxh"), "newest without plugins");
  Publish(Harness("0.3.1", "plugins/vyx-browser"), "browser");
  Publish(Harness("0.3.1", "plugins/Tool.EXE"), "tool");
  tree_.Add(Harness("0.3.1", "skills/review.md"), "# review");
  TestServe serve(Options());
  ASSERT_TRUE(serve.Ready()) << serve.Stderr();
  const std::string plugins = serve.Dir() / "vyx/plugins";

  Answer list = Call(serve, "AgentConfig.PluginRemoteList");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"version":"0.3.1","files":["Tool.EXE","vyx-browser"]})");
  // The first two spellings mean the same plugin: the "vyx-" prefix and the case may differ, and
  // an ".exe" ending is accepted. The second install therefore also shows that installing over an
  // existing copy succeeds.
  for (const char* name : {"Browser", "vyx-browser.exe", "Tool.EXE"}) {
    Answer a = Call(serve, "AgentConfig.PluginInstall", {name});
    EXPECT_EQ(a.status, 200) << name << ": " << a.body;
  }
  EXPECT_EQ(*base::ReadFile(plugins + "/vyx-browser"), "browser");
  EXPECT_EQ(*base::ReadFile(plugins + "/Tool.EXE"), "tool");

  // Each refusal must be status 500 with exactly this text. The first row also shows the name
  // being normalized before the check for built-in plugins.
  struct Case {
    const char* method;
    base::Json args;
    const char* want;
  } refusals[] = {
      {"AgentConfig.PluginDelete", {"VYX-BROWSER.exe"}, "内置插件 vyx-browser 不可删除"},
      {"AgentConfig.PluginDelete", {"ghost"}, "插件 ghost 不存在"},
      {"AgentConfig.PluginInstall", {"ghost"}, "找不到插件 ghost(可用:Tool.EXE、vyx-browser)"},
      {"AgentConfig.SkillInstallFromURL", {"a/b", tree_.Url("/x.md")}, "非法技能名:a/b"},
      {"AgentConfig.SkillInstallFromURL", {"ok", "ftp://host/x.md"}, "非法 URL"},
  };
  for (const auto& tc : refusals) {
    Answer a = Call(serve, tc.method, tc.args);
    EXPECT_EQ(a.status, 500) << tc.method;
    EXPECT_EQ(a.body, tc.want);
  }
  EXPECT_EQ(Call(serve, "AgentConfig.PluginDelete", {"Tool.EXE"}).status, 200);
  EXPECT_FALSE(base::FileExists(plugins + "/Tool.EXE"));

  Answer skills = Call(serve, "AgentConfig.SkillRemoteList");
  EXPECT_EQ(skills.body, R"({"version":"0.3.1","files":["review.md"]})");
  // The published "review.md" is stored as "review/SKILL.md": the file name without its ending
  // becomes the folder.
  EXPECT_EQ(Call(serve, "AgentConfig.SkillInstall", {"review.md"}).status, 200);
  EXPECT_EQ(*base::ReadFile(serve.Dir() / "vyx/skills/review/SKILL.md"), "# review");
  // The built-in skill came with the start.
  EXPECT_TRUE(base::FileExists(serve.Dir() / "vyx/skills/tavlo-auto/SKILL.md"));
  EXPECT_EQ(serve.Quit(), 0);
}

TEST_F(UpdateServeTest, CheckThenHarnessUpdatesOnTheManagedServer) {
  Publish(Harness("0.3.1", "vyxh"), Wrapper("0.3.1"));  // downloaded at start: no harness is installed
  // The spaces and the newline around the text must be gone from the note that the check returns.
  tree_.Add(Desktop("0.0.2", "notes.txt"), "  desktop 0.0.2\n");
  TestServe serve(Options());
  ASSERT_TRUE(serve.Ready()) << serve.Stderr();
  // The harness is still being downloaded when test-serve reports ready, so the first answers may
  // say that nothing runs.
  ASSERT_TRUE(WaitFor([&] { return Call(serve, "ServerManager.Status").json()["running"] == true; }, 60s));
  int64_t first = Call(serve, "ServerManager.Status").json()["pid"];
  EXPECT_EQ(CopyOf(first), "0.3.1");

  // Published after the first copy is running, so that the start could not pick it up and an
  // update remains to be found.
  Publish(Harness("0.3.2", "vyxh"), Wrapper("0.3.2"));
  // With an empty tag message the note is taken from the title of the commit.
  tree_.Add("git/api/v4/projects/21/repository/tags/v0.3.2", R"({"message":"","commit":{"title":"harness 0.3.2"}})");
  base::Json info = Call(serve, "Updater.Check").json();
  EXPECT_EQ(info["tavlo"], base::Json::parse(R"({"current":"0.0.1-alpha.41","latest":"0.0.2","update":true})"));
  EXPECT_EQ(info["vyxh"], base::Json::parse(R"({"current":"0.3.1","latest":"0.3.2","update":true})"));
  EXPECT_EQ(info["vyxhManaged"], true);
  EXPECT_EQ(info["tavloNote"], "desktop 0.0.2");
  EXPECT_EQ(info["vyxhNote"], "harness 0.3.2");

  Events events(serve);
  ASSERT_TRUE(events.Connected());
  EXPECT_EQ(Call(serve, "Updater.Apply", {"vyxh"}).status, 200);
  // Relies on the slow download of 0.3.2 still running. The refusal covers the other target too:
  // one update at a time, whichever it is for.
  Answer busy = Call(serve, "Updater.Apply", {"tavlo"});
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body, "已有更新正在进行");
  ASSERT_TRUE(WaitFor([&] { return events.Ended(); }, 60s));
  std::vector<std::string> updates = events.Updates();
  // Percents while it runs (each a change), then 100.
  while (updates.size() > 4 && base::HasPrefix(updates[0], "download ")) updates.erase(updates.begin());
  // The loop above removes leading "download" entries until four remain: percents of 20, 60 and
  // 100 followed by three later events lose the first two. Other phases are not removed, so an
  // unexpected one still fails this comparison.
  EXPECT_EQ(updates, (std::vector<std::string>{"download 100 ", "install 100 正在同步插件",
                                               "install 100 正在重启 vyxh 服务", "done 0 vyxh 已更新到 0.3.2"}));
  base::Json st = Call(serve, "ServerManager.Status").json();
  EXPECT_EQ(st["running"], true);
  EXPECT_NE(st["pid"], first);
  EXPECT_EQ(CopyOf(st["pid"]), "0.3.2");

  // A copy that fails its checksum: "error", and the server runs on the old copy again.
  Publish(Harness("0.3.3", "vyxh"), Wrapper("0.3.3"), base::Sha256Hex("other"));
  events.Clear();
  EXPECT_EQ(Call(serve, "Updater.Apply", {"vyxh"}).status, 200);
  ASSERT_TRUE(WaitFor([&] { return events.Ended(); }, 60s));
  // The failed checksum is the sole event: no install phase may come before it, and the server
  // goes on with 0.3.2.
  ASSERT_EQ(events.Updates().size(), 1u);
  EXPECT_TRUE(base::HasPrefix(events.Updates()[0], "error 0 vyxh 完整性校验失败")) << events.Updates()[0];
  st = Call(serve, "ServerManager.Status").json();
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(CopyOf(st["pid"]), "0.3.2");
  EXPECT_EQ(serve.Quit(), 0);
}

TEST_F(UpdateServeTest, CheckOfADevBuildInRemoteModeAndWithoutHarness) {
  tree_.Add(Desktop("0.0.2", "notes.txt"), "notes");
  tree_.Add(Harness("0.3.2", "notes.txt"), "a release without the executable");
  {
    // A "dev" version is offered no update although 0.0.2 is published, and the note stays empty
    // as well. The block ends this process before the second one starts.
    TestServe::Options o = Options({"TAVLO_RELEASE_VERSION=dev"});
    o.server_mode = "remote";
    o.vyxh = tavlo::testing::VyxhForTests();  // a configured path
    TestServe serve(o);
    ASSERT_TRUE(serve.Ready()) << serve.Stderr();
    base::Json info = Call(serve, "Updater.Check").json();
    EXPECT_EQ(info["tavlo"], base::Json::parse(R"({"current":"dev","latest":"0.0.2","update":false})"));
    EXPECT_EQ(info["vyxhManaged"], false);
    EXPECT_NE(info["vyxh"]["current"], "");
    EXPECT_EQ(info["vyxh"]["latest"], "0.3.2");
    EXPECT_EQ(info["vyxh"]["update"], false);
    EXPECT_EQ(info["tavloNote"], "");
    EXPECT_EQ(serve.Quit(), 0);
  }
  TestServe serve(Options());  // nothing installed, and the download finds no executable
  ASSERT_TRUE(serve.Ready()) << serve.Stderr();
  base::Json info = Call(serve, "Updater.Check").json();
  EXPECT_EQ(info["vyxhManaged"], true);
  // The latest version is reported, but with no installed copy there is nothing to update, hence
  // false.
  EXPECT_EQ(info["vyxh"], base::Json::parse(R"({"current":"","latest":"0.3.2","update":false})"));
  EXPECT_EQ(serve.Quit(), 0);
}

TEST_F(UpdateServeTest, DesktopUpdateSwapsTheProgramAndRelaunchesIt) {
  // The running program is a copy of the release pair; the release archive holds the same build.
  const std::string build = *base::ReadFile(tavlo::testing::BuiltProgram("tavlo/release/tavlo"));
  const std::string window_build = *base::ReadFile(tavlo::testing::BuiltProgram("tavlo/release/tavlo-window"));
  const std::string exe = tmp_ / "app/tavlo";
  const std::string window = tmp_ / "app/tavlo-window";
  ASSERT_TRUE(base::MkdirAll(tmp_ / "app"));
  // The update replaces the program file itself, so the test runs a copy and leaves the build
  // output alone.
  ASSERT_TRUE(base::WriteFileAtomic(exe, build, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(window, window_build, 0755));
  const std::string archive = tmp_ / "tavlo.zip";
  // The last two entries test the unpacking: one name climbs out of the folder, and one has no
  // permission bits.
  testutil::MakeZip(archive, {{"tavlo", build, 0755},
                              {"tavlo-window", window_build, 0755},
                              {"../evil", "x", 0644},
                              {"zero", "z", 0}});
  Publish(Desktop("0.0.2", "tavlo-" + kPlatform + "-amd64.zip"), *base::ReadFile(archive));
  Publish(Harness("0.3.1", "vyxh"), Wrapper("0.3.1"));

  TestServe::Options o = Options();
  o.program = exe;
  TestServe serve(o);
  ASSERT_TRUE(serve.Ready()) << serve.Stderr();
  // Inode numbers are kept for later: a rename puts a different file at the path, while rewriting
  // in place would keep the number.
  struct stat before {}, window_before {};
  ::stat(exe.c_str(), &before);
  ::stat(window.c_str(), &window_before);
  Events events(serve);
  ASSERT_TRUE(events.Connected());
  // An unknown target is refused in the answer itself and must not leave the updater busy, as the
  // next call has to be accepted.
  Answer both = Call(serve, "Updater.Apply", {"both"});
  EXPECT_EQ(both.status, 500);
  EXPECT_EQ(both.body, "未知更新目标 \"both\"");
  EXPECT_EQ(Call(serve, "Updater.Apply", {"tavlo"}).status, 200);
  auto exit = serve.WaitExit(30s);
  ASSERT_TRUE(exit.has_value()) << "the old desktop quits";
  EXPECT_EQ(exit->code, 0);
  // The events may still be on their way to the reader when the process has ended.
  ASSERT_TRUE(WaitFor([&] { return events.Closed(); }, 60s));
  auto updates = events.Updates();
  // "done" only when it went out before the process ended.
  if (!updates.empty() && updates.back() == "done 0 tavlo 已更新到 0.0.2") updates.pop_back();
  // How many percents are reported depends on timing, so the last three events alone are compared,
  // counted from the end.
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates[updates.size() - 3], "download 100 ");
  EXPECT_EQ(updates[updates.size() - 2], "install 100 正在安装");
  EXPECT_EQ(updates[updates.size() - 1], "restart 0 正在重启应用");

  struct stat after {};
  ::stat(exe.c_str(), &after);
  EXPECT_NE(after.st_ino, before.st_ino) << "renamed over the old program";
  EXPECT_EQ(after.st_mode & 0777, 0755u);
  EXPECT_FALSE(base::FileExists(exe + ".new"));
  struct stat window_after {};
  ::stat(window.c_str(), &window_after);
  EXPECT_NE(window_after.st_ino, window_before.st_ino) << "the window program swapped too";
  EXPECT_EQ(window_after.st_mode & 0777, 0755u);
  EXPECT_FALSE(base::FileExists(window + ".new"));
  // The new version waited for the old one, then went on.
  const std::string relaunch = serve.ConfigDir() + "/update-relaunch.log";
  // The log is written by the relaunched program and may not exist yet, so a failed read counts as
  // empty.
  ASSERT_TRUE(WaitFor([&] { return base::ReadFile(relaunch).value_or("").find(" go") != std::string::npos; }, 60s));
  std::string log = *base::ReadFile(relaunch);
  EXPECT_NE(log.find(" wait"), std::string::npos) << log;
  const std::string unpacked = serve.ConfigDir() + "/update/0.0.2";
  // Files are unpacked into the "x" folder below this one, so "../evil" would have landed here.
  EXPECT_FALSE(base::FileExists(unpacked + "/evil"));
  struct stat zero {};
  ASSERT_EQ(::stat((unpacked + "/x/zero").c_str(), &zero), 0);
  // An entry stored with mode 0 gets 0644; the mask removes the file type bits.
  EXPECT_EQ(zero.st_mode & 0777, 0644u);
}

TEST_F(UpdateServeTest, UpToDateBusyAndLeftovers) {
  // The newest published desktop equals the running version, so there is nothing to apply.
  tree_.Add(Desktop("0.0.1-alpha.41", "notes.txt"), "this release");
  Publish(Harness("0.3.1", "vyxh"), Wrapper("0.3.1"));
  // Leftovers of an earlier update beside the program.
  const std::string build = *base::ReadFile(tavlo::testing::BuiltProgram("tavlo/release/tavlo"));
  ASSERT_TRUE(base::MkdirAll(tmp_ / "app"));
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "app/tavlo", build, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "app/tavlo.old", "previous", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "app/tavlo-window.old", "previous", 0755));
  TestServe::Options o = Options();
  o.program = tmp_ / "app/tavlo";
  // Taken before the process starts, so the measured time cannot be shorter than the program's own
  // delay; 4 s leaves room below its 5 s.
  auto start = std::chrono::steady_clock::now();
  TestServe serve(o);
  ASSERT_TRUE(serve.Ready()) << serve.Stderr();
  ASSERT_TRUE(base::MkdirAll(serve.ConfigDir() + "/update/0.0.1/x"));

  // The start clears them about 5 s later, unless an update runs then (and it stays that way
  // until the next start): they are waited for before an update is asked for, as a check of a
  // slow download server can run past those 5 s.
  ASSERT_TRUE(WaitFor(
      [&] {
        return !base::FileExists(tmp_ / "app/tavlo.old") && !base::FileExists(tmp_ / "app/tavlo-window.old") &&
               !base::FileExists(serve.ConfigDir() + "/update");
      },
      60s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s) << "not before about 5 s";
  EXPECT_TRUE(base::FileExists(tmp_ / "app/tavlo"));

  Events events(serve);
  ASSERT_TRUE(events.Connected());
  // Being up to date is not a refusal of the call: it answers 200, and the outcome arrives as an
  // "error" event.
  EXPECT_EQ(Call(serve, "Updater.Apply", {"tavlo"}).status, 200);
  ASSERT_TRUE(WaitFor([&] { return events.Ended(); }, 60s))
      << "events: " << base::Join(events.Updates(), " | ") << "\n" << serve.Stderr();
  EXPECT_EQ(events.Updates(), (std::vector<std::string>{"error 0 当前已是最新版本(0.0.1-alpha.41)"}));
  EXPECT_EQ(serve.Quit(), 0);
}

}  // namespace
}  // namespace tavlo
