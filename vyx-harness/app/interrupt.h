// The interrupt watch of the console modes: while it runs, interrupt signals (SIGINT) do not end the
// process; each one cancels the watch's contexts instead. The session context (Context()) is
// cancelled by the first interrupt and stays cancelled; Fresh() hands out a context that only the
// next interrupt after the call cancels, so a line mode can stop one turn and go on with the next.
//
// One watch per process at a time. Start and Stop from the main task; Context and Fresh from any.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace vyx::app {

class InterruptWatch {
 public:
  // Installs the signal handler and starts the watching task.
  static std::unique_ptr<InterruptWatch> Start();
  // Stop().
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Cancelled by the first interrupt after Start.
  base::Context Context() const;
  // A new context that the next interrupt cancels (an earlier Fresh context is cancelled by it too,
  // when still live). Interrupts that arrive while no Fresh context is live are absorbed.
  base::Context Fresh();
  // Interrupts seen so far.
  int Count() const;

  // Restores the default action of SIGINT and ends the watching task. Idempotent.
  void Stop();

 private:
  InterruptWatch() = default;
  void Loop();

  int read_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  base::Context session_ = base::Context::Background();  // GUARDED_BY(mu_)
  base::CancelFunc cancel_session_;                       // GUARDED_BY(mu_)
  std::vector<base::CancelFunc> cancel_fresh_;            // GUARDED_BY(mu_)
  int count_ = 0;                                         // GUARDED_BY(mu_)
  bool stopped_ = false;                                  // GUARDED_BY(mu_)
};

}  // namespace vyx::app
