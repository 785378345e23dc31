// Per-client statistics of model rounds. One Stats belongs to one model client; any thread may
// record a round or take a snapshot at any time (both hold the statistics' own mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "vyx-harness/llm/message.h"

namespace vyx::llm {

class Stats {
 public:
  // Records one finished round. Reported usage (prompt or completion tokens above 0) is taken as
  // is; otherwise the estimates are added and the usage-only fields stay as they were.
  void AddRound(std::chrono::nanoseconds duration, std::chrono::nanoseconds first_token,
                const std::optional<UsageInfo>& usage, int64_t estimated_prompt,
                int64_t estimated_completion);
  StatsSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  int64_t rounds_ = 0;                       // GUARDED_BY(mu_)
  std::chrono::nanoseconds llm_time_{0};     // GUARDED_BY(mu_)
  std::chrono::nanoseconds first_total_{0};  // GUARDED_BY(mu_)
  int64_t first_n_ = 0;                      // GUARDED_BY(mu_)
  int64_t prompt_tok_ = 0;                   // GUARDED_BY(mu_)
  int64_t prompt_usage_ = 0;                 // GUARDED_BY(mu_)
  int64_t cached_tok_ = 0;                   // GUARDED_BY(mu_)
  int64_t completion_tok_ = 0;               // GUARDED_BY(mu_)
  bool usage_seen_ = false;                  // GUARDED_BY(mu_)
  int64_t last_prompt_tok_ = 0;              // GUARDED_BY(mu_)
  int64_t last_compl_tok_ = 0;               // GUARDED_BY(mu_)
};

}  // namespace vyx::llm
