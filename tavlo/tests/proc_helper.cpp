// Starts one managed server through Proc and then waits to be killed: lets a test end the owner
// of a server abruptly. Usage: proc_helper VYXH ADDR DATA; prints "PID <server pid>" when up.
#include <unistd.h>

#include <cstdio>

#include "tavlo/pkg/vyxhserver/proc.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto proc = tavlo::vyxhserver::Proc::New({argv[1], argv[2], argv[3], std::chrono::seconds(20), "", {}});
  auto st = proc->Start();
  std::printf("PID %d %s\n", static_cast<int>(st.pid), st.last_error.c_str());
  std::fflush(stdout);
  if (!st.running) return 1;
  while (true) ::pause();
}
