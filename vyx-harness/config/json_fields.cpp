/*
 * Reads typed fields out of a JSON object for the settings records. Each reader looks its key up
 * through Present, returns Ok without touching the output when there is nothing to read, and
 * otherwise checks the JSON type before converting. Failures name the field by its path, built by
 * Field, so nested records report where they sit.
 */
#include "vyx-harness/config/json_fields.h"

#include <limits>

#include <fmt/format.h>

namespace vyx::config::internal {

// Reports the JSON type name of got rather than its content, which keeps a mistyped token out of
// the message.
base::Error TypeError(const std::string& where, const char* want, const base::Json& got) {
  return base::Error(fmt::format("{}: expected {}, got {}", where, want, got.type_name()));
}

std::string Field(const std::string& where, const char* key) {
  return where.empty() ? std::string(key) : where + "." + key;
}

namespace {

// The value of obj[key], or nullptr when absent or null.
const base::Json* Present(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into obj, so the result holds only while obj is alive and unchanged.
  return &*it;
}

}  // namespace

base::Status ReadString(const base::Json& obj, const char* key, const std::string& where,
                        std::string* out) {
  const base::Json* v = Present(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return base::Err(TypeError(Field(where, key), "a string", *v));
  *out = v->get<std::string>();
  return base::Ok();
}

base::Status ReadInt(const base::Json& obj, const char* key, const std::string& where,
                     int64_t* out) {
  const base::Json* v = Present(obj, key);
  if (v == nullptr) return base::Ok();
  // A number written as 3.0 is no integer here and gets the type error below, while
  // 9223372036854775808 gets the range error instead of wrapping to a negative value.
  if (v->is_number_integer()) {
    // Unsigned values above the signed range do not fit.
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Err(base::Error(Field(where, key) + ": integer out of range"));
    }
    *out = v->get<int64_t>();
    return base::Ok();
  }
  return base::Err(TypeError(Field(where, key), "an integer", *v));
}

base::Status ReadBool(const base::Json& obj, const char* key, const std::string& where, bool* out) {
  const base::Json* v = Present(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_boolean()) return base::Err(TypeError(Field(where, key), "a boolean", *v));
  *out = v->get<bool>();
  return base::Ok();
}

base::Status ReadStrings(const base::Json& obj, const char* key, const std::string& where,
                         std::vector<std::string>* out) {
  const base::Json* v = Present(obj, key);
  if (v == nullptr) return base::Ok();
  std::string field = Field(where, key);
  if (!v->is_array()) return base::Err(TypeError(field, "a list of strings", *v));
  // Collected apart from *out, so a bad item halfway leaves the caller's list as it was.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const base::Json& item = (*v)[i];
    // A null item becomes an empty string and keeps its position, unlike a null list, which is
    // skipped whole.
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return base::Err(TypeError(fmt::format("{}[{}]", field, i), "a string", item));
    }
  }
  *out = std::move(items);
  return base::Ok();
}

}  // namespace vyx::config::internal
