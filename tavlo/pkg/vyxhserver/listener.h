// The process that listens on a TCP port. Any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavlo::vyxhserver {

// The id of the process listening on the port of addr (the text after the last ":", or all of
// it): through lsof where it is installed, else a scan of /proc (which sees the processes this
// user may inspect). 0 when unknown.
pid_t ListenerPid(const std::string& addr);
// The /proc scan alone.
pid_t ListenerPidFromProc(int port);

}  // namespace tavlo::vyxhserver
