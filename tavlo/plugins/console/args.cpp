/*
 * Parses a tool call's raw arguments once into an object and reads typed members from it. The
 * readers share one lookup that folds absent and null together, then check the JSON type before
 * converting, so a wrong type comes back as an error value and no conversion is tried.
 */
#include "tavlo/plugins/console/args.h"

#include "base/text.h"

namespace tavlo::console {

namespace {

base::Error Mismatch(const base::Json& v, std::string_view key, std::string_view type) {
  return base::Error(fmt::format("cannot unmarshal {} into field {} of type {}", base::JsonKind(v), key, type));
}

}  // namespace

base::Result<Args> Args::Parse(std::string_view raw) {
  Args a;
  if (base::TrimSpace(raw).empty()) return a;
  auto doc = base::ParseJson(raw);
  if (!doc) return base::Err(doc.error());
  // doc_ already starts as an empty object, so returning here leaves later lookups valid.
  if (doc->is_null()) return a;
  if (!doc->is_object()) return base::Err(Mismatch(*doc, "arguments", "object"));
  a.doc_ = std::move(*doc);
  return a;
}

const base::Json* Args::Member(std::string_view key) const {
  auto it = doc_.find(key);
  if (it == doc_.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<std::string> Args::Text(std::string_view key) const {
  const base::Json* v = Member(key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return base::Err(Mismatch(*v, key, "string"));
  return v->get<std::string>();
}

base::Result<bool> Args::Flag(std::string_view key) const {
  const base::Json* v = Member(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return base::Err(Mismatch(*v, key, "bool"));
  return v->get<bool>();
}

base::Result<int64_t> Args::Int(std::string_view key) const {
  const base::Json* v = Member(key);
  if (v == nullptr) return int64_t(0);
  // A non-negative integer may be stored unsigned; 9223372036854775808 would pass the integer test
  // and turn negative in the conversion, so it is refused. A number stored as floating, even 5.0,
  // fails as well.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
    return base::Err(Mismatch(*v, key, "int64"));
  }
  return v->get<int64_t>();
}

base::Result<double> Args::Number(std::string_view key) const {
  const base::Json* v = Member(key);
  if (v == nullptr) return 0.0;
  if (!v->is_number()) return base::Err(Mismatch(*v, key, "float64"));
  return v->get<double>();
}

base::Result<std::optional<std::vector<std::string>>> Args::Texts(std::string_view key) const {
  const base::Json* v = Member(key);
  // Absent gives nullopt while [] gives an empty list, so callers can tell the two apart.
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return base::Err(Mismatch(*v, key, "[]string"));
  std::vector<std::string> out;
  for (const base::Json& e : *v) {
    // Null is not forgiven inside a list: ["a", null] fails, and the error names the list's key.
    if (!e.is_string()) return base::Err(Mismatch(e, key, "string"));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

base::Result<std::optional<base::Json>> Args::Object(std::string_view key) const {
  const base::Json* v = Member(key);
  if (v == nullptr) return std::optional<base::Json>();
  if (!v->is_object()) return base::Err(Mismatch(*v, key, "object"));
  return std::optional<base::Json>(*v);
}

}  // namespace tavlo::console
