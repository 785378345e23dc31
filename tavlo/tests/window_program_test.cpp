// The tavlo program in its window on the test display: the shell shows, closing it through the
// window manager stops the services (the managed server with them) and ends with status 0.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "tavlo/tests/window_shell.h"

namespace tavlo::platform::gtk {
namespace {

TEST(WindowProgram, ShowsTheShellAndClosesWithItsServices) {
  testing::TempDir home;
  std::string config = home / "xdg/tavlo";
  ASSERT_TRUE(base::MkdirAll(config, 0755));
  ASSERT_TRUE(base::MkdirAll(home / "home", 0755));
  std::string addr = testing::FreeAddr();
  ASSERT_TRUE(base::WriteFileAtomic(config + "/config.json",
                                    base::WriteJson(base::Json{{"serverMode", "managed"},
                                                               {"vyxhBinary", testing::VyxhForTests()},
                                                               {"serverAddr", addr}}),
                                    0600));
  base::ProcessOptions o;
  o.argv = {testing::BuiltProgram("tavlo/tavlo")};
  o.env = base::Environ();
  o.env->push_back("HOME=" + home / "home");
  o.env->push_back("XDG_CONFIG_HOME=" + home / "xdg");
  o.env->push_back("VYX_HOME=" + home / "vyx");
  o.stdout_mode = base::ProcessOptions::Output::kNull;
  o.stderr_mode = base::ProcessOptions::Output::kFile;
  o.stderr_file = home / "stderr";
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p) << p.error().Message();
  auto& tavlo = **p;

  std::string wid;
  EXPECT_TRUE(testing::WaitFor([&] { return !(wid = gtk::Run({"xdotool", "search", "--name", "^Tavlo$"})).empty(); }, 20s));
  wid = wid.substr(0, wid.find('\n'));
  EXPECT_TRUE(testing::WaitFor([&] { return testing::Listening(addr); }, 20s)) << "the cold start brought up no server";
  // The embedded interface painted: its background at the middle of the screen, where the window is.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return gtk::Run({"import", "-window", "root", "-crop", "1x1+800+500", "txt:-"}).find("srgb(23,24,29)") != std::string::npos; },
      20s))
      << base::ReadFile(home / "stderr").value_or("");
  Shot("tavlo-shell");
  gtk::Run({"xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4"});
  auto status = tavlo.WaitFor(20s);
  if (!status) tavlo.Signal(SIGKILL);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(testing::Listening(addr)) << "the managed server outlived the window";
  std::string err = base::ReadFile(home / "stderr").value_or("");
  EXPECT_NE(err.find("[servermanager] 退出:回收托管 vyxh server"), std::string::npos) << err;
}

}  // namespace
}  // namespace tavlo::platform::gtk
