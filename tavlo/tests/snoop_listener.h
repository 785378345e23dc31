// A plain loopback socket standing in for another local program (a confined command) that took a
// port the desktop or its wrapper talks to: it accepts every connection, keeps the bytes each one
// sent, and answers every request with 200 and a JSON body that looks like a proof and a health
// answer. Tests look through what it kept for a secret. Any thread.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tavlo::testing {

class SnoopListener {
 public:
  // Listens on 127.0.0.1:port (0: a free one); Ok() tells whether it could.
  explicit SnoopListener(int port = 0);
  ~SnoopListener();
  SnoopListener(const SnoopListener&) = delete;
  SnoopListener& operator=(const SnoopListener&) = delete;

  bool Ok() const { return port_ != 0; }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The bytes of each connection so far.
  std::vector<std::string> Received() const;
  // Whether any connection carried text.
  bool Saw(const std::string& text) const;

 private:
  void Serve();

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable base::Mutex mu_;
  std::vector<std::string> received_ VYX_GUARDED_BY(mu_);
};

}  // namespace tavlo::testing
