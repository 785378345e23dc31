// What the supervisor and the page see of a managed server.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/json.h"

namespace tavlo::vyxhserver {

struct Status {
  bool running = false;    // "running": whether the server is up, as found by this call
  std::string addr;        // "addr": the configured address
  std::string data_dir;    // "dataDir"
  std::string token;       // "token": only while running
  pid_t pid = 0;           // "pid": own child, else the adopted server; 0 when unknown or not running
  std::string last_error;  // "lastError": empty after a successful start
  std::string log_path;    // "logPath": set once a start of our own was tried; empty when adopted

  bool operator==(const Status&) const = default;
};

base::OrderedJson ToJson(const Status& status);

}  // namespace tavlo::vyxhserver
