#include "vyx-harness/js/build.h"

#include <algorithm>

#include "vyx-harness/js/interp.h"

namespace vyx::js {

namespace {

// The capacity to grow to for `need`: doubling, as the standard containers grow, so that
// appending stays linear.
size_t GrownCapacity(size_t capacity, size_t need) { return std::max({need, 2 * capacity, size_t{16}}); }

// Values made while a builder fills (pieces of a split, say) are counted as they are made, even
// past the budget: a builder stops as soon as it is spent.
base::Status NotSpent() {
  MemAccount* account = CurrentAccount();
  if (account != nullptr && account->Spent()) return base::Err(account->SpentError());
  return base::Ok();
}

}  // namespace

base::Status TextBuilder::Reserve(size_t n) {
  if (n <= s_.capacity()) return base::Ok();
  VYX_RETURN_IF_ERROR(claim_.Add(static_cast<int64_t>(n - s_.capacity())));
  s_.reserve(n);
  claim_.SetExactly(static_cast<int64_t>(s_.capacity()));
  return base::Ok();
}

base::Status TextBuilder::Append(std::string_view s) {
  VYX_RETURN_IF_ERROR(NotSpent());
  if (s_.size() + s.size() > s_.capacity()) {
    VYX_RETURN_IF_ERROR(Reserve(GrownCapacity(s_.capacity(), s_.size() + s.size())));
  }
  Interp::Spend(static_cast<int64_t>(s.size()));
  s_.append(s);
  return base::Ok();
}

base::Status ItemsBuilder::Reserve(size_t n) {
  if (n <= items_.capacity()) return base::Ok();
  VYX_RETURN_IF_ERROR(ArrayCapCheck(n));
  VYX_RETURN_IF_ERROR(claim_.Add(static_cast<int64_t>((n - items_.capacity()) * sizeof(Value))));
  items_.reserve(n);
  claim_.SetExactly(static_cast<int64_t>(items_.capacity() * sizeof(Value)));
  return base::Ok();
}

base::Status ItemsBuilder::Push(Value v) {
  VYX_RETURN_IF_ERROR(NotSpent());
  if (items_.size() == items_.capacity()) {
    VYX_RETURN_IF_ERROR(ArrayCapCheck(items_.size() + 1));
    VYX_RETURN_IF_ERROR(Reserve(std::min(GrownCapacity(items_.capacity(), items_.size() + 1), kArrayCap)));
  }
  Interp::Spend(static_cast<int64_t>(sizeof(Value)));
  items_.push_back(std::move(v));
  return base::Ok();
}

}  // namespace vyx::js
