// Texts and item lists that built-ins build for new values. Their memory is claimed on the calling
// thread's memory budget (budget.h) before it is allocated, as they grow, and the bytes they copy
// count as work (Interp::Spend), so that a temporary counts as much as a finished value.
// Not for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vyx-harness/js/value.h"

namespace vyx::js {

class TextBuilder {
 public:
  // Appends s; fails with the budget error, appending nothing, when the growth does not fit.
  base::Status Append(std::string_view s);
  // Claims room for n bytes in all.
  base::Status Reserve(size_t n);
  size_t size() const { return s_.size(); }
  const std::string& text() const { return s_; }
  // The string value, holding the claim.
  Value Take() && { return Value::String(std::move(s_), std::move(claim_)); }
  // The text alone; its claim ends.
  std::string TakeText() && { return std::move(s_); }

 private:
  std::string s_;
  MemClaim claim_;
};

class ItemsBuilder {
 public:
  base::Status Push(Value v);
  // Claims room for n items in all.
  base::Status Reserve(size_t n);
  size_t size() const { return items_.size(); }
  // The array value, holding the claim.
  Value Take() && { return Value::MakeArray(std::move(items_), std::move(claim_)); }

 private:
  Array items_;
  MemClaim claim_;
};

}  // namespace vyx::js
