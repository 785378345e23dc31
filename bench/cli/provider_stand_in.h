// A provider stand-in on 127.0.0.1 (the project's HTTP server) for single tasks of vyxh: the first
// `rounds` requests of a task get a streamed tool call `read a.txt` each, the next one the answer
// in four pieces. It adds up the time its handlers take (from a request's arrival to the last
// byte), the provider's own share of a task. One task at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/http_server.h"
#include "base/mutex.h"

namespace bench {

class ProviderStandIn {
 public:
  ProviderStandIn();
  bool Ok() const { return !base_.empty(); }
  std::string Url(const std::string& path) const { return base_ + path; }
  // The next task calls the tool `rounds` times before it is answered.
  void StartTask(int rounds);
  // The handlers' time since the last call.
  double TakeSpentMs();

 private:
  base::http::Server server_;
  std::string base_;
  base::Mutex mu_;
  int rounds_ VYX_GUARDED_BY(mu_) = 1;
  int requests_ VYX_GUARDED_BY(mu_) = 0;
  double spent_ms_ VYX_GUARDED_BY(mu_) = 0;
};

}  // namespace bench
