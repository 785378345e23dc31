/*
 * Adds each model round to running totals under a mutex and computes averages and percentages only
 * when a snapshot is taken. Reported and estimated token counts share the same totals, while the
 * cache share rests on reported prompts alone.
 */
#include "vyx-harness/llm/stats.h"

namespace vyx::llm {

void Stats::AddRound(std::chrono::nanoseconds duration, std::chrono::nanoseconds first_token,
                     const std::optional<UsageInfo>& usage, int64_t estimated_prompt,
                     int64_t estimated_completion) {
  base::MutexLock lock(mu_);
  ++rounds_;
  llm_time_ += duration;
  first_total_ += first_token;
  ++first_n_;
  if (usage && (usage->prompt_tokens > 0 || usage->completion_tokens > 0)) {
    usage_seen_ = true;
    prompt_tok_ += usage->prompt_tokens;
    // Kept apart from prompt_tok_ so that estimated prompts, which have no cached count, do not
    // dilute cache_pct.
    prompt_usage_ += usage->prompt_tokens;
    completion_tok_ += usage->completion_tokens;
    last_prompt_tok_ = usage->prompt_tokens;
    last_compl_tok_ = usage->completion_tokens;
    if (usage->prompt_tokens_details) cached_tok_ += usage->prompt_tokens_details->cached_tokens;
  } else {
    prompt_tok_ += estimated_prompt;
    completion_tok_ += estimated_completion;
  }
}

StatsSnapshot Stats::Snapshot() const {
  base::MutexLock lock(mu_);
  StatsSnapshot s;
  s.rounds = rounds_;
  s.llm_time = llm_time_;
  if (first_n_ > 0) s.first_token_avg = first_total_ / first_n_;
  s.generation_time = llm_time_ - first_total_;
  // A first-token delay longer than its round would make this negative, so it stops at zero.
  if (s.generation_time.count() < 0) s.generation_time = std::chrono::nanoseconds(0);
  s.prompt_tokens = prompt_tok_;
  s.completion_tokens = completion_tok_;
  s.cached_tokens = cached_tok_;
  s.usage_seen = usage_seen_;
  s.cache_pct = -1;
  // Integer division rounds down: 600 cached of 1000 reported gives 60.
  if (usage_seen_ && prompt_usage_ > 0) s.cache_pct = cached_tok_ * 100 / prompt_usage_;
  s.last_prompt_tokens = last_prompt_tok_;
  s.last_completion_tokens = last_compl_tok_;
  return s;
}

}  // namespace vyx::llm
