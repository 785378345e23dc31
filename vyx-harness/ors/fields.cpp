/*
 * Reads typed values out of one JSON object on demand. Parsing only splits the object into members
 * and keeps each value as a slice of the text; a getter then parses the one value it is asked for,
 * checks its kind and writes the output last, so a failed read leaves the caller's value
 * untouched. Getters for typed values go through Value, which treats null like an absent key,
 * while the raw getters use Raw, where null is still visible as text.
 */
#include "vyx-harness/ors/fields.h"

#include <cmath>
#include <limits>

namespace vyx::ors {

base::Result<Fields> Fields::Parse(std::string_view text, std::string_view record) {
  VYX_ASSIGN_OR_RETURN(auto members, base::RawJsonMembers(text, record));
  Fields f;
  // Assignment lets a later member replace an earlier one, where emplace would keep the first:
  // {"a":1,"a":2} ends with the slice 2.
  for (const auto& m : members) f.members_[m.key] = m.raw;
  return f;
}

std::optional<std::string_view> Fields::Raw(std::string_view key) const {
  auto it = members_.find(key);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::optional<base::Json>> Fields::Value(std::string_view key) const {
  auto raw = Raw(key);
  if (!raw) return std::nullopt;
  VYX_ASSIGN_OR_RETURN(base::Json v, base::ParseJson(*raw));
  // Folding null into absent here is what lets the getters handle both with one early return.
  if (v.is_null()) return std::nullopt;
  return v;
}

// The value passed as got may be an element inside the field; the message then gives the element's
// kind but the outer field's key.
base::Error Fields::KindError(std::string_view key, const base::Json& got, std::string_view want) const {
  return base::Error(
      fmt::format("cannot unmarshal {} into field \"{}\" of type {}", base::JsonKind(got), key, want));
}

base::Status Fields::Get(std::string_view key, std::string* out) const {
  VYX_ASSIGN_OR_RETURN(auto v, Value(key));
  if (!v) return base::Ok();
  if (!v->is_string()) return base::Err(KindError(key, *v, "string"));
  *out = v->get<std::string>();
  return base::Ok();
}

base::Status Fields::Get(std::string_view key, bool* out) const {
  VYX_ASSIGN_OR_RETURN(auto v, Value(key));
  if (!v) return base::Ok();
  if (!v->is_boolean()) return base::Err(KindError(key, *v, "bool"));
  *out = v->get<bool>();
  return base::Ok();
}

base::Status Fields::Get(std::string_view key, int64_t* out) const {
  VYX_ASSIGN_OR_RETURN(auto v, Value(key));
  if (!v) return base::Ok();
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return base::Ok();
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return base::Ok();
    }
  }
  // A number written with a fraction, even 1.0, is refused here rather than rounded.
  return base::Err(KindError(key, *v, "integer"));
}

base::Status Fields::Get(std::string_view key, int* out) const {
  // Starting from the caller's value makes an absent or null key write that same value back.
  int64_t wide = *out;
  VYX_RETURN_IF_ERROR(Get(key, &wide));
  // The check comes before the narrowing: with a 32-bit int, 3000000000 is an error instead of a
  // wrapped negative number.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return base::Errf("value of field \"{}\" out of range", key);
  }
  *out = static_cast<int>(wide);
  return base::Ok();
}

base::Status Fields::Get(std::string_view key, double* out) const {
  VYX_ASSIGN_OR_RETURN(auto v, Value(key));
  if (!v) return base::Ok();
  // Integers count too, so 1 reads as 1.0.
  if (!v->is_number()) return base::Err(KindError(key, *v, "number"));
  *out = v->get<double>();
  return base::Ok();
}

namespace {

template <typename T>
base::Status GetOptional(const Fields& f, std::string_view key, std::optional<T>* out) {
  if (!f.Raw(key)) return base::Ok();
  T value{};
  VYX_RETURN_IF_ERROR(f.Get(key, &value));
  // The plain Get succeeds on null and leaves value at its default, so the raw text must tell the
  // two apart: 0 sets the optional to 0, while null leaves it as it was.
  if (*f.Raw(key) != "null") *out = std::move(value);
  return base::Ok();
}

}  // namespace

base::Status Fields::Get(std::string_view key, std::optional<std::string>* out) const {
  return GetOptional(*this, key, out);
}
base::Status Fields::Get(std::string_view key, std::optional<bool>* out) const {
  return GetOptional(*this, key, out);
}
base::Status Fields::Get(std::string_view key, std::optional<int64_t>* out) const {
  return GetOptional(*this, key, out);
}
base::Status Fields::Get(std::string_view key, std::optional<double>* out) const {
  return GetOptional(*this, key, out);
}

base::Status Fields::Get(std::string_view key, std::vector<std::string>* out) const {
  VYX_ASSIGN_OR_RETURN(auto v, Value(key));
  if (!v) return base::Ok();
  if (!v->is_array()) return base::Err(KindError(key, *v, "list"));
  // Collected aside, so a wrong element late in the list does not leave a half-filled output; a
  // present list replaces the old content, and [] empties it.
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) return base::Err(KindError(key, e, "string"));
    items.push_back(e.get<std::string>());
  }
  *out = std::move(items);
  return base::Ok();
}

base::Status Fields::Get(std::string_view key, std::optional<std::map<std::string, std::string>>* out) const {
  VYX_ASSIGN_OR_RETURN(auto v, Value(key));
  if (!v) return base::Ok();
  if (!v->is_object()) return base::Err(KindError(key, *v, "map"));
  // An empty object yields an engaged but empty map, which callers can tell from an absent key.
  std::map<std::string, std::string> items;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return base::Err(KindError(key, it.value(), "string"));
    items[it.key()] = it.value().get<std::string>();
  }
  *out = std::move(items);
  return base::Ok();
}

base::Status Fields::GetObject(std::string_view key, base::Json* out) const {
  VYX_ASSIGN_OR_RETURN(auto v, Value(key));
  if (!v) return base::Ok();
  if (!v->is_object()) return base::Err(KindError(key, *v, "object"));
  *out = std::move(*v);
  return base::Ok();
}

base::Status Fields::GetRaw(std::string_view key, std::string* out) const {
  // The copy owns its characters, so unlike the slice from Raw it does not depend on the parsed
  // text.
  if (auto raw = Raw(key)) *out = std::string(*raw);
  return base::Ok();
}

base::Status Fields::GetRawList(std::string_view key, std::vector<std::string>* out) const {
  auto raw = Raw(key);
  if (!raw) return base::Ok();
  VYX_ASSIGN_OR_RETURN(auto elements, base::RawJsonElements(*raw, "field \"" + std::string(key) + "\""));
  // Without this check, null would go on to the assignment below and overwrite the caller's list.
  if (*raw == "null") return base::Ok();
  out->assign(elements.begin(), elements.end());
  return base::Ok();
}

}  // namespace vyx::ors
