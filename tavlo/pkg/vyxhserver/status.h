// What the supervisor and the page see of a managed server. It never carries the server's token:
// the page reaches the server only through the desktop's proxy, which adds the token itself.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/json.h"

namespace tavlo::vyxhserver {

struct Status {
  bool running = false;    // "running": whether the server is up, as found by this call
  std::string addr;        // "addr": the address it listens on (a name resolved to its number)
  std::string data_dir;    // "dataDir"
  pid_t pid = 0;           // "pid": own child, else the adopted server; 0 when unknown or not running
  std::string last_error;  // "lastError": empty after a successful start
  std::string log_path;    // "logPath": set once a start of our own was tried; empty when adopted

  bool operator==(const Status&) const = default;
};

// "running", "addr", "dataDir", "token", "pid", "lastError", "logPath": the page's record keeps its
// "token" key, always "".
base::OrderedJson ToJson(const Status& status);

}  // namespace tavlo::vyxhserver
