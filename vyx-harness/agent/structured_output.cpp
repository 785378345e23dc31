/*
 * Checks a decoded JSON value against a schema by recursive descent, and picks the first
 * acceptable object out of free text. ValidateSchema works through the keywords in a fixed order
 * and calls itself for oneOf branches, properties and items, with CheckType behind type and
 * JSONEqual behind const and enum. Errors from a property or an item are wrapped with its name or
 * index on the way up, which builds the path from the inside out. ExtractJSONForSchema gathers
 * candidate strings, some through FencedJSONBlocks, and returns the first that parses and
 * validates. No state is kept between calls.
 */
#include "vyx-harness/agent/structured_output.h"

#include <cmath>

#include "base/text.h"
#include "vyx-harness/llm/recovery.h"

namespace vyx::agent {

using base::Err;
using base::Json;
using base::Status;

namespace {

// A key listed here without a check in ValidateSchema would be accepted but not enforced, which is
// the intended treatment of description alone.
bool IsKnownKeyword(const std::string& key) {
  static const char* const kKeys[] = {"type", "properties", "required", "additionalProperties",
                                      "items", "enum", "const", "oneOf", "description"};
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

// Tells an absent key (nullptr) from one whose value is JSON null, which matters for
// {"const":null}. The pointer leads into object and lasts only as long as that stays unchanged.
const Json* Member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Status CheckType(const Json& value, std::string_view type_name) {
  bool ok;
  if (type_name == "null") ok = value.is_null();
  else if (type_name == "boolean") ok = value.is_boolean();
  else if (type_name == "number") ok = value.is_number();
  else if (type_name == "integer") {
    ok = false;
    if (value.is_number()) {
      // Whole numbers that survive a round trip through int64; 2^63 itself does not.
      double d = value.get<double>();
      // -2^63 is exactly a double and fits in int64, hence >= at the bottom but < at the top. 3.0
      // equals its truncation and passes; 3.5 does not.
      ok = std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
           d < 9223372036854775808.0;
    }
  } else if (type_name == "string") ok = value.is_string();
  else if (type_name == "array") ok = value.is_array();
  else if (type_name == "object") ok = value.is_object();
  else return base::Errf("unsupported schema type {}", base::Quote(type_name));
  if (ok) return base::Ok();
  return base::Errf("expected {}, got {}", type_name, value.type_name());
}

bool JSONEqual(const Json& a, const Json& b) {
  // Decoded JSON numbers are 64-bit floats: 1, 1.0 and 1e0 are one value.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  // Must come after the number test, because an integer and a float have different type() values
  // even when they are equal.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each member of a in b is enough; b cannot hold an
    // extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !JSONEqual(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!JSONEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Returns at the first violation. Nested schemas go through the same steps, key check included,
// when the recursion reaches them.
Status ValidateSchema(const Json& value, const Json& schema) {
  if (!schema.is_object() || schema.empty()) return base::Ok();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (!IsKnownKeyword(it.key())) {
      return base::Errf(
          "schema key {} is not allowed "
          "(only type/properties/required/additionalProperties/items/enum/const/oneOf)",
          base::Quote(it.key()));
    }
  }

  if (const Json* c = Member(schema, "const"); c != nullptr && !JSONEqual(value, *c)) {
    return base::Errf("value does not equal const");
  }
  if (const Json* e = Member(schema, "enum"); e != nullptr && e->is_array()) {
    bool found = false;
    for (const Json& option : *e) found = found || JSONEqual(value, option);
    if (!found) return base::Errf("value not in enum");
  }
  // Only a type given as a string is enforced.
  if (const Json* t = Member(schema, "type"); t != nullptr && t->is_string()) {
    VYX_RETURN_IF_ERROR(CheckType(value, t->get<std::string>()));
  }
  if (const Json* one = Member(schema, "oneOf"); one != nullptr && one->is_array()) {
    int matches = 0;
    for (const Json& branch : *one) {
      // The is_object test is needed because ValidateSchema accepts everything for a schema that
      // is not an object; without it a branch of true would count as a match. An empty object
      // branch does match every value.
      if (branch.is_object() && ValidateSchema(value, branch)) ++matches;
    }
    if (matches != 1) {
      return base::Errf("value matches {} oneOf branches (need exactly 1)", matches);
    }
  }
  // Kept outside the block because additionalProperties below needs the same list of declared
  // names.
  const Json* props = Member(schema, "properties");
  if (props != nullptr && props->is_object()) {
    if (!value.is_object()) return base::Errf("properties requires an object value");
    for (auto it = props->begin(); it != props->end(); ++it) {
      auto member = value.find(it.key());
      // An absent property is no error here; that is left to required.
      if (!it->is_object() || member == value.end()) continue;
      if (auto st = ValidateSchema(*member, *it); !st) {
        return Err(base::Wrap(st.error(), "property {}", base::Quote(it.key())));
      }
    }
  }
  if (const Json* req = Member(schema, "required"); req != nullptr && req->is_array()) {
    if (!value.is_object()) return base::Errf("required requires an object value");
    for (const Json& name : *req) {
      std::string key = name.is_string() ? name.get<std::string>() : "";
      if (!value.contains(key)) {
        return base::Errf("missing required property {}", base::Quote(key));
      }
    }
  }
  // Only a literal false restricts anything. Without a usable properties object, each member of
  // the value is then an extra one.
  if (const Json* extra = Member(schema, "additionalProperties");
      extra != nullptr && extra->is_boolean() && !extra->get<bool>()) {
    if (!value.is_object()) return base::Errf("additionalProperties requires an object value");
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (props == nullptr || !props->is_object() || !props->contains(it.key())) {
        return base::Errf("additional property {} is not allowed", base::Quote(it.key()));
      }
    }
  }
  if (const Json* items = Member(schema, "items"); items != nullptr && items->is_object()) {
    if (!value.is_array()) return base::Errf("items requires an array value");
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto st = ValidateSchema(value[i], *items); !st) {
        return Err(base::Wrap(st.error(), "item {}", i));
      }
    }
  }
  return base::Ok();
}

// Does not track which pieces lie inside a fence: splitting "see ```json {}``` end" gives "see",
// "json {}" and "end", and the shape test keeps only the middle one, as "{}".
std::vector<std::string> FencedJSONBlocks(std::string_view text) {
  std::vector<std::string> blocks;
  for (const std::string& piece : base::Split(text, "```")) {
    std::string block = base::TrimSpace(piece);
    if (base::HasPrefix(block, "json")) block = base::TrimSpace(std::string_view(block).substr(4));
    if (!block.empty() && block.front() == '{' && block.back() == '}') {
      blocks.push_back(std::move(block));
    }
  }
  return blocks;
}

// Candidates are collected in order of preference and tried in that order. Text without a fence is
// a single piece, so the same object may be tried twice, with the same result.
std::optional<Json> ExtractJSONForSchema(std::string_view text, const Json& schema) {
  std::string trimmed = base::TrimSpace(text);
  std::vector<std::string> candidates;
  if (base::HasPrefix(trimmed, "{")) candidates.push_back(trimmed);
  for (std::string& block : FencedJSONBlocks(text)) candidates.push_back(std::move(block));
  // Adds at most one candidate, so a second balanced object later in the prose is not tried.
  if (std::string balanced = llm::BalancedJSONObject(trimmed); !balanced.empty()) {
    candidates.push_back(std::move(balanced));
  }
  for (const std::string& candidate : candidates) {
    auto value = base::ParseJson(candidate);
    if (value && value->is_object() && ValidateSchema(*value, schema)) return std::move(*value);
  }
  return std::nullopt;
}

}  // namespace vyx::agent
