// Structured output of sub-agents: a validator for a small subset of JSON Schema and the search
// for a JSON object in free text that satisfies such a schema. Used by the workflow tool when a
// script asks a sub-agent for a value of a given shape. Pure functions, safe from any thread.
//
// Supported keywords: type, properties, required, additionalProperties, items, enum, const, oneOf;
// description is accepted and ignored. A schema holding any other key (title, minimum, pattern,
// ...) is refused as a whole, so nothing validates against it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vyx::agent {

// Ok when value satisfies schema; else an error naming the first violation, nested violations
// prefixed by their path ("property \"a\": item 2: expected string, got number"). A schema that is
// null, not an object, or empty accepts every value. Checks run in a fixed order: unknown keys,
// const, enum, type, oneOf, properties, required, additionalProperties, items.
base::Status ValidateSchema(const base::Json& value, const base::Json& schema);

// The test behind "type": null, boolean, number, integer (a whole number within int64), string,
// array, object; any other name is an unsupported type.
base::Status CheckType(const base::Json& value, std::string_view type_name);

// Whether two values are the same JSON value: numbers compare by value (1 equals 1.0), object
// members in any order, arrays in order.
bool JSONEqual(const base::Json& a, const base::Json& b);

// The first JSON object in text that decodes and satisfies schema, trying in order: the whole
// trimmed text when it begins with "{", each fenced block (FencedJSONBlocks), then the first
// balanced object of the trimmed text. Arrays and other non-objects never qualify.
std::optional<base::Json> ExtractJSONForSchema(std::string_view text, const base::Json& schema);

// The pieces of text between runs of three backquotes (the pieces outside fences included),
// trimmed, with a leading lower-case "json" marker dropped, that begin with "{" and end with "}".
std::vector<std::string> FencedJSONBlocks(std::string_view text);

}  // namespace vyx::agent
