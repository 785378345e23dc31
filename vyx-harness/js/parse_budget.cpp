#include "vyx-harness/js/parse_budget.h"

#include "base/text.h"
#include "vyx-harness/js/thread.h"
#include "vyx-harness/js/value.h"

namespace vyx::js {

ParseBudget::ParseBudget(ParseLimits limits)
    : limits_(std::move(limits)), cpu_start_(ThreadCpuNs()) {}

base::Status ParseBudget::Claim(MemClaim& claim, int64_t n) {
  if (claim.Add(n)) return base::Ok();
  // Only a claim on an account fails: the parse runs with the account of its run bound.
  return base::Err(RtErr("script too large: parsing it needs more than the memory budget ({} MiB)",
                         CurrentAccount()->Limit() >> 20));
}

base::Status ParseBudget::Text(MemClaim& claim, const std::string& s) {
  // Short texts live inside the string itself.
  static const size_t kInline = std::string().capacity();
  if (s.capacity() <= kInline) return base::Ok();
  return Claim(claim, static_cast<int64_t>(s.capacity()) + 1 + kAllocOverhead);
}

base::Status ParseBudget::Check() {
  if (auto err = limits_.ctx.Err()) return base::Err(RtErr("script cancelled: {}", err->Message()));
  if (ThreadCpuNs() - cpu_start_ > limits_.compute.count()) {
    return base::Err(RtErr("script computing time limit exceeded ({}) while parsing it",
                           base::DurationText(limits_.compute)));
  }
  return base::Ok();
}

}  // namespace vyx::js
