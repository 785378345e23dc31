// Typed reading of JSON argument objects, for the FromJson functions of tool argument records.
// A missing key or a null value leaves the target unchanged; a value of the wrong type is an error
// naming the key. Keys the record does not read are ignored by construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vyx::tools {

// The JSON kind of a value as a word: "string", "number", "bool", "array", "object", "null".
std::string_view JsonKindName(const base::Json& value);

// Readers of one member of obj (an object; anything else reads as "no members").
base::Status ReadField(const base::Json& obj, std::string_view key, std::string* out);
base::Status ReadField(const base::Json& obj, std::string_view key, bool* out);
// Integers: a number with a fractional part is refused; out-of-range values are clamped.
base::Status ReadField(const base::Json& obj, std::string_view key, int64_t* out);
base::Status ReadField(const base::Json& obj, std::string_view key, int* out);
base::Status ReadField(const base::Json& obj, std::string_view key, double* out);
base::Status ReadField(const base::Json& obj, std::string_view key, std::vector<std::string>* out);
// Any JSON value, kept as it is (null included when present).
base::Status ReadField(const base::Json& obj, std::string_view key, base::Json* out);

// The member value, or nullptr when absent.
const base::Json* FindField(const base::Json& obj, std::string_view key);

// Reads a list of records: each element goes through FromJson(element, T*).
template <typename T>
base::Status ReadRecords(const base::Json& obj, std::string_view key, std::vector<T>* out) {
  const base::Json* v = FindField(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array()) {
    return base::Errf("cannot decode {} into field \"{}\" of type list", JsonKindName(*v), key);
  }
  std::vector<T> items;
  items.reserve(v->size());
  for (const auto& element : *v) {
    T item{};
    VYX_RETURN_IF_ERROR(FromJson(element, &item));
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return base::Ok();
}

}  // namespace vyx::tools
