// The bounds of parsing one script, the same as of running it: the memory of its decoded text, its
// tokens and its syntax tree is claimed on the calling thread's memory budget (budget.h) before it
// is allocated, and every so many tokens and nodes the parse looks at its cancellation and at the
// processor time it has taken. A script past them is refused with a clear error instead of being
// parsed on. Not for concurrent use.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vyx-harness/js/budget.h"

namespace vyx::js {

struct ParseLimits {
  base::Context ctx = base::Context::Background();
  std::chrono::nanoseconds compute = std::chrono::nanoseconds::max();
};

class ParseBudget {
 public:
  explicit ParseBudget(ParseLimits limits);

  // Claims n more bytes on `claim`; fails with "js: script too large: ..." when they do not fit.
  base::Status Claim(MemClaim& claim, int64_t n);
  // Appends item to v, claiming v's next buffer first when v is full and giving back the one it
  // leaves, so that the claim follows v's memory (both buffers while it moves).
  template <typename T, typename X>
  base::Status Push(MemClaim& claim, std::vector<T>& v, X&& item) {
    if (size_t held = v.capacity(); v.size() == held) {
      size_t next = std::max<size_t>(2 * held, 1);
      VYX_RETURN_IF_ERROR(Claim(claim, Bytes<T>(next)));
      v.reserve(next);
      // (A claim on no account holds nothing.)
      if (held > 0) claim.SetExactly(std::max<int64_t>(claim.bytes() - Bytes<T>(held), 0));
    }
    v.push_back(std::forward<X>(item));
    return base::Ok();
  }
  // Claims the buffer of s, or of a copy of it, if it needs one (a copy's is no larger).
  base::Status Text(MemClaim& claim, const std::string& s);
  // One token or node made; fails with the cancellation or time error once the parse is past them.
  base::Status Tick() { return ++ticks_ % kCheckEvery == 0 ? Check() : base::Ok(); }

  // What the allocator adds to each block it hands out.
  static constexpr int64_t kAllocOverhead = 16;

 private:
  static constexpr int64_t kCheckEvery = 4096;
  template <typename T>
  static int64_t Bytes(size_t items) {
    return static_cast<int64_t>(items * sizeof(T)) + kAllocOverhead;
  }
  base::Status Check();

  const ParseLimits limits_;
  const int64_t cpu_start_;
  int64_t ticks_ = 0;
};

}  // namespace vyx::js
