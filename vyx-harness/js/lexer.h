// The lexer of the script language: source text to tokens, each with its line (from 1).
// Stateless between calls; any thread may lex.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vyx-harness/js/parse_budget.h"

namespace vyx::js {

enum class TokType : uint8_t {
  kEOF,
  kNum,
  kStr,
  kTemplate,
  kIdent,
  kPunct,
  kKeyword,
  kTemplateRest,
};

// A template literal comes as pieces: kTemplate from its "`" to its end or its first "${" (then
// `open`), the tokens of that interpolation and the "}" that ends it, then kTemplateRest up to the
// end or the next "${", and so on. So a template nested in another is read once, like any other
// expression.
struct Tok {
  TokType type;
  std::string val;  // number source text, string value, template piece (escapes applied), name,
                    // punctuator
  int line;
  bool open = false;  // a template piece followed by an interpolation
};

struct Tokens {
  std::vector<Tok> list;  // TokEOF last
  MemClaim claim;         // of the list's memory
};

// All tokens of the text; on the first lexical error or limit passed, only the error
// ("js: line N: ..." or "js: script ...").
base::Result<Tokens> Lex(std::string_view src, ParseBudget& budget);

}  // namespace vyx::js
