#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// An ASCII byte that is written as itself.
bool Plain(unsigned char b, bool escape_html) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'));
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes go in whole: most text is plain.
    size_t run = i;
    while (run < s.size() && Plain(static_cast<unsigned char>(s[run]), escape_html)) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kReplacement && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON but line terminators in JavaScript.
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no spelling for them
    return;
  }
  char buf[64];
  double abs = std::fabs(f);
  bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  if (exp_form && text.size() >= 4 && text[text.size() - 4] == 'e' &&
      text[text.size() - 3] == '-' && text[text.size() - 2] == '0') {
    // "1e-07" reads "1e-7".
    out.append(text.substr(0, text.size() - 2));
    out.push_back(text.back());
    return;
  }
  out.append(text);
}

// RawJson nodes are binary values of this subtype (the parser never makes binary values).
constexpr std::uint64_t kRawSubtype = 0x5241;  // "RA"

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

// s[i] is '"'; the index after the closing quote.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index after the value that begins at s[i] (s is valid JSON).
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsJsonSpace(s[i])) ++i;
  return i;
}

// A string literal of valid JSON (quotes included) with the writer's escapes applied to what it
// holds unescaped; escapes already in it stay as written.
void AppendRawString(std::string& out, std::string_view lit, bool escape_html) {
  size_t i = 0;
  while (i < lit.size()) {
    // Runs of ASCII that need nothing go in whole: most text is such (a request's tool definitions
    // are tens of kilobytes of it).
    size_t run = i;
    while (run < lit.size()) {
      auto c = static_cast<unsigned char>(lit[run]);
      if (c >= 0x80 || c == '\\' || (escape_html && (c == '<' || c == '>' || c == '&'))) break;
      ++run;
    }
    out.append(lit.substr(i, run - i));
    i = run;
    if (i == lit.size()) break;
    auto b = static_cast<unsigned char>(lit[i]);
    if (b == '\\' && i + 1 < lit.size()) {
      out.append(lit.substr(i, 2));
      i += 2;
      continue;
    }
    if (b < 0x80) {
      if (escape_html && (b == '<' || b == '>' || b == '&')) {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(lit.substr(i));
    if (d.rune == utf8::kReplacement && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(lit.substr(i, d.size));
    }
    i += d.size;
  }
}

// Writes with an explicit stack of open containers: a value may nest deeper than the thread's
// stack could recurse.
template <typename J>
class Writer {
 public:
  Writer(std::string& out, const JsonStyle& style) : out_(out), style_(style) {}

  void Write(const J& root) {
    struct Open {
      const J* container;
      typename J::const_iterator next;
    };
    std::vector<Open> open;
    const J* v = &root;
    while (true) {
      if (v->is_structured() && !v->empty()) {
        out_.push_back(v->is_array() ? '[' : '{');
        open.push_back({v, v->cbegin()});
      } else {
        Scalar(*v, open.size());
      }
      v = nullptr;
      while (v == nullptr && !open.empty()) {
        Open& top = open.back();
        if (top.next == top.container->cend()) {
          bool array = top.container->is_array();
          open.pop_back();
          Newline(open.size());
          out_.push_back(array ? ']' : '}');
          continue;
        }
        if (top.next != top.container->cbegin()) out_.push_back(',');
        Newline(open.size());
        if (top.container->is_object()) {
          AppendQuoted(out_, top.next.key(), style_.escape_html);
          out_.push_back(':');
          if (style_.indent >= 0) out_.push_back(' ');
        }
        v = &*top.next;
        ++top.next;
      }
      if (v == nullptr) return;
    }
  }

 private:
  // Everything but a non-empty array or object, at the given depth.
  void Scalar(const J& v, size_t depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(v.template get<int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(v.template get<uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        AppendDouble(out_, v.template get<double>());
        break;
      case nlohmann::json::value_t::string:
        AppendQuoted(out_, v.template get_ref<const std::string&>(), style_.escape_html);
        break;
      case nlohmann::json::value_t::binary: {
        const auto& bin = v.get_binary();
        if (bin.has_subtype() && bin.subtype() == kRawSubtype) {
          Raw(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()), depth);
          break;
        }
        // Not produced by the parser; written as its byte values.
        out_.push_back('[');
        bool first = true;
        for (auto byte : v.get_binary()) {
          if (!first) out_.push_back(',');
          first = false;
          out_ += std::to_string(byte);
        }
        out_.push_back(']');
        break;
      }
      case nlohmann::json::value_t::array:
        out_ += "[]";
        break;
      case nlohmann::json::value_t::object:
        out_ += "{}";
        break;
    }
  }

  // Valid JSON text, token by token, laid out like the writer's own values.
  void Raw(std::string_view raw, size_t depth) {
    size_t i = SkipSpace(raw, 0);
    if (i >= raw.size()) {
      out_ += "null";
      return;
    }
    bool open = false;  // just after "[" or "{": a close makes an empty container
    while (i < raw.size()) {
      char c = raw[i];
      if (IsJsonSpace(c)) {
        ++i;
        continue;
      }
      if (c == '}' || c == ']') {
        --depth;
        if (!open) Newline(depth);
        out_.push_back(c);
        open = false;
        ++i;
        continue;
      }
      if (open) Newline(depth);
      open = false;
      if (c == '{' || c == '[') {
        out_.push_back(c);
        ++depth;
        open = true;
        ++i;
      } else if (c == ',') {
        out_.push_back(',');
        Newline(depth);
        i = SkipSpace(raw, i + 1);
      } else if (c == ':') {
        out_.push_back(':');
        if (style_.indent >= 0) out_.push_back(' ');
        ++i;
      } else if (c == '"') {
        size_t end = SkipString(raw, i);
        AppendRawString(out_, raw.substr(i, end - i), style_.escape_html);
        i = end;
      } else {
        size_t end = SkipValue(raw, i);
        out_.append(raw.substr(i, end - i));
        i = end;
      }
    }
  }

  void Newline(size_t depth) {
    if (style_.indent < 0) return;
    out_.push_back('\n');
    out_.append(depth * static_cast<size_t>(style_.indent), ' ');
  }

  std::string& out_;
  const JsonStyle& style_;
};

template <typename J>
std::string Write(const J& value, const JsonStyle& style) {
  std::string out;
  Writer<J>(out, style).Write(value);
  if (style.trailing_newline) out.push_back('\n');
  return out;
}

// The value of four hex digits at s[i..i+4), or -1.
int HexQuad(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A \u escape of a UTF-16 surrogate, high (D800-DBFF) or low (DC00-DFFF).
bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The string literal at s[i] (a '"', in valid UTF-8 text), read as the parser reads it: the index
// after its closing quote, its text appended to `out` when given; an escaped surrogate without its
// other half reads as U+FFFD. npos for anything the parser would refuse (a control character, an
// unknown escape, no closing quote), which is left to the parser to tell.
size_t ScanString(std::string_view s, size_t i, std::string* out, bool halves_as_escapes = false) {
  ++i;
  while (true) {
    size_t run = i;
    while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) ++i;
    if (out) out->append(s, run, i - run);
    if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x20) return std::string_view::npos;
    if (s[i] == '"') return i + 1;
    if (++i >= s.size()) return std::string_view::npos;
    char e = s[i++];
    char plain = e == '"' || e == '\\' || e == '/' ? e
                 : e == 'b'                          ? '\b'
                 : e == 'f'                          ? '\f'
                 : e == 'n'                          ? '\n'
                 : e == 'r'                          ? '\r'
                 : e == 't'                          ? '\t'
                                                     : '\0';
    if (plain != '\0') {
      if (out) out->push_back(plain);
      continue;
    }
    if (e != 'u') return std::string_view::npos;
    int unit = HexQuad(s, i);
    if (unit < 0) return std::string_view::npos;
    i += 4;
    char32_t rune = IsLowSurrogate(unit) ? utf8::kReplacement : static_cast<char32_t>(unit);
    if (IsHighSurrogate(unit)) {  // its low half follows, or it stands alone
      int low = i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' ? HexQuad(s, i + 2) : -1;
      if (IsLowSurrogate(low)) {
        i += 6;
        rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
      } else {
        rune = utf8::kReplacement;
      }
    }
    if (out && halves_as_escapes && rune == utf8::kReplacement && unit != 0xFFFD) {
      out->append(s.substr(i - 6, 6));
      continue;
    }
    if (out) utf8::AppendRune(*out, rune);
  }
}

// The parser's check of a text keeps a copy of every string it reads, twice over (its token and
// the token's text for its messages). For a text with long strings, the same text with each long
// string that ScanString accepts standing as "": valid exactly when the text is, without those
// copies. nullopt when there is no such string (the text itself is checked then).
std::optional<std::string> CheckableForm(std::string_view text) {
  constexpr size_t kLong = 4096;
  std::optional<std::string> form;
  size_t copied = 0;  // text[0, copied) is in form (when there is one)
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    size_t end = ScanString(text, i, nullptr);
    if (end == std::string_view::npos) {
      i = SkipString(text, i) - 1;
      continue;
    }
    if (end - i > kLong) {
      if (!form) form.emplace();
      form->append(text, copied, i - copied);
      form->append("\"\"");
      copied = end;
    }
    i = end - 1;
  }
  if (form) form->append(text, copied, text.size() - copied);
  return form;
}

// An error at byte i, with the line and column the parser's own errors give.
Status FaultAt(std::string_view text, size_t i, std::string_view what) {
  std::string_view before = text.substr(0, i);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t line_start = before.rfind('\n');
  size_t column = line_start == std::string_view::npos ? i + 1 : i - line_start;
  return Errf("invalid JSON: parse error at line {}, column {}: {}", line, column, what);
}

// What the parser cannot be trusted with, found in one pass before it runs: a NUL byte, which it
// takes for the end of the text (so "{}\0junk" would pass), and nesting beyond kMaxJsonDepth,
// after which every recursive walk over the value (copies, comparisons) could overflow the stack.
// Strings are skipped; anything else wrong is left to the parser.
Status CheckBeforeParse(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return FaultAt(text, i, "NUL byte in the text");
    if (in_string) {
      if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\0') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return FaultAt(text, i, fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Ok();
}

// The parser refuses an escaped surrogate without its other half (half of an emoji that a peer cut
// in two), and one such string would cost the whole document. The text with each of them made
// \ufffd, read as U+FFFD as ScanString reads it; nullopt when it has none.
std::optional<std::string> LoneSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> fixed;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string || c == '"') {
      in_string = c == '"' ? !in_string : in_string;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // past the escaped character, which may be a quote
      continue;
    }
    int unit = HexQuad(text, i + 2);
    bool paired = IsHighSurrogate(unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                  IsLowSurrogate(HexQuad(text, i + 8));
    if (paired) {
      i += 11;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      if (!fixed) fixed.emplace(text);
      fixed->replace(i + 2, 4, "fffd");
      i += 5;
    } else {
      ++i;
    }
  }
  return fixed;
}

// A number's text that strtod reads as infinite: beyond the range of a double. (A number too small
// for one reads as zero or a denormal, which the parser takes.)
bool Overflows(std::string_view token) {
  double ignored;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), ignored);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range either way: the power of ten of its first significant digit tells which.
  size_t i = token.starts_with('-') ? 1 : 0;
  int64_t lead = 0;  // that power, before the exponent
  bool found = false;
  int64_t integer_digits = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    if (found || token[i] != '0') {
      found = true;
      ++integer_digits;
    }
  }
  if (found) lead = integer_digits - 1;
  if (i < token.size() && token[i] == '.') {
    for (int64_t place = -1; ++i < token.size() && token[i] >= '0' && token[i] <= '9'; --place) {
      if (!found && token[i] != '0') {
        found = true;
        lead = place;
      }
    }
  }
  if (!found) return false;
  int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    bool negative = ++i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
      exponent = std::min<int64_t>(exponent * 10 + (token[i] - '0'), int64_t(1) << 40);
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

bool IsNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The text with each number beyond the range of a double written as null, and those numbers' own
// texts by the place of their value among the values the parser reports in document order (every
// string that is no key, every number, true, false and null): the parse puts them back. nullopt
// when the text has no such number.
struct OverflowFree {
  std::string text;
  std::map<size_t, std::string> numbers;
};

std::optional<OverflowFree> OverflowingNumbersAsNull(std::string_view text) {
  std::optional<OverflowFree> fixed;
  size_t copied = 0;  // text[0, copied) is in fixed->text
  size_t ordinal = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      i = SkipString(text, i);
      if (size_t next = SkipSpace(text, i); next >= text.size() || text[next] != ':') ++ordinal;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      while (end < text.size() && IsNumberByte(text[end])) ++end;
      std::string_view token = text.substr(i, end - i);
      if (Overflows(token)) {
        if (!fixed) fixed.emplace();
        fixed->text.append(text, copied, i - copied);
        fixed->text += "null";
        fixed->numbers.emplace(ordinal, token);
        copied = end;
      }
      ++ordinal;
      i = end;
    } else if (c >= 'a' && c <= 'z') {
      while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
      ++ordinal;
    } else {
      ++i;
    }
  }
  if (fixed) fixed->text.append(text, copied, text.size() - copied);
  return fixed;
}

template <typename J>
J RawNode(std::string_view raw) {
  return J::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()), kRawSubtype);
}

// The parse of a text that OverflowingNumbersAsNull made, with those numbers back as RawJson nodes
// of their texts.
template <typename J>
J ParseKeepingNumbers(const OverflowFree& fixed) {
  size_t ordinal = 0;
  auto put_back = [&](int /*depth*/, nlohmann::json::parse_event_t event, J& parsed) {
    if (event != nlohmann::json::parse_event_t::value) return true;
    if (auto it = fixed.numbers.find(ordinal++); it != fixed.numbers.end()) parsed = RawNode<J>(it->second);
    return true;
  };
  return J::parse(fixed.text.begin(), fixed.text.end(), put_back);
}

// The parser's error without what it quotes of the text.
Error ParseFault(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (size_t cut = what.find("] "); cut != std::string_view::npos) what.remove_prefix(cut + 2);
  // The parser quotes the text it last read, which may be a key or token from the document;
  // the position is enough to find the fault.
  if (size_t cut = what.find("; last read: "); cut != std::string_view::npos) what = what.substr(0, cut);
  if (size_t cut = what.find(" parsing '"); cut != std::string_view::npos) what = what.substr(0, cut);
  return Error(fmt::format("invalid JSON: {}", what));
}

// nlohmann's id of "number overflow".
constexpr int kNumberOverflow = 406;

template <typename J>
Result<J> Parse(std::string_view text) {
  VYX_RETURN_IF_ERROR(CheckBeforeParse(text));
  // Invalid bytes read as U+FFFD rather than failing the whole document.
  std::string sanitized;
  if (!utf8::Valid(text)) {
    sanitized = utf8::Sanitize(text);
    text = sanitized;
  }
  std::optional<std::string> repaired = LoneSurrogatesReplaced(text);
  if (repaired) text = *repaired;
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    if (e.id != kNumberOverflow) return Err(ParseFault(e));
  }
  // A valid document all the same: its huge numbers are kept as they were written.
  std::optional<OverflowFree> fixed = OverflowingNumbersAsNull(text);
  if (!fixed) return Errf("invalid JSON: number overflow");
  try {
    return ParseKeepingNumbers<J>(*fixed);
  } catch (const nlohmann::json::exception& e) {
    return Err(ParseFault(e));
  }
}

}  // namespace

std::string WriteJson(const OrderedJson& value, const JsonStyle& style) { return Write(value, style); }
std::string WriteJson(const Json& value, const JsonStyle& style) { return Write(value, style); }

std::string JsonQuote(std::string_view text, bool escape_html) {
  std::string out;
  AppendQuoted(out, text, escape_html);
  return out;
}

void AppendJsonQuote(std::string& out, std::string_view text, bool escape_html) { AppendQuoted(out, text, escape_html); }

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }

OrderedJson RawJson(std::string_view raw) { return RawNode<OrderedJson>(raw); }

namespace {

template <typename J>
std::optional<std::string> RawText(const J& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bin = value.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kRawSubtype) return std::nullopt;
  return std::string(bin.begin(), bin.end());
}

// The kind of a valid JSON text, from its first byte.
std::string_view KindOfValid(std::string_view text) {
  size_t i = SkipSpace(text, 0);
  switch (i < text.size() ? text[i] : 'n') {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

}  // namespace

std::optional<std::string> RawJsonText(const OrderedJson& value) { return RawText(value); }
std::optional<std::string> RawJsonText(const Json& value) { return RawText(value); }

std::optional<double> JsonNumberValue(const Json& value) {
  if (value.is_number()) return value.get<double>();
  std::optional<std::string> raw = RawText(value);
  if (!raw || KindOfValid(*raw) != "number") return std::nullopt;
  return raw->starts_with('-') ? -HUGE_VAL : HUGE_VAL;
}

std::string CompactJson(std::string_view raw, bool escape_html) {
  return WriteJson(RawJson(raw), JsonStyle{.escape_html = escape_html});
}

std::string WriteRawObject(const std::map<std::string, std::string>& members, const JsonStyle& style) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [key, raw] : members) object[key] = RawJson(raw);
  return WriteJson(object, style);
}

std::string_view JsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      if (auto raw = RawText(value)) return KindOfValid(*raw);
      return "null";
    default:
      return "null";
  }
}

namespace {

// Whether the text is valid JSON of the wanted kind (false for null), read without building a
// tree: raw readers are handed whole request bodies.
Result<bool> CheckRawKind(std::string_view text, Json::value_t want, std::string_view name) {
  VYX_RETURN_IF_ERROR(CheckBeforeParse(text));
  std::string sanitized;
  std::string_view checked = text;
  if (!utf8::Valid(text)) {
    sanitized = utf8::Sanitize(text);
    checked = sanitized;
  }
  std::optional<std::string> repaired = LoneSurrogatesReplaced(checked);
  if (repaired) checked = *repaired;
  std::optional<std::string> form = CheckableForm(checked);
  if (form) checked = *form;
  bool valid = Json::accept(checked.begin(), checked.end());
  // Numbers beyond a double are refused by the parser alone.
  if (std::optional<OverflowFree> fixed; !valid && (fixed = OverflowingNumbersAsNull(checked))) {
    valid = Json::accept(fixed->text.begin(), fixed->text.end());
  }
  if (!valid) {
    auto parsed = ParseJson(text);  // for the parser's own words
    if (!parsed) return tl::unexpected(parsed.error());
    return Errf("invalid JSON");
  }
  std::string_view kind = KindOfValid(checked);
  if (kind == "null") return false;
  std::string_view wanted = want == Json::value_t::object ? "object" : "array";
  if (kind != wanted) return Errf("cannot unmarshal {} into {}", kind, name);
  return true;
}

}  // namespace

Result<std::vector<RawMember>> RawJsonMembers(std::string_view text, std::string_view name) {
  VYX_ASSIGN_OR_RETURN(bool present, CheckRawKind(text, Json::value_t::object, name));
  std::vector<RawMember> out;
  if (!present) return out;
  size_t i = SkipSpace(text, 0) + 1;
  while (true) {
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] != '"') break;  // "}"
    size_t kend = SkipString(text, i);
    Json key = *ParseJson(text.substr(i, kend - i));
    i = SkipSpace(text, kend) + 1;  // past ':'
    i = SkipSpace(text, i);
    size_t vend = SkipValue(text, i);
    out.push_back({key.get<std::string>(), text.substr(i, vend - i)});
    i = SkipSpace(text, vend);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

std::optional<std::string_view> RawJsonMember(std::string_view text, std::string_view key) {
  auto members = RawJsonMembers(text);
  if (!members) return std::nullopt;
  std::optional<std::string_view> found;
  for (const auto& m : *members) {
    if (m.key == key) found = m.raw;
  }
  return found;
}

Result<std::vector<std::string_view>> RawJsonElements(std::string_view text, std::string_view name) {
  VYX_ASSIGN_OR_RETURN(bool present, CheckRawKind(text, Json::value_t::array, name));
  std::vector<std::string_view> out;
  if (!present) return out;
  size_t i = SkipSpace(text, 0) + 1;
  while (true) {
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] == ']') break;
    size_t vend = SkipValue(text, i);
    out.push_back(text.substr(i, vend - i));
    i = SkipSpace(text, vend);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

namespace {

// The end of the value at s[i], found by quotes and brackets alone, or npos when the text breaks
// off inside it or has no value there.
size_t LooseValueEnd(std::string_view s, size_t i) {
  constexpr size_t npos = std::string_view::npos;
  if (i >= s.size()) return npos;
  char c = s[i];
  if (c == ',' || c == '}' || c == ']' || c == ':') return npos;
  if (c != '"' && c != '{' && c != '[') return SkipValue(s, i);
  size_t depth = 0;
  for (; i < s.size(); ++i) {
    c = s[i];
    if (c == '"') {
      size_t k = i + 1;
      while (k < s.size() && s[k] != '"') k += s[k] == '\\' ? 2 : 1;
      if (k >= s.size()) return npos;
      i = k;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return npos;
      --depth;
    }
    if (depth == 0) return i + 1;
  }
  return npos;
}

}  // namespace

namespace {

// Walks the parts of the container at the start of text, opened by `open` and closed by `close`:
// `part` reads one that begins at text[i] and returns the index after it (npos: it breaks off).
// True when the container closes.
template <typename Part>
bool LooseParts(std::string_view text, char open, char close, Part part) {
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != open) return false;
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == close) return true;
  while (i < text.size()) {
    i = part(i);
    if (i == std::string_view::npos) return false;
    i = SkipSpace(text, i);
    if (i < text.size() && text[i] == close) return true;
    if (i >= text.size() || text[i] != ',') return false;
    i = SkipSpace(text, i + 1);
  }
  return false;
}

}  // namespace

LooseObject LooseMembers(std::string_view text) {
  LooseObject out;
  out.whole = LooseParts(text, '{', '}', [&](size_t i) {
    size_t kend = LooseValueEnd(text, i);
    if (text[i] != '"' || kend == std::string_view::npos) return std::string_view::npos;
    auto key = ParseJson(text.substr(i, kend - i));
    i = SkipSpace(text, kend);
    if (!key || !key->is_string() || i >= text.size() || text[i] != ':') return std::string_view::npos;
    i = SkipSpace(text, i + 1);
    size_t vend = LooseValueEnd(text, i);
    // A value that breaks off is the rest of the text, from which its own whole parts can be read.
    out.members.push_back({key->get<std::string>(), text.substr(i, vend == std::string_view::npos ? vend : vend - i)});
    return vend;
  });
  return out;
}

LooseArray LooseElements(std::string_view text) {
  LooseArray out;
  out.whole = LooseParts(text, '[', ']', [&](size_t i) {
    size_t end = LooseValueEnd(text, i);
    if (end != std::string_view::npos) out.elements.push_back(text.substr(i, end - i));
    return end;
  });
  return out;
}

JsonSieve::JsonSieve(size_t max_string, size_t max_total) : max_string_(max_string), max_total_(max_total) {}

bool JsonSieve::Feed(std::string_view chunk) {
  for (size_t i = 0; i < chunk.size() && !full_;) {
    if (!in_string_) {
      // Up to the next string, kept whole.
      size_t quote = chunk.find('"', i);
      size_t end = quote == std::string_view::npos ? chunk.size() : quote + 1;
      text_.append(chunk, i, end - i);
      i = end;
      if (quote != std::string_view::npos) {
        in_string_ = true;
        escape_ = cutting_ = false;
        length_ = 0;
      }
    } else {
      char c = chunk[i++];
      bool closes = c == '"' && !escape_;
      if (!closes && !escape_ && !cutting_ && length_ >= max_string_) {
        cutting_ = true;
        cuts_.push_back(text_.size());
      }
      if (closes || !cutting_) text_.push_back(c);
      if (closes) {
        in_string_ = false;
        continue;
      }
      escape_ = !escape_ && c == '\\';
      ++length_;
    }
    if (text_.size() >= max_total_) full_ = true;
  }
  return !full_;
}

std::optional<std::string> ParseJsonString(std::string_view text) {
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '"' || !utf8::Valid(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size() - i);  // escapes only shrink; pages never written are never touched
  size_t end = ScanString(text, i, &out);
  if (end == std::string_view::npos || SkipSpace(text, end) != text.size()) return std::nullopt;
  return out;
}

std::optional<std::string> JsonStringAsJsonText(std::string_view literal) {
  size_t i = SkipSpace(literal, 0);
  if (i >= literal.size() || literal[i] != '"' || !utf8::Valid(literal)) return std::nullopt;
  std::string out;
  size_t end = ScanString(literal, i, &out, true);
  if (end == std::string_view::npos || SkipSpace(literal, end) != literal.size()) return std::nullopt;
  return out;
}

bool JsonStringExact(std::string_view literal) { return utf8::Valid(literal) && !LoneSurrogatesReplaced(literal); }

}  // namespace base
