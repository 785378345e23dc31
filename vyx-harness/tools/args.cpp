/*
 * Reads single fields out of a JSON object into typed C++ variables, with one overload per target
 * type. Each overload looks its key up through the same helper and leaves the target untouched
 * when the key is absent, so a caller sets its default beforehand. A value of the wrong kind gives
 * an error that names the field, also without touching the target.
 */
#include "vyx-harness/tools/args.h"

#include <cmath>
#include <limits>

namespace vyx::tools {

std::string_view JsonKindName(const base::Json& value) { return base::JsonKind(value); }

// The result points into obj, so it lives no longer than that value. A non-object gives nullptr
// too, which the readers treat like an absent key.
const base::Json* FindField(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

namespace {

tl::unexpected<base::Error> TypeError(const base::Json& v, std::string_view key, std::string_view want) {
  return base::Errf("cannot decode {} into field \"{}\" of type {}", JsonKindName(v), key, want);
}

}  // namespace

base::Status ReadField(const base::Json& obj, std::string_view key, std::string* out) {
  const base::Json* v = FindField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return TypeError(*v, key, "string");
  *out = v->get<std::string>();
  return base::Ok();
}

base::Status ReadField(const base::Json& obj, std::string_view key, bool* out) {
  const base::Json* v = FindField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  *out = v->get<bool>();
  return base::Ok();
}

base::Status ReadField(const base::Json& obj, std::string_view key, int64_t* out) {
  const base::Json* v = FindField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return base::Ok();
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    *out = u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                              : int64_t(u);
    return base::Ok();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A whole number written as a float is accepted: 3.0 reads as 3, while 2.5 is an error.
    if (!std::isfinite(d) || d != std::trunc(d)) {
      return base::Errf("cannot decode number {} into field \"{}\" of type integer", v->dump(), key);
    }
    // Casting a double outside the int64_t range is undefined, so the limit sits a little below
    // 2^63 (about 9.22e18) and larger values saturate: 1e300 gives the maximum.
    if (d >= 9.2e18) {
      *out = std::numeric_limits<int64_t>::max();
    } else if (d <= -9.2e18) {
      *out = std::numeric_limits<int64_t>::min();
    } else {
      *out = int64_t(d);
    }
    return base::Ok();
  }
  return TypeError(*v, key, "integer");
}

base::Status ReadField(const base::Json& obj, std::string_view key, int* out) {
  // Starts from the caller's value, so an absent or null field writes the same number back.
  int64_t wide = *out;
  VYX_RETURN_IF_ERROR(ReadField(obj, key, &wide));
  // Out-of-range numbers are clamped, not refused: 3000000000 becomes 2147483647.
  if (wide > std::numeric_limits<int>::max()) wide = std::numeric_limits<int>::max();
  if (wide < std::numeric_limits<int>::min()) wide = std::numeric_limits<int>::min();
  *out = int(wide);
  return base::Ok();
}

base::Status ReadField(const base::Json& obj, std::string_view key, double* out) {
  const base::Json* v = FindField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_number()) return TypeError(*v, key, "number");
  *out = v->get<double>();
  return base::Ok();
}

base::Status ReadField(const base::Json& obj, std::string_view key, std::vector<std::string>* out) {
  const base::Json* v = FindField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array()) return TypeError(*v, key, "list of strings");
  // Collected apart from *out, so a bad element halfway leaves the caller's list whole. A null
  // element becomes an empty string: ["a", null] gives "a" and "".
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(e, key, "list of strings");
    items.push_back(e.get<std::string>());
  }
  *out = std::move(items);
  return base::Ok();
}

base::Status ReadField(const base::Json& obj, std::string_view key, base::Json* out) {
  const base::Json* v = FindField(obj, key);
  // Unlike in the other overloads, an explicit null is copied to the target.
  if (v == nullptr) return base::Ok();
  *out = *v;
  return base::Ok();
}

}  // namespace vyx::tools
