// vyxh whose model clients give up a reply after 2 s without an event instead of five minutes: the
// same entry otherwise, for the tests of providers that stall.
#include <chrono>

#include "vyx-harness/cli.h"
#include "vyx-harness/llm/client.h"

int main(int argc, char** argv) {
  vyx::llm::ClientTuning tuning;
  tuning.idle_timeout = std::chrono::seconds(2);
  vyx::llm::SetDefaultTuning(tuning);
  vyx::cli::Main(argc, argv);
}
