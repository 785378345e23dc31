// The working modes before the application package is part of the build: each says so and ends.
#include "vyx-harness/cli.h"
#include "vyx-harness/modes.h"
#include "vyx-harness/selfupdate/selfupdate.h"

namespace vyx::cli {

std::string Version() { return selfupdate::RunningVersion(); }

void RunChat(bool, bool) { Fatal("交互模式在此版本中尚不可用"); }
void RunPlain(bool) { Fatal("行模式在此版本中尚不可用"); }
void RunTaskCmd(const std::vector<std::string>&) { Fatal("单任务模式在此版本中尚不可用"); }

}  // namespace vyx::cli
