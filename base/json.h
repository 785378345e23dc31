// JSON reading and the project's JSON writer.
// Parsing uses nlohmann::json. Writing follows the project's output rules, which differ from
// nlohmann's dump(): "<", ">" and "&" escaped as \u003c \u003e \u0026 (unless turned off), invalid
// UTF-8 written as U+FFFD, numbers in the shortest form that reads back (integers without ".0"),
// objects in their stored order, and the indentation the caller asks for. Control characters are
// \b \f \n \r \t or \u00XX, U+2028/U+2029 are escaped; floats use plain decimals unless the
// exponent is below -6 or at least 21 ("1e-7", "1e+21"); NaN and infinities are written as null.
// Records are built as OrderedJson in the order their format lists the keys; free maps are built
// from Json (whose keys are kept sorted by bytes) or inserted in sorted order.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::json;                // objects sorted by key bytes
using OrderedJson = nlohmann::ordered_json;  // objects in insertion order

struct JsonStyle {
  int indent = -1;              // -1 compact; otherwise spaces per level
  bool escape_html = true;      // \u003c \u003e \u0026
  bool trailing_newline = false;
};

std::string WriteJson(const OrderedJson& value, const JsonStyle& style = {});
std::string WriteJson(const Json& value, const JsonStyle& style = {});
// A JSON string literal with the writer's escapes.
std::string JsonQuote(std::string_view text, bool escape_html = true);

// Parses a whole JSON document; trailing non-space text is an error ("invalid JSON: ..." with the
// line and column, never quoting the document, which may hold secrets).
// Invalid UTF-8 inside strings reads as U+FFFD.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

}  // namespace base
