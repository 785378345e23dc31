/*
 * Turns script text into a flat token list in one forward pass. Lex runs a new Lexer, which first
 * decodes the UTF-8 into an array of code points and then calls Next until it yields the end token
 * or an error. Next skips blanks and comments and picks the token kind by the first character.
 * Template literals tie the calls together: a piece that stops at "${" pushes a brace count,
 * CountBrace watches the punctuators for the matching "}", and a flag then sends the following
 * Next call back into template text.
 */
#include "vyx-harness/js/lexer.h"

#include <array>
#include <unordered_set>

#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/js/value.h"

namespace vyx::js {

namespace {

// Built on first use, which is thread-safe for a local static; the views point at literals, which
// live as long as the program. Position plays no part: the name after the dot in x.of comes out as
// kKeyword too.
const std::unordered_set<std::string_view>& Keywords() {
  static const std::unordered_set<std::string_view> k = {
      "const", "let",   "var",   "function", "return", "if",    "else",    "for",    "while",
      "break", "continue", "true", "false",  "null",   "undefined", "async", "await", "new",
      "throw", "try",   "catch", "finally",  "typeof", "of",    "in"};
  return k;
}

// Tried in this order; the first that matches wins.
constexpr std::array<std::string_view, 42> kPuncts = {
    "===", "!==", "**", "=>", "==", "!=", "<=", ">=", "&&", "||", "??", "?.", "+=", "-=",
    "*=",  "/=",  "++", "--", "(",  ")",  "[",  "]",  "{",  "}",  ",",  ";",  ":",  "?",
    ".",   "+",   "-",  "*",  "/",  "%",  "!",  "<",  ">",  "=",  "&",  "|",  "^",  "~"};

bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char32_t c) {
  return c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 128;
}
bool IsIdentPart(char32_t c) { return IsIdentStart(c) || IsDigit(c); }

class Lexer {
 public:
  explicit Lexer(ParseBudget& budget) : budget_(budget) {}

  base::Result<Tokens> Run(std::string_view text) {
    VYX_RETURN_IF_ERROR(Decode(text));
    Tokens toks;
    for (;;) {
      VYX_RETURN_IF_ERROR(budget_.Tick());
      VYX_ASSIGN_OR_RETURN(Tok t, Next());
      VYX_RETURN_IF_ERROR(budget_.Text(toks.claim, t.val));
      bool eof = t.type == TokType::kEOF;
      VYX_RETURN_IF_ERROR(budget_.Push(toks.claim, toks.list, std::move(t)));
      if (eof) return toks;
    }
  }

 private:
  template <typename... Args>
  tl::unexpected<base::Error> Errf(fmt::format_string<Args...> f, Args&&... args) {
    return base::Err(base::Error(
        fmt::format("js: line {}: {}", line_, fmt::format(f, std::forward<Args>(args)...))));
  }
  base::Status Decode(std::string_view text) {
    // Each code point takes at least one byte of text, so text.size() elements are enough and the
    // vector does not grow again: 10 bytes of text claim 40 plus the overhead, before the memory
    // is taken.
    int64_t bytes = static_cast<int64_t>(text.size() * sizeof(char32_t));
    VYX_RETURN_IF_ERROR(budget_.Claim(claim_, bytes + ParseBudget::kAllocOverhead));
    src_.reserve(text.size());
    while (!text.empty()) {
      base::utf8::Decoded d = base::utf8::DecodeRune(text);
      src_.push_back(d.rune);
      text.remove_prefix(d.size);
    }
    return base::Ok();
  }

  char32_t Peek() const { return pos_ + 1 < src_.size() ? src_[pos_ + 1] : 0; }
  bool Match(std::string_view p) const {
    if (pos_ + p.size() > src_.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (src_[pos_ + i] != static_cast<char32_t>(p[i])) return false;
    }
    return true;
  }
  std::string Text(size_t from, size_t to) const {
    std::string out;
    for (size_t i = from; i < to; ++i) base::utf8::AppendRune(out, src_[i]);
    return out;
  }

  base::Result<Tok> Next() {
    // Tested ahead of the blank skipping, since blanks and "//" right after the "}" of an
    // interpolation are template text: in "`${a} b`" the last piece is " b".
    if (template_goes_on_) {
      template_goes_on_ = false;
      return LexTemplatePiece(TokType::kTemplateRest);
    }
    for (;;) {
      if (pos_ >= src_.size()) break;
      char32_t c = src_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '/' && Peek() == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (c == '/' && Peek() == '*') {
        pos_ += 2;
        while (pos_ < src_.size() && !(src_[pos_] == '*' && Peek() == '/')) {
          if (src_[pos_] == '\n') ++line_;
          ++pos_;
        }
        pos_ = std::min(pos_ + 2, src_.size());
      } else {
        break;
      }
    }
    if (pos_ >= src_.size()) {
      if (!interpolations_.empty()) return Errf("unterminated template literal");
      return Tok{TokType::kEOF, "", line_};
    }
    int line = line_;
    char32_t c = src_[pos_];
    if (IsDigit(c) || (c == '.' && IsDigit(Peek()))) {
      size_t start = pos_;
      while (pos_ < src_.size()) {
        char32_t d = src_[pos_];
        // A sign belongs to the number only straight after an exponent letter: 1e-5 is one run,
        // while 1-5 stops at the "-" and gives three tokens. The run is gathered loosely, dots
        // included, and ParseNumber decides on the whole of it.
        if (IsDigit(d) || d == '.' || d == 'e' || d == 'E' ||
            ((d == '+' || d == '-') && pos_ > start &&
             (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E'))) {
          ++pos_;
        } else {
          break;
        }
      }
      std::string run = Text(start, pos_);
      if (!ParseNumber(run)) return Errf("bad number {}", base::Quote(run));
      return Tok{TokType::kNum, std::move(run), line};
    }
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (pos_ < src_.size() && IsIdentPart(src_[pos_])) ++pos_;
      std::string name = Text(start, pos_);
      TokType t = Keywords().count(name) ? TokType::kKeyword : TokType::kIdent;
      return Tok{t, std::move(name), line};
    }
    if (c == '"' || c == '\'') return LexString(c);
    if (c == '`') {
      ++pos_;
      return LexTemplatePiece(TokType::kTemplate);
    }
    // The first match is the longest only because longer entries precede their own prefixes:
    // "a===b" meets "===" before "==" and "=". A new punctuator must go ahead of any shorter one
    // it starts with.
    for (std::string_view p : kPuncts) {
      if (Match(p)) {
        pos_ += p.size();
        if (!interpolations_.empty()) CountBrace(p);
        return Tok{TokType::kPunct, std::string(p), line};
      }
    }
    return Errf("unexpected character {}", base::Quote(Text(pos_, pos_ + 1)));
  }

  base::Result<Tok> LexString(char32_t quote) {
    int line = line_;
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= src_.size()) return Errf("unterminated string");
      char32_t c = src_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      // A bare line break ends the string with an error; only one behind a backslash passes, and
      // it adds nothing to the value.
      if (c == '\n') return Errf("unterminated string");
      if (c == '\\') {
        if (pos_ + 1 >= src_.size()) return Errf("unterminated escape");
        char32_t e = src_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case '\n':
            ++line_;
            break;
          default:
            base::utf8::AppendRune(out, e);
        }
        continue;
      }
      base::utf8::AppendRune(out, c);
      ++pos_;
    }
    return Tok{TokType::kStr, std::move(out), line};
  }

  // A piece of a template literal, from after its "`" or the "}" of an interpolation to its end
  // or the "${" of its next interpolation.
  base::Result<Tok> LexTemplatePiece(TokType type) {
    int line = line_;
    std::string out;
    for (;;) {
      if (pos_ >= src_.size()) return Errf("unterminated template literal");
      char32_t c = src_[pos_];
      if (c == '`') {
        ++pos_;
        return Tok{type, std::move(out), line};
      }
      if (c == '$' && Peek() == '{') {
        pos_ += 2;
        VYX_RETURN_IF_ERROR(budget_.Push(claim_, interpolations_, 0));
        return Tok{type, std::move(out), line, true};
      }
      // An escaped character is copied here, out of reach of the tests above, so "\`" does not end
      // the piece and "\${" opens no interpolation. A backslash at the very end of the text fails
      // this test, and the next pass reports the unterminated literal.
      if (c == '\\' && pos_ + 1 < src_.size()) {
        c = src_[++pos_];
        if (c == '\n') ++line_;
        base::utf8::AppendRune(out, c == 'n' ? U'\n' : c == 't' ? U'\t' : c);
        ++pos_;
        continue;
      }
      if (c == '\n') ++line_;
      base::utf8::AppendRune(out, c);
      ++pos_;
    }
  }

  // Inside an interpolation, the "}" that matches no "{" of it ends it.
  void CountBrace(std::string_view p) {
    // For "${ {a: 1} }" the count goes 0, 1, 0, and the second "}" finds 0 and ends the
    // interpolation. The && keeps the decrement to "}" alone. Popping brings back the count of the
    // enclosing interpolation, if there is one.
    int& open = interpolations_.back();
    if (p == "{") {
      ++open;
    } else if (p == "}" && open-- == 0) {
      interpolations_.pop_back();
      template_goes_on_ = true;
    }
  }

  ParseBudget& budget_;
  MemClaim claim_;  // of the decoded text and the interpolation counts
  std::vector<char32_t> src_;
  size_t pos_ = 0;
  int line_ = 1;
  // The braces open in each interpolation that the current point is in, innermost last.
  std::vector<int> interpolations_;
  bool template_goes_on_ = false;  // the last token ended an interpolation
};

}  // namespace

base::Result<Tokens> Lex(std::string_view src, ParseBudget& budget) {
  return Lexer(budget).Run(src);
}

}  // namespace vyx::js
