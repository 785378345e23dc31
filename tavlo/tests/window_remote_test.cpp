// The desktop in remote mode with the user's own vyxh server on this machine, while that server is
// down (not started yet, restarting, crashed): whatever listens on its port meanwhile (a confined
// command, another user's program) is asked to prove the token and gets neither the token nor the
// page's requests. The page reaches the proxy through the window's app:// scheme, as the user's
// window does, so the rule is tested on the path the real requests take.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "tavlo/tests/snoop_listener.h"
#include "tavlo/tests/window_program.h"

namespace tavlo::platform::gtk {
namespace {

TEST(WindowRemote, AListenerOnTheRemoteAddressGetsNoTokenFromThePage) {
  testing::DesktopHome home;
  testing::SnoopListener other;
  ASSERT_TRUE(other.Ok());
  const std::string token = "remote-" + base::RandomHex(24);
  const std::string config = home / "xdg/tavlo";
  ASSERT_TRUE(base::MkdirAll(config, 0755));
  ASSERT_TRUE(base::MkdirAll(home / "home", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(config + "/config.json",
                                    base::WriteJson(base::Json{{"serverMode", "remote"},
                                                               {"remoteUrl", "http://" + other.Addr()},
                                                               {"remoteToken", token},
                                                               {"vyxhBinary", testing::VyxhForTests()},
                                                               {"serverAddr", home.ServerAddr()}}),
                                    0600));
  ASSERT_TRUE(base::WriteFileAtomic(config + "/console-mcp.json", R"({"port":0})", 0600));
  Program tavlo(home, /*again=*/true);
  tavlo.Window();
  // The page's requests that carry its token (the first ones go before it has read it, and
  // without credentials they go on as they are): each is met by a proof question instead.
  auto credentialed = [&] {
    int n = 0;
    for (const std::string& request : other.Received()) {
      n += request.find(token) != std::string::npos || request.starts_with("GET /v1/health/proof?challenge=");
    }
    return n;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return credentialed() >= 1; }, 60s)) << tavlo.Stderr();
  EXPECT_FALSE(other.Saw(token));
  for (const std::string& request : other.Received()) {
    EXPECT_EQ(base::ToLowerAscii(request).find("\nauthorization:"), std::string::npos) << request;
  }
  Shot("remote-listener-unproven");
  CloseCleanly(tavlo);
  EXPECT_FALSE(other.Saw(token));
}

}  // namespace
}  // namespace tavlo::platform::gtk
