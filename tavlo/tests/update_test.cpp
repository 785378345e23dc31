// A harness update against the real supervisor: the managed vyxh server stops, the managed copy
// is replaced from a fake download tree, and the server runs again on whatever copy is then in
// place. The managed copies are wrappers over the built vyxh that report a version and mark their
// server's environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/release_index.h"
#include "base/text.h"
#include "tavlo/internal/appcfg/store.h"
#include "tavlo/internal/desktop/server/server_manager.h"
#include "tavlo/internal/desktop/update/updater.h"
#include "tavlo/internal/desktop/update/version.h"
#include "tavlo/tests/support.h"
#include "testing/fakes/fake_download.h"

namespace tavlo::desktop {
namespace {

using namespace std::chrono_literals;
using tavlo::testing::TempDir;
using tavlo::testing::WaitFor;

// The script answers --version itself and exits; any other call sets the mark and then execs the
// built vyxh. Because exec keeps the pid, the process that was started is the server itself and
// carries the mark. The version goes unquoted into the export, so it must hold no spaces or shell
// characters.
std::string Wrapper(const std::string& version) {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'vyx-harness " + version + "'; exit 0; fi\n" +
         "export UPDATE_TEST_COPY=" + version + "\nexec '" + tavlo::testing::VyxhForTests() + "' \"$@\"\n";
}

// The copy a server process was started from, by the mark in its environment.
std::string CopyOf(pid_t pid) {
  // The kernel gives the environment as NUL-separated entries, hence the one-character separator
  // with an explicit length. An unreadable file and a missing mark both give "".
  auto env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return "";
  for (const auto& entry : base::Split(*env, std::string(1, '\0'))) {
    // 17 is the length of "UPDATE_TEST_COPY=", so "UPDATE_TEST_COPY=0.3.1" gives "0.3.1".
    if (base::HasPrefix(entry, "UPDATE_TEST_COPY=")) return entry.substr(17);
  }
  return "";
}

class HarnessUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.Ok()) << tree_.StartError();
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "xdg").c_str(), 1);
    ::setenv("VYX_HOME", (tmp_ / "vyxhome").c_str(), 1);
    ::setenv("PATH", (tmp_ / "empty").c_str(), 1);  // only the managed copy is found
    ASSERT_TRUE(base::MkdirAll(tmp_ / "empty"));
    appcfg::Config c = appcfg::Default();
    c.server_addr = tmp_.ServerAddr();
    ASSERT_TRUE((appcfg::Store{tmp_ / "xdg/tavlo"}.Save(c)));
    SetBuiltinSites({tree_.Url("/vyx-harness"), tree_.Url("/tavlo"), tree_.Url("")});
    ASSERT_TRUE(base::MkdirAll(tmp_ / "xdg/tavlo/bin"));
    ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "xdg/tavlo/bin/vyxh", Wrapper("0.3.1"), 0755));
  }
  // Runs after a failed ASSERT too, and before the fixture's members, the temporary home among
  // them, are destroyed.
  void TearDown() override { GetServerManager().Stop(); }

  // The checksum is passed apart from the data so that a test can publish a copy that does not
  // match it.
  void Publish(const std::string& version, const std::string& data, const std::string& sum) {
    const std::string rel = "vyx-harness/" + std::string(base::release::kPlatformDir) + "/" + version + "/vyxh";
    tree_.Add(rel, data);
    tree_.Add(rel + ".sha256", sum + "\n");
  }
  // Returns a copy, so callers can inspect the events without holding the lock that the emit hook
  // also takes.
  std::vector<std::string> Events() {
    base::MutexLock lock(mu_);
    return events_;
  }
  // Looks at the last event only; an empty list counts as not ended.
  bool Ended() {
    auto e = Events();
    return !e.empty() && (base::HasPrefix(e.back(), "done") || base::HasPrefix(e.back(), "error"));
  }
  UpdaterHooks Hooks() {
    UpdaterHooks h = DefaultUpdaterHooks();
    // The hook captures the fixture, so an updater using it must not outlive the test. An empty
    // message still leaves the space after the percentage, as in "download 100 ".
    h.emit = [this](const UpdateProgressDTO& p) {
      base::MutexLock lock(mu_);
      events_.push_back(p.phase + " " + std::to_string(p.pct) + " " + p.msg);
    };
    return h;
  }

  tavlo::testing::DesktopHome tmp_;
  fakes::FakeDownload tree_;
  base::Mutex mu_;
  std::vector<std::string> events_ VYX_GUARDED_BY(mu_);
};

TEST_F(HarnessUpdateTest, RestartsOnTheNewCopyAndAfterAFailureOnTheOldOne) {
  vyxhserver::Status first = GetServerManager().Start();
  ASSERT_TRUE(first.running) << first.last_error;
  EXPECT_EQ(CopyOf(first.pid), "0.3.1");

  Publish("0.3.2", Wrapper("0.3.2"), base::Sha256Hex(Wrapper("0.3.2")));
  Updater updater(Hooks());
  ASSERT_TRUE(updater.Apply("vyxh"));
  ASSERT_TRUE(WaitFor([&] { return Ended(); }, 60s));
  EXPECT_EQ(Events(), (std::vector<std::string>{"download 100 ", "install 100 正在同步插件",
                                                "install 100 正在重启 vyxh 服务", "done 0 vyxh 已更新到 0.3.2"}));
  vyxhserver::Status second = GetServerManager().Status();
  ASSERT_TRUE(second.running) << second.last_error;
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(CopyOf(second.pid), "0.3.2");
  EXPECT_FALSE(tavlo::testing::Running(first.pid));

  Publish("0.3.3", Wrapper("0.3.3"), base::Sha256Hex("something else"));
  {
    base::MutexLock lock(mu_);
    // Without this, the "done" left from the first update would make Ended true at once.
    events_.clear();
  }
  ASSERT_TRUE(updater.Apply("vyxh"));
  ASSERT_TRUE(WaitFor([&] { return Ended(); }, 60s));
  // The error is the sole event: no finished download or install step is reported before it.
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_NE(Events()[0].find("error 0 vyxh 完整性校验失败"), std::string::npos) << Events()[0];
  vyxhserver::Status third = GetServerManager().Status();
  ASSERT_TRUE(third.running) << third.last_error;
  // Only the copy is compared, not the pid, so a restart on the old copy would pass as well.
  EXPECT_EQ(CopyOf(third.pid), "0.3.2");
}

}  // namespace
}  // namespace tavlo::desktop
