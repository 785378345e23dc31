#include <gtest/gtest.h>
#include <stdlib.h>

#include "tavlo/internal/desktop/voice/source.h"

namespace tavlo::desktop {
namespace {

// The client libraries are opened at the first capture: without a server the error is the
// server's, not a loading failure.
TEST(PulseSource, OpensTheLibrariesAndReportsTheMissingServer) {
  ::setenv("PULSE_SERVER", "tcp:127.0.0.1:1", 1);
  auto source = OpenPulseSource();
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().Message(), "pulse: Connection refused");
}

}  // namespace
}  // namespace tavlo::desktop
