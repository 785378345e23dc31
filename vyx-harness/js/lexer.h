// The lexer of the script language: source text to tokens, each with its line (from 1).
// Stateless between calls; any thread may lex.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vyx::js {

enum class TokType : uint8_t { kEOF, kNum, kStr, kTemplate, kIdent, kPunct, kKeyword };

struct Tok {
  TokType type;
  std::string val;  // number source text, string value, raw template text, name, punctuator
  int line;
};

// All tokens of the text with TokEOF last; on the first lexical error, only the error
// ("js: line N: ...").
base::Result<std::vector<Tok>> Lex(std::string_view src);

struct TemplateParts {
  std::vector<std::string> quasis;  // one more than exprs; piece i comes before expression i
  std::vector<std::string> exprs;   // source texts of the interpolations
};
// Splits a raw template text; fails with "js: unterminated ${ in template".
base::Result<TemplateParts> SplitTemplate(std::string_view raw);

}  // namespace vyx::js
