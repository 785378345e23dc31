/*
 * Drives the updater against a fake download server and a temporary folder tree, then tests the
 * install and copy steps on their own paths. The fixture redirects the home, configuration and
 * program search paths and the release addresses, so a test needs only to place local files and
 * publish releases. Apply merely starts the work, so tests wait until the event log ends in a done
 * or error line and then compare it. Progress events and hook calls share that log, which makes
 * their relative order checkable. The log is guarded by a mutex because an update can write it
 * while the test reads it.
 */
#include "tavlo/internal/desktop/update/updater.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/release_index.h"
#include "base/text.h"
#include "tavlo/internal/appcfg/store.h"
#include "tavlo/internal/desktop/update/download_server.h"
#include "tavlo/internal/desktop/update/install.h"
#include "tavlo/internal/desktop/update/version.h"
#include "tavlo/internal/desktop/update/vyxh_download.h"
#include "testing/fakes/fake_download.h"
#include "testing/files.h"
#include "testing/zip_fixture.h"

namespace tavlo::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testutil::FolderNames;
using ::testutil::TempDir;

using testutil::ReadOrMissing;

using testutil::ModeOf;

// Polls every 10 ms. The condition is tried before the clock is read, so one that already holds
// returns at once and even a zero limit gives it one try. The steady clock keeps a change of the
// system time from stretching or cutting the wait.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Owns everything one test touches: the folder, the server, the log and the updater whose hooks
// write to it. The application version and the release addresses are process-wide, so SetUp sets
// them anew for each test.
class UpdaterTest : public ::testing::Test {
 protected:
  // The flags go to the fake server when it starts, so a fixture that needs special server
  // behaviour has to pass them here; SetUp would be too late.
  UpdaterTest(std::vector<std::string> flags = {}) : tree_(std::move(flags)) {}
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(tree_.Ok()) << tree_.StartError();
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "xdg").c_str(), 1);
    ::setenv("VYX_HOME", (tmp_ / "vyxhome").c_str(), 1);
    ::setenv("PATH", (tmp_ / "bin").c_str(), 1);
    // PATH names this empty folder alone, so a harness installed on the machine cannot be found by
    // name and change a result.
    ASSERT_TRUE(base::MkdirAll(tmp_ / "bin"));
    SetBuiltinSites({tree_.Url("/vyx-harness"), tree_.Url("/tavlo"), tree_.Url("/git")});
    // A pre-release sorts below its release, so a published 0.0.1 counts as an update for this
    // version.
    SetAppVersion("0.0.1-alpha.41");
  }
  void TearDown() override {
    SetAppVersion("dev");
    // A failed assertion can leave the body while an update still runs. Its hooks hold a pointer
    // to this fixture, so wait for it before the members are destroyed.
    WaitFor([&] { return !updater_.Busy(); });
  }

  // The result has no leading slash and starts with the folder that SetUp gives as the harness
  // base. Harness("0.3.2", "vyxh") is vyx-harness/<platform>/0.3.2/vyxh; the version folder is
  // what a check finds as a release.
  std::string Harness(const std::string& version, const std::string& file) const {
    return "vyx-harness/" + std::string(base::release::kPlatformDir) + "/" + version + "/" + file;
  }
  std::string Desktop(const std::string& version, const std::string& file) const {
    return "tavlo/" + std::string(base::release::kPlatformDir) + "/" + version + "/" + file;
  }
  // The checksum file carries the digest in hex and a newline, under the file's name plus
  // ".sha256". Tests that only check for versions add a bare file instead.
  void Publish(const std::string& rel, const std::string& data) {
    tree_.Add(rel, data);
    tree_.Add(rel + ".sha256", base::Sha256Hex(data) + "\n");
  }
  // The script uses nothing but echo, which the shell has built in, so it works with the empty
  // PATH from SetUp.
  static std::string VersionScript(const std::string& version) {
    return "#!/bin/sh\necho 'vyx-harness " + version + "'\n";
  }
  // Starts from the defaults each time, so a call replaces the earlier configuration instead of
  // adding to it: an edit that does nothing restores the defaults.
  void Config(const std::function<void(appcfg::Config&)>& edit) {
    appcfg::Config c = appcfg::Default();
    edit(c);
    ASSERT_TRUE((appcfg::Store{tmp_ / "xdg/tavlo"}.Save(c)));
  }
  // Lies under the XDG_CONFIG_HOME that SetUp exports, so a script written here plays the harness
  // that the updater manages itself.
  std::string Managed() const { return tmp_ / "xdg/tavlo/bin/vyxh"; }

  // Events, and what the hooks were asked to do, in order.
  std::vector<std::string> Log() {
    // Returns a copy, so callers can match and search it without holding the lock while an update
    // goes on adding lines.
    base::MutexLock lock(mu_);
    return log_;
  }
  void Note(std::string what) {
    base::MutexLock lock(mu_);
    log_.push_back(std::move(what));
  }
  // Looks at the last line alone, so it relies on done or error being the final event. A desktop
  // update keeps to this too: its quit is noted before done.
  bool Ended() {
    auto log = Log();
    return !log.empty() && (HasPrefix(log.back(), "done ") || HasPrefix(log.back(), "error "));
  }
  static bool HasPrefix(const std::string& s, const std::string& p) { return base::HasPrefix(s, p); }

  // Runs while the fixture is still being constructed, as the initialiser of updater_. The hooks
  // capture the fixture and read exe_ when called, so a test may point exe_ elsewhere later.
  UpdaterHooks Hooks() {
    UpdaterHooks h;
    h.emit = [this](const UpdateProgressDTO& p) {
      // One line per event: phase, component, percent and message, joined by single spaces. An
      // empty message leaves a trailing space, as in "download vyxh 100 ", and the expected lines
      // must contain it.
      Note(p.phase + " " + p.which + " " + std::to_string(p.pct) + " " + p.msg);
    };
    h.stop_server = [this] { Note("stop"); };
    h.start_server = [this] { Note("start"); };
    h.quit = [this] { Note("quit"); };
    h.executable = [this]() -> base::Result<std::string> { return exe_; };
    h.cleanup_delay = 50ms;
    h.relaunch_delay = 10ms;
    return h;
  }

  // Must stay ahead of exe_, whose initial value is a path inside this folder.
  TempDir tmp_{"updater"};
  fakes::FakeDownload tree_;
  base::Mutex mu_;
  std::vector<std::string> log_ VYX_GUARDED_BY(mu_);
  std::string exe_ = tmp_ / "app/tavlo";
  // Declared last so that it is destroyed first: its hooks use the log, the mutex and exe_, which
  // have to outlive it.
  Updater updater_{Hooks()};
};

TEST_F(UpdaterTest, CheckBothComponents) {
  // The note is expected back without the surrounding blanks and line breaks.
  tree_.Add(Desktop("0.0.1", "notes.txt"), "\n  desktop note  \n");
  tree_.Add(Harness("0.3.2", "vyxh"), "x");
  // The tag's own message is blank, so the note has to fall back to the title of the tagged
  // commit, not to the commit's message.
  tree_.Add("git/api/v4/projects/21/repository/tags/v0.3.2",
            R"({"message": "  ", "commit": {"title": "harness title", "message": "body"}})");
  // Two commits past 0.3.1 is still below 0.3.2, since the base version decides before the commit
  // count.
  testutil::WriteFile(Managed(), VersionScript("0.3.1-2-gabc1234"), 0755);

  UpdateInfoDTO info = updater_.Check();
  EXPECT_GT(info.checked_at, 1700000000000);
  EXPECT_EQ(info.tavlo.current, "0.0.1-alpha.41");
  EXPECT_EQ(info.tavlo.latest, "0.0.1");
  EXPECT_TRUE(info.tavlo.update);
  EXPECT_EQ(info.tavlo_note, "desktop note");
  EXPECT_TRUE(info.vyxh_managed);
  EXPECT_EQ(info.vyxh.current, "0.3.1-2-gabc1234");
  EXPECT_EQ(info.vyxh.latest, "0.3.2");
  EXPECT_TRUE(info.vyxh.update);
  EXPECT_EQ(info.vyxh_note, "harness title");
  std::vector<std::string> keys;
  // The ordered JSON type keeps keys as inserted and ElementsAre compares positions, so moving or
  // renaming a key in ToJson fails here.
  base::OrderedJson j = info.ToJson();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("tavlo", "vyxh", "vyxhManaged", "tavloNote", "vyxhNote", "checkedAt", "configured"));
  EXPECT_EQ(j["configured"], true);

  // A development build never offers a desktop update; a dev harness of the newest release none.
  SetAppVersion("dev");
  // Removes the record for tag v0.3.2, so only the bare tag 0.3.2 added next could still answer.
  ASSERT_TRUE(base::RemoveAll(tree_.Root() + "/git"));
  tree_.Add("git/api/v4/projects/21/repository/tags/0.3.2", R"({"message": "plain tag"})");
  // Same base as the newest release but one commit ahead, so it ranks above 0.3.2 and there is
  // nothing to offer.
  testutil::WriteFile(Managed(), VersionScript("0.3.2-1-gabc1234"), 0755);
  info = updater_.Check();
  EXPECT_EQ(info.tavlo.current, "dev");
  EXPECT_EQ(info.tavlo.latest, "0.0.1");
  EXPECT_FALSE(info.tavlo.update);
  // The notes file is still published; without an offered update the note stays empty.
  EXPECT_EQ(info.tavlo_note, "");
  EXPECT_FALSE(info.vyxh.update);
  // A higher base outranks the extra commit: 0.3.3 is newer than 0.3.2-1-gabc1234.
  tree_.Add(Harness("0.3.3", "vyxh"), "x");
  tree_.Add("git/api/v4/projects/21/repository/tags/0.3.3", R"({"message": "plain tag"})");
  info = updater_.Check();
  EXPECT_TRUE(info.vyxh.update);
  EXPECT_EQ(info.vyxh_note, "plain tag");  // no tag v0.3.3: the bare version
}

TEST_F(UpdaterTest, CheckWithoutAManagedHarness) {
  tree_.Add(Harness("0.3.2", "vyxh"), "x");
  testutil::WriteFile(Managed(), VersionScript("0.3.1"), 0755);
  // In remote mode both versions are still reported, but the harness is not the updater's to
  // replace, so 0.3.1 against 0.3.2 offers no update.
  Config([](appcfg::Config& c) { c.server_mode = "remote"; });
  UpdateInfoDTO info = updater_.Check();
  EXPECT_FALSE(info.vyxh_managed);
  EXPECT_EQ(info.vyxh.current, "0.3.1");
  EXPECT_EQ(info.vyxh.latest, "0.3.2");
  EXPECT_FALSE(info.vyxh.update);

  testutil::WriteFile(tmp_ / "other/vyxh", VersionScript("0.3.0"), 0755);
  // A binary named in the configuration wins over the one at Managed(), which is still on disk and
  // would report 0.3.1.
  Config([&](appcfg::Config& c) { c.vyxh_binary = tmp_ / "other/vyxh"; });
  info = updater_.Check();
  EXPECT_FALSE(info.vyxh_managed);
  EXPECT_EQ(info.vyxh.current, "0.3.0");
  EXPECT_FALSE(info.vyxh.update);

  // Back to the defaults: neither remote mode nor the configured binary carries over from the
  // steps above.
  Config([](appcfg::Config&) {});
  ASSERT_TRUE(base::RemoveAll(Managed()));
  ::testing::internal::CaptureStderr();
  info = updater_.Check();
  std::string log = ::testing::internal::GetCapturedStderr();
  // Whether the harness is managed follows from the configuration, not from the file, which was
  // just removed.
  EXPECT_TRUE(info.vyxh_managed);
  EXPECT_EQ(info.vyxh.current, "");  // no harness anywhere
  EXPECT_FALSE(info.vyxh.update);
  EXPECT_EQ(info.tavlo.latest, "");  // no desktop tree
  EXPECT_FALSE(info.tavlo.update);
  // A component whose listing fails is logged and left without a latest version; Check still
  // returns the rest.
  EXPECT_THAT(log, HasSubstr("[updater] 检查 tavlo 更新失败: 下载服务器返回 404"));
}

// A build that names no download server has no release trees: the check asks nothing and says
// so, and neither update nor the managed harness download reaches out.
TEST(UpdaterSites, WithoutADownloadServerNothingIsAsked) {
  if (!base::release::kDownloadHostConfigured) {
    EXPECT_EQ(BuiltinSites().harness_base, "");
    EXPECT_EQ(BuiltinSites().desktop_base, "");
  }
}

TEST_F(UpdaterTest, CheckWithoutADownloadServer) {
  // Releases the tree would offer, were it asked.
  tree_.Add(Desktop("0.0.2", "notes.txt"), "note");
  tree_.Add(Harness("0.3.2", "vyxh"), "x");
  testutil::WriteFile(Managed(), VersionScript("0.3.1"), 0755);
  SetBuiltinSites({"", "", tree_.Url("/git")});
  ::testing::internal::CaptureStderr();
  UpdateInfoDTO info = updater_.Check();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(info.configured);
  EXPECT_EQ(info.ToJson()["configured"], false);
  EXPECT_EQ(info.tavlo.latest, "");
  EXPECT_FALSE(info.tavlo.update);
  // Asking the local executable for its version needs no server, so this field is filled even
  // here.
  EXPECT_EQ(info.vyxh.current, "0.3.1");
  EXPECT_EQ(info.vyxh.latest, "");
  EXPECT_FALSE(info.vyxh.update);
  EXPECT_EQ(log, "") << "nothing failed: nothing was asked";
  // The download plan and the folder listing each refuse by themselves, so a caller that skips
  // Check gets the same explanation.
  auto plan = PlanVyxhDownload();
  ASSERT_FALSE(plan);
  EXPECT_THAT(plan.error().Message(), HasSubstr(kNoDownloadServerText));
  auto listing = ListDlDir(base::Context::Background(), DownloadBase() + "/" + VyxhPlatformDir() + "/");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().Message(), kNoDownloadServerText);
}

TEST_F(UpdaterTest, ApplyRefusals) {
  // An unknown target is refused in the return value and must not leave the updater busy: the next
  // Apply is accepted.
  auto both = updater_.Apply("both");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "未知更新目标 \"both\"");
  // No desktop tree: the update fails, but only after Apply returned.
  ASSERT_TRUE(updater_.Apply("tavlo"));
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  // There is no "stop" before the error: the running server is left alone when the release cannot
  // be found.
  EXPECT_THAT(Log(), ElementsAre("error tavlo 0 下载服务器返回 404"));
}

TEST_F(UpdaterTest, ApplyVyxhStopsDownloadsSyncsAndStarts) {
  Publish(Harness("0.3.2", "vyxh"), VersionScript("0.3.2"));
  Publish(Harness("0.3.2", "plugins/vyx-browser"), "browser 0.3.2");
  // An outdated plugin in VYX_HOME, which the sync step has to overwrite with the published one.
  testutil::WriteFile(tmp_ / "vyxhome/plugins/vyx-browser", "old", 0755);
  testutil::WriteFile(Managed(), VersionScript("0.3.1"), 0755);
  ASSERT_TRUE(updater_.Apply("vyxh"));
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  // A slow machine may show the transfer's progress on the way (SlowUpdaterTest looks at it).
  std::vector<std::string> log = Log();
  std::erase_if(log, [](const std::string& line) { return base::HasPrefix(line, "download ") && line != "download vyxh 100 "; });
  // The server is stopped before the transfer and started only after the plugins are synced, so it
  // comes back with a harness and plugins of the same release.
  EXPECT_THAT(log, ElementsAre("stop", "download vyxh 100 ", "install vyxh 100 正在同步插件",
                                 "install vyxh 100 正在重启 vyxh 服务", "start", "done vyxh 0 vyxh 已更新到 0.3.2"));
  EXPECT_EQ(ReadOrMissing(Managed()), VersionScript("0.3.2"));
  EXPECT_EQ(ReadOrMissing(tmp_ / "vyxhome/plugins/vyx-browser"), "browser 0.3.2");
  EXPECT_FALSE(updater_.Busy());
}

TEST_F(UpdaterTest, ApplyVyxhWithABadChecksumRestartsTheOldOne) {
  // The published digest belongs to other content, so the transfer succeeds and the comparison
  // afterwards fails.
  tree_.Add(Harness("0.3.2", "vyxh"), "tampered");
  tree_.Add(Harness("0.3.2", "vyxh.sha256"), base::Sha256Hex("genuine"));
  testutil::WriteFile(Managed(), VersionScript("0.3.1"), 0755);
  ASSERT_TRUE(updater_.Apply("vyxh"));
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  auto log = Log();
  // Exactly three lines: a file that fails its check is not reported as 100 percent downloaded.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "stop");
  // The server was stopped for the update, so the failure path has to start it again before the
  // error is reported.
  EXPECT_EQ(log[1], "start");
  EXPECT_THAT(log[2], HasSubstr("error vyxh 0 vyxh 完整性校验失败"));
  EXPECT_EQ(ReadOrMissing(Managed()), VersionScript("0.3.1"));
  // The rejected download must not stay beside the harness, not even under a temporary name.
  EXPECT_THAT(FolderNames(tmp_ / "xdg/tavlo/bin"), ElementsAre("vyxh"));
}

TEST_F(UpdaterTest, ApplyTavloSwapsThePlainExecutableAndRelaunches) {
  // The new version records its arguments; the old pair is any two files.
  const std::string fresh = "#!/bin/sh\necho \"$@\" > \"${0%/*}/started\"\n";
  testutil::WriteFile(exe_, "old program", 0755);
  testutil::WriteFile(tmp_ / "app/tavlo-window", "old window", 0755);
  const std::string archive = tmp_ / "tavlo.zip";
  // Besides the pair to install, the archive holds a path that leads out of the unpack folder, an
  // empty folder and a file stored with mode 0.
  testutil::MakeZip(archive, {{"tavlo", fresh, 0755},
                              {"tavlo-window", "new window", 0755},
                              {"../evil", "x", 0644},
                              {"docs/", "", 0755},
                              {"docs/zero", "z", 0}});
  ASSERT_TRUE(testutil::ZipHas(archive, "../evil"));  // the archive really leads out
  Publish(Desktop("0.0.1", "tavlo-" + std::string(base::release::kPlatformDir) + "-amd64.zip"), ReadOrMissing(archive));
  ASSERT_TRUE(updater_.Apply("tavlo"));
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  // Unlike a harness update, the server runs on through the download and stops only after
  // installing has begun. The quit hook merely notes a line here, so the update continues to its
  // done event.
  EXPECT_THAT(Log(), ElementsAre("download tavlo 100 ", "install tavlo 100 正在安装", "stop",
                                 "restart tavlo 0 正在重启应用", "quit", "done tavlo 0 tavlo 已更新到 0.0.1"));
  EXPECT_EQ(ReadOrMissing(exe_), fresh);
  EXPECT_EQ(ModeOf(exe_), 0755u);
  EXPECT_EQ(ReadOrMissing(tmp_ / "app/tavlo-window"), "new window");
  EXPECT_EQ(ModeOf(tmp_ / "app/tavlo-window"), 0755u);
  EXPECT_EQ(ReadOrMissing(tmp_ / "app/tavlo-window.old"), "old window");  // until the new version's clean-up
  // The shell makes the file before it writes the line: wait for the whole line.
  ASSERT_TRUE(WaitFor([&] { return ReadOrMissing(tmp_ / "app/started").ends_with('\n'); }));
  // The complete listing also shows that the swap leaves no temporary files beside the programs.
  EXPECT_THAT(FolderNames(tmp_ / "app"), ElementsAre("started", "tavlo", "tavlo-window", "tavlo-window.old"));
  // The script writes out its arguments: the new program gets the process id of the one it
  // replaces, here the test process, as its single argument.
  EXPECT_EQ(ReadOrMissing(tmp_ / "app/started"), "--wait-pid=" + std::to_string(::getpid()) + "\n");
  const std::string unpacked = tmp_ / "xdg/tavlo/update/0.0.1/x";
  // The entry that leads out is skipped without failing the update. Resolved against x, "../evil"
  // would have landed one level up, which the next check looks at.
  EXPECT_THAT(FolderNames(unpacked), ElementsAre("docs", "tavlo", "tavlo-window"));
  EXPECT_FALSE(base::FileExists(tmp_ / "xdg/tavlo/update/0.0.1/evil"));
  // An entry with no permission bits gets 0644 instead; applied as stored, the mode would make the
  // file unreadable to an ordinary user.
  EXPECT_EQ(ModeOf(unpacked + "/docs/zero"), 0644u);
}

TEST_F(UpdaterTest, ApplyTavloWhenUpToDate) {
  // The newest release equals the version set in SetUp. Apply still accepts the request, and the
  // refusal arrives as an error event.
  tree_.Add(Desktop("0.0.1-alpha.41", "notes.txt"), "same");
  ASSERT_TRUE(updater_.Apply("tavlo"));
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  EXPECT_THAT(Log(), ElementsAre("error tavlo 0 当前已是最新版本(0.0.1-alpha.41)"));
}

TEST_F(UpdaterTest, CleanupRemovesLeftoversUnlessBusy) {
  testutil::WriteFile(exe_, "program", 0755);
  testutil::WriteFile(exe_ + ".old", "backup", 0755);
  testutil::WriteFile(tmp_ / "app/tavlo-window", "window", 0755);
  testutil::WriteFile(tmp_ / "app/tavlo-window.old", "backup", 0755);
  testutil::WriteFile(tmp_ / "xdg/tavlo/update/0.0.1/tavlo.zip", "z");
  // Works before returning, so the folders can be examined at once. The refusal while an update
  // runs is tested in SlowUpdaterTest.
  updater_.CleanupUpdateLeftovers();
  EXPECT_THAT(FolderNames(tmp_ / "app"), ElementsAre("tavlo", "tavlo-window"));
  // The whole update folder goes, not just the archive or the folder of one version.
  EXPECT_FALSE(base::FileExists(tmp_ / "xdg/tavlo/update"));

  // The bundle form: the bundle's backup goes.
  exe_ = tmp_ / "Apps/tavlo.app/Contents/MacOS/tavlo";
  testutil::WriteFile(exe_, "program", 0755);
  testutil::WriteFile(tmp_ / "Apps/tavlo.app.old/Contents/MacOS/tavlo", "backup", 0755);
  // With the executable inside a .app bundle, the backup sits beside the bundle and is a folder,
  // so a whole tree has to be removed.
  updater_.CleanupUpdateLeftovers();
  EXPECT_THAT(FolderNames(tmp_ / "Apps"), ElementsAre("tavlo.app"));
}

// The form of the install follows from the executable's path: one under tavlo.app/Contents/MacOS
// swaps the whole bundle, any other path here swaps the pair of files.
TEST(InstallTavlo, BundleSwapOnPaths) {
  TempDir dir("bundle");
  const std::string exe = dir / "Apps/tavlo.app/Contents/MacOS/tavlo";
  testutil::WriteFile(exe, "old", 0755);
  // A backup from an earlier update. A folder cannot be renamed onto one that is not empty, so the
  // install has to clear this first.
  testutil::WriteFile(dir / "Apps/tavlo.app.old/stale", "x");
  // Nothing has been unpacked into x yet, so this is refused before the installed bundle is
  // touched.
  auto missing = InstallTavlo(dir / "x", exe);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "更新包内未找到 tavlo.app");
  testutil::WriteFile(dir / "x/tavlo.app/Contents/MacOS/tavlo", "new", 0755);
  auto got = InstallTavlo(dir / "x", exe);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, exe);
  EXPECT_EQ(ReadOrMissing(exe), "new");
  EXPECT_EQ(ReadOrMissing(dir / "Apps/tavlo.app.old/Contents/MacOS/tavlo"), "old");

  // The same unpacked folder with a plain path: a bundle does not stand in for the two separate
  // programs.
  auto plain = InstallTavlo(dir / "x", dir / "plain/tavlo");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "更新包内未找到 tavlo");
}

TEST(InstallTavlo, PlainPairNeedsBothFilesAndPutsTheOldOneBack) {
  TempDir dir("pair");
  const std::string exe = dir / "app/tavlo";
  testutil::WriteFile(exe, "old", 0755);
  testutil::WriteFile(dir / "app/tavlo-window", "old window", 0755);
  // An archive with the launcher alone changes nothing.
  testutil::WriteFile(dir / "x/tavlo", "new", 0755);
  auto half = InstallTavlo(dir / "x", exe);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Message(), "更新包内未找到 tavlo-window");
  // Both files are looked for before anything is replaced, so the refusal leaves neither a backup
  // nor a half-updated pair.
  EXPECT_THAT(FolderNames(dir / "app"), ElementsAre("tavlo", "tavlo-window"));

  // The launcher cannot be renamed over (a folder stands there): the old window program is back.
  testutil::WriteFile(dir / "x/tavlo-window", "new window", 0755);
  // A rename cannot put a file over a folder, so the launcher's swap fails after the window
  // program has already been replaced.
  const std::string blocked = dir / "blocked/tavlo";
  testutil::WriteFile(blocked + "/inside", "x");
  testutil::WriteFile(dir / "blocked/tavlo-window", "old window", 0755);
  auto failed = InstallTavlo(dir / "x", blocked);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("rename"));
  EXPECT_EQ(ReadOrMissing(dir / "blocked/tavlo-window"), "old window");
  // Rolling back also uses up the backup: no .old file and no temporary copy remains.
  EXPECT_THAT(FolderNames(dir / "blocked"), ElementsAre("tavlo", "tavlo-window"));

  // Installs from the same folder as the failed try, which therefore must have left the unpacked
  // files in place.
  auto got = InstallTavlo(dir / "x", exe);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, exe);
  EXPECT_EQ(ReadOrMissing(exe), "new");
  EXPECT_EQ(ReadOrMissing(dir / "app/tavlo-window"), "new window");
  EXPECT_EQ(ReadOrMissing(dir / "app/tavlo-window.old"), "old window");
}

TEST(CopyFile, LeftoverGetsTheMode) {
  TempDir dir("copy");
  testutil::WriteFile(dir / "src", "data", 0644);
  // The target is longer and has a stricter mode. Opening an existing file keeps its mode and,
  // without truncation, its tail, so the copy has to deal with both.
  testutil::WriteFile(dir / "dst", "older and longer", 0600);
  ASSERT_TRUE(CopyFile(dir / "src", dir / "dst", 0755));
  EXPECT_EQ(ReadOrMissing(dir / "dst"), "data");
  EXPECT_EQ(ModeOf(dir / "dst"), 0755u);
}

class SlowUpdaterTest : public UpdaterTest {
 protected:
  // Names the one file the server sends slowly. The path must equal what Harness gives for version
  // 0.3.2, with a leading slash, or the transfer runs at full speed.
  SlowUpdaterTest()
      : UpdaterTest({"--slow", "/vyx-harness/" + std::string(base::release::kPlatformDir) + "/0.3.2/vyxh=120"}) {}
};

TEST_F(SlowUpdaterTest, ProgressWhileDownloading) {
  Publish(Harness("0.3.2", "vyxh"), std::string(100000, 'x'));
  ASSERT_TRUE(updater_.Apply("vyxh"));
  // The slow transfer keeps the first update running, so this call meets a busy updater and is
  // refused at once, not queued.
  auto busy = updater_.Apply("vyxh");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "已有更新正在进行");
  // The clean-up does nothing while an update runs.
  testutil::WriteFile(exe_ + ".old", "backup", 0755);
  updater_.CleanupUpdateLeftovers();
  EXPECT_TRUE(base::FileExists(exe_ + ".old"));
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  std::vector<int64_t> pcts;
  for (const auto& line : Log()) {
    // A line such as "download vyxh 37 " splits at the spaces into the phase, the component and
    // the percent, hence index 2.
    if (base::HasPrefix(line, "download ")) pcts.push_back(std::stoll(base::Split(line, " ")[2]));
  }
  ASSERT_GE(pcts.size(), 3u) << "events during a transfer of about 1.1 s";
  EXPECT_EQ(pcts.back(), 100);
  // Compares neighbours only: a repeated percent fails, a falling one would not.
  for (size_t i = 1; i < pcts.size(); ++i) EXPECT_NE(pcts[i], pcts[i - 1]) << "only changes are sent";
  EXPECT_THAT(Log().back(), HasSubstr("done vyxh"));
}

}  // namespace
}  // namespace tavlo::desktop
