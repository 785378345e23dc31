// Typed reads of record fields from parsed JSON, with the decoding rules of the settings file:
// an absent key or null leaves the field as it is, a value of the wrong type is an error that names
// the key (never the value, which may be a secret). Internal to config.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vyx::config::internal {

// "where: expected WANT, got TYPE".
base::Error TypeError(const std::string& where, const char* want, const base::Json& got);

// Each reads obj[key] into *out when present and not null. `where` prefixes errors.
base::Status ReadString(const base::Json& obj, const char* key, const std::string& where,
                        std::string* out);
base::Status ReadInt(const base::Json& obj, const char* key, const std::string& where,
                     int64_t* out);
base::Status ReadBool(const base::Json& obj, const char* key, const std::string& where, bool* out);
base::Status ReadStrings(const base::Json& obj, const char* key, const std::string& where,
                         std::vector<std::string>* out);

// "where.key" (or "key" when where is empty).
std::string Field(const std::string& where, const char* key);

}  // namespace vyx::config::internal
