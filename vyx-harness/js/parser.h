// The parser of the script language: tokens to a syntax tree (ast.h), recursive descent with
// precedence climbing and a nesting limit, in time and memory in proportion to the script. Errors
// read "js: line N: message", or "js: script ..." past the limits (parse_budget.h). Any thread may
// parse; deeply nested input needs a large stack (the interpreter parses on one).
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "vyx-harness/js/ast.h"
#include "vyx-harness/js/parse_budget.h"

namespace vyx::js {

inline constexpr int kMaxSyntaxNesting = 10000;

// The whole program, or the first lexical or syntax error or the limit it passed. The program holds
// the claim of its memory.
base::Result<std::shared_ptr<Program>> Parse(std::string_view src, ParseLimits limits = {});

}  // namespace vyx::js
