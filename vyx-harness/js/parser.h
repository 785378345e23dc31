// The parser of the script language: tokens to a syntax tree (ast.h), recursive descent with
// precedence climbing and a nesting limit. Errors read "js: line N: message". Any thread may parse;
// deeply nested input needs a large stack (the interpreter parses on one).
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "vyx-harness/js/ast.h"

namespace vyx::js {

inline constexpr int kMaxSyntaxNesting = 10000;

// The whole program, or the first lexical or syntax error.
base::Result<std::shared_ptr<Program>> Parse(std::string_view src);

}  // namespace vyx::js
