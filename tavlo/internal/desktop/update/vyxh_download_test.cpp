/*
 * Runs the download, the checksum refusal, the plugin sync and the progress values against a fake
 * release server. The fixture moves the configuration and plugin folders below a temporary folder
 * and points the built-in sites at the fake, restoring them afterwards. Tests publish files into
 * the tree, call the real functions, then look at the installed files, the captured log and, for
 * plugins, the server's request log. WatchPercent adds a second thread that samples progress while
 * Run works.
 */
#include "tavlo/internal/desktop/update/vyxh_download.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/release_index.h"
#include "base/text.h"
#include "tavlo/internal/desktop/update/version.h"
#include "testing/fakes/fake_download.h"
#include "testing/files.h"

namespace tavlo::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testutil::FolderNames;
using ::testutil::TempDir;

using testutil::ReadOrMissing;

// A desktop with its own configuration folder and settings home, the harness tree on a fake.
class VyxhDownloadTest : public ::testing::Test {
 protected:
  // The flags let a derived fixture change how the fake serves; Flags adds the request log that
  // Requests reads.
  explicit VyxhDownloadTest(std::vector<std::string> flags = {}) : tree_(Flags(std::move(flags))) {}
  std::vector<std::string> Flags(std::vector<std::string> flags) {
    flags.insert(flags.end(), {"--log", tmp_ / "requests.log"});
    return flags;
  }
  // The environment is set before any path is asked for, so the managed copy resolves to
  // xdg/tavlo/bin below tmp_ and the plugins to vyxhome/plugins.
  void SetUp() override {
    ASSERT_TRUE(tree_.Ok()) << tree_.StartError();
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "xdg").c_str(), 1);
    ::setenv("VYX_HOME", (tmp_ / "vyxhome").c_str(), 1);
    // The sites are process-wide state, so the former value is kept for TearDown; otherwise later
    // tests would still point at a server that is gone.
    saved_ = BuiltinSites();
    SetBuiltinSites({tree_.Url("/vyx-harness"), tree_.Url("/tavlo"), tree_.Url("")});
  }
  void TearDown() override { SetBuiltinSites(saved_); }

  // The path starts with "vyx-harness/" to match the harness base set in SetUp, so a file added
  // under it is found by the planned URL.
  std::string Rel(const std::string& version, const std::string& file) const {
    return "vyx-harness/" + std::string(base::release::kPlatformDir) + "/" + version + "/" + file;
  }
  // With sha false the file has no checksum of its own, which a required check refuses unless
  // SHA256SUMS covers it.
  void Publish(const std::string& rel, const std::string& data, bool sha = true) {
    tree_.Add(rel, data);
    if (sha) tree_.Add(rel + ".sha256", base::Sha256Hex(data) + "\n");
  }
  std::vector<std::string> Requests() const {
    auto log = base::ReadFile(tmp_ / "requests.log");
    return log ? base::Split(*log, "\n") : std::vector<std::string>{};
  }
  std::string Managed() const { return tmp_ / "xdg/tavlo/bin/vyxh"; }

  // Must stay declared before tree_: the constructor builds the server's flags from tmp_, and
  // members are initialised in declaration order.
  TempDir tmp_{"vyxhdl"};
  fakes::FakeDownload tree_;
  ReleaseSites saved_;
};

TEST_F(VyxhDownloadTest, PlanAndSilentDownload) {
  // An older release beside the newer one shows that the plan picks by version and does not take
  // whichever folder it meets first.
  Publish(Rel("0.3.1", "vyxh"), "old release");
  Publish(Rel("0.3.2", "vyxh"), "#!/bin/sh\necho vyx-harness 0.3.2\n");
  auto plan = PlanVyxhDownload();
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->version, "0.3.2");
  EXPECT_EQ(plan->dest, Managed());
  EXPECT_EQ(plan->url, tree_.Url("/") + Rel("0.3.2", "vyxh"));

  ::testing::internal::CaptureStderr();
  auto path = EnsureVyxhDownload();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, Managed());
  EXPECT_EQ(ReadOrMissing(Managed()), "#!/bin/sh\necho vyx-harness 0.3.2\n");
  struct stat st {};
  ::stat(Managed().c_str(), &st);
  // The mask drops the file type bits and keeps the permissions together with the set-id and
  // sticky bits, so an extra one of those would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_THAT(log, HasSubstr("[vyxhdownload] 未检测到 vyxh,自动下载 vyxh 0.3.2 → " + Managed()));
  EXPECT_THAT(log, HasSubstr("[vyxhdownload] vyxh 0.3.2 下载完成"));
  // Neither a part file nor a backup remains; there was no earlier copy to back up.
  EXPECT_THAT(FolderNames(tmp_ / "xdg/tavlo/bin"), ElementsAre("vyxh"));
}

TEST_F(VyxhDownloadTest, NewestFolderWithoutTheExecutable) {
  Publish(Rel("0.3.1", "vyxh"), "old release");
  // Makes 0.3.2 the newest folder although it holds no executable. The plan does not fall back to
  // 0.3.1, so the request for vyxh gets the 404 expected below.
  tree_.Add(Rel("0.3.2", "notes.txt"), "no binary");
  auto path = EnsureVyxhDownload();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "下载返回 404");
  EXPECT_FALSE(base::FileExists(Managed()));
}

TEST_F(VyxhDownloadTest, BadOrMissingChecksumKeepsTheManagedCopy) {
  testutil::WriteFile(Managed(), "managed", 0755);
  tree_.Add(Rel("0.3.2", "vyxh"), "tampered");
  // The only checksum for this file is in SHA256SUMS and belongs to other data, so the download
  // itself succeeds and the comparison fails.
  tree_.Add(Rel("0.3.2", "SHA256SUMS"), base::Sha256Hex("genuine") + "  vyxh\n");
  VyxhDownload bad;
  auto st = bad.Run(base::Context::Background(), tree_.Url("/") + Rel("0.3.2", "vyxh"), Managed());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("vyxh 完整性校验失败"));

  // This folder has neither a .sha256 file nor SHA256SUMS. Since Run requires a checksum, absence
  // is refused just like a mismatch.
  tree_.Add(Rel("0.3.3", "vyxh"), "unpublished");
  VyxhDownload bare;
  st = bare.Run(base::Context::Background(), tree_.Url("/") + Rel("0.3.3", "vyxh"), Managed());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "vyxh 同目录无校验文件(.sha256/SHA256SUMS),拒绝安装");
  EXPECT_EQ(ReadOrMissing(Managed()), "managed");
  EXPECT_THAT(FolderNames(tmp_ / "xdg/tavlo/bin"), ElementsAre("vyxh"));  // no .part
}

TEST_F(VyxhDownloadTest, PluginSyncFetchesListedCandidatesOnly) {
  const std::string plugins = tmp_ / "vyxhome/plugins";
  // One name for each rule of the candidate filter: a backup, a Markdown file and a hidden file
  // are passed over, leaving "vyx-browser" and "mine". The release lists only the first of these
  // two.
  for (const char* name : {"vyx-browser", "vyx-browser.old", "notes.md", ".hidden", "mine"}) {
    testutil::WriteFile(plugins + "/" + name, std::string("local ") + name, 0755);
  }
  Publish(Rel("0.3.2", "plugins/vyx-browser"), "browser 0.3.2");
  // Listed by the release but absent locally; the sync updates and never adds, so it must not
  // appear.
  Publish(Rel("0.3.2", "plugins/vyx-computer"), "computer 0.3.2");
  // Present on both sides, so only the filter keeps it from being fetched. The request log below
  // would show a fetch.
  Publish(Rel("0.3.2", "plugins/notes.md"), "release notes");
  ::testing::internal::CaptureStderr();
  SyncPluginsForVyxh(base::release::kPlatformDir, "0.3.2");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadOrMissing(plugins + "/vyx-browser"), "browser 0.3.2");
  EXPECT_EQ(ReadOrMissing(plugins + "/mine"), "local mine");
  EXPECT_FALSE(base::FileExists(plugins + "/vyx-computer"));
  EXPECT_THAT(log, HasSubstr("[updater] 已随 vyxh 0.3.2 同步更新 1 个插件"));
  for (const auto& path : Requests()) {
    // Leaves out the requests for the folder listing itself; what remains must concern
    // vyx-browser, its checksum file included.
    if (path.find("/plugins/") == std::string::npos || base::HasSuffix(path, "/plugins/")) continue;
    EXPECT_THAT(path, HasSubstr("/plugins/vyx-browser")) << "fetched " << path;
  }

  ::testing::internal::CaptureStderr();
  // Nothing is published for 0.4.0, so the listing is answered but not found. That is logged with
  // "<nil>" in place of an error, and the plugin from the first sync stays.
  SyncPluginsForVyxh(base::release::kPlatformDir, "0.4.0");
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[updater] 同步插件:" + std::string(base::release::kPlatformDir) +
                             "/0.4.0 无插件产物,跳过(<nil>)"));
  EXPECT_EQ(ReadOrMissing(plugins + "/vyx-browser"), "browser 0.3.2");
}

TEST(IsStaleOldName, Names) {
  EXPECT_TRUE(IsStaleOldName("x.old"));
  EXPECT_TRUE(IsStaleOldName("x.old.2"));
  // Holds ".old", but neither at the end nor followed by a dot; "old" below lacks the leading dot.
  EXPECT_FALSE(IsStaleOldName("x.older"));
  EXPECT_FALSE(IsStaleOldName("old"));
}

// Percent values seen by another thread while a download runs.
std::vector<int64_t> WatchPercent(VyxhDownload& d, const std::function<void()>& run) {
  base::Mutex mu;
  std::vector<int64_t> seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      int64_t p = d.Percent();
      {
        base::MutexLock lock(mu);
        // Only changes are recorded, so a transfer without a known length leaves at most 0 and 100
        // however often it is sampled.
        if (seen.empty() || seen.back() != p) seen.push_back(p);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  run();
  done = true;
  // The join comes before seen is returned, so no sample is added afterwards. The last value may
  // be missing if the watcher slept through it.
  watcher.join();
  base::MutexLock lock(mu);
  return seen;
}

class WithoutLengthTest : public VyxhDownloadTest {
 protected:
  // Without an announced length Run cannot work out a percentage; the slowed executable gives the
  // watcher time to sample during the transfer.
  WithoutLengthTest() : VyxhDownloadTest({"--no-length", "--slow", "/vyx-harness/" +
                                                                       std::string(base::release::kPlatformDir) +
                                                                       "/0.3.2/vyxh=40"}) {}
};

TEST_F(WithoutLengthTest, PercentStaysZeroUntilTheEnd) {
  Publish(Rel("0.3.2", "vyxh"), std::string(64 * 1024, 'x'));
  VyxhDownload d("0.3.2");
  base::Status st;
  auto seen = WatchPercent(d, [&] { st = d.Run(base::Context::Background(), tree_.Url("/") + Rel("0.3.2", "vyxh"), Managed()); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(d.Total(), -1);
  EXPECT_EQ(d.Percent(), 100);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  // The last sample is left out because it may already be the closing 100; the ones before it must
  // all be 0.
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], 0) << "during the transfer";
}

}  // namespace
}  // namespace tavlo::desktop
