// Per-client statistics of model rounds. One Stats belongs to one model client; any thread may
// record a round or take a snapshot at any time (both hold the statistics' own mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/mutex.h"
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
  mutable base::Mutex mu_;
  int64_t rounds_ VYX_GUARDED_BY(mu_) = 0;
  std::chrono::nanoseconds llm_time_ VYX_GUARDED_BY(mu_){0};
  std::chrono::nanoseconds first_total_ VYX_GUARDED_BY(mu_){0};
  int64_t first_n_ VYX_GUARDED_BY(mu_) = 0;
  int64_t prompt_tok_ VYX_GUARDED_BY(mu_) = 0;
  int64_t prompt_usage_ VYX_GUARDED_BY(mu_) = 0;
  int64_t cached_tok_ VYX_GUARDED_BY(mu_) = 0;
  int64_t completion_tok_ VYX_GUARDED_BY(mu_) = 0;
  bool usage_seen_ VYX_GUARDED_BY(mu_) = false;
  int64_t last_prompt_tok_ VYX_GUARDED_BY(mu_) = 0;
  int64_t last_compl_tok_ VYX_GUARDED_BY(mu_) = 0;
};

}  // namespace vyx::llm
