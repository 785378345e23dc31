// Input schemas of the tools: {"type": "object", "properties": {...}, "required": [...]}, every
// property {"type", "description"} with any additions.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace tavlo::console {

inline base::Json Prop(const char* type, const std::string& description, base::Json extra = base::Json::object()) {
  extra["type"] = type;
  extra["description"] = description;
  return extra;
}

inline base::Json ObjectSchema(base::Json properties = base::Json::object(), std::vector<std::string> required = {}) {
  return base::Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

}  // namespace tavlo::console
