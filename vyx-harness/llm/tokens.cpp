#include "vyx-harness/llm/tokens.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <unicode/uchar.h>

#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace vyx::llm {
namespace {

// Both ends are inclusive. The table below has to stay sorted and free of overlaps, because the
// lookup tests a single range.
struct RuneRange {
  char32_t lo, hi;
};

// Han, Hiragana and Katakana script ranges of Unicode 15, merged and sorted.
constexpr std::array kCjkScripts = {
    RuneRange{0x2E80, 0x2E99},   RuneRange{0x2E9B, 0x2EF3},   RuneRange{0x2F00, 0x2FD5},
    RuneRange{0x3005, 0x3005},   RuneRange{0x3007, 0x3007},   RuneRange{0x3021, 0x3029},
    RuneRange{0x3038, 0x303B},   RuneRange{0x3041, 0x3096},   RuneRange{0x309D, 0x309F},
    RuneRange{0x30A1, 0x30FA},   RuneRange{0x30FD, 0x30FF},   RuneRange{0x31F0, 0x31FF},
    RuneRange{0x32D0, 0x32FE},   RuneRange{0x3300, 0x3357},   RuneRange{0x3400, 0x4DBF},
    RuneRange{0x4E00, 0x9FFF},   RuneRange{0xF900, 0xFA6D},   RuneRange{0xFA70, 0xFAD9},
    RuneRange{0xFF66, 0xFF6F},   RuneRange{0xFF71, 0xFF9D},   RuneRange{0x16FE2, 0x16FE3},
    RuneRange{0x16FF0, 0x16FF1}, RuneRange{0x1AFF0, 0x1AFF3}, RuneRange{0x1AFF5, 0x1AFFB},
    RuneRange{0x1AFFD, 0x1AFFE}, RuneRange{0x1B000, 0x1B122}, RuneRange{0x1B132, 0x1B132},
    RuneRange{0x1B150, 0x1B152}, RuneRange{0x1B155, 0x1B155}, RuneRange{0x1B164, 0x1B167},
    RuneRange{0x1F200, 0x1F200}, RuneRange{0x20000, 0x2A6DF}, RuneRange{0x2A700, 0x2B739},
    RuneRange{0x2B740, 0x2B81D}, RuneRange{0x2B820, 0x2CEA1}, RuneRange{0x2CEB0, 0x2EBE0},
    RuneRange{0x2F800, 0x2FA1D}, RuneRange{0x30000, 0x3134A}, RuneRange{0x31350, 0x323AF},
};

}  // namespace

bool IsCjkScriptRune(char32_t r) {
  if (r < kCjkScripts.front().lo) return false;
  // Finds the first range that starts after r, so only the one before it can hold r. For 0x3006
  // that is 0x3005..0x3005, whose end is too low, and the answer is false.
  auto it = std::upper_bound(kCjkScripts.begin(), kCjkScripts.end(), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return it != kCjkScripts.begin() && r <= std::prev(it)->hi;
}

int64_t EstimateTokens(std::string_view text) {
  int64_t cjk = 0;
  int64_t other = 0;
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {  // fast path for ASCII
      if (c != ' ') ++other;
      text.remove_prefix(1);
      continue;
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    if (IsCjkScriptRune(d.rune)) {
      ++cjk;
    } else {
      ++other;
    }
    text.remove_prefix(static_cast<size_t>(d.size));
  }
  // Four other characters make one token and the remainder is dropped: two Han characters followed
  // by " hello" give 2 + 5 / 4 = 3.
  return cjk + other / 4;
}

int64_t EstimateMessageTokens(const Message& m) {
  int64_t total = EstimateTokens(m.content);
  for (const ToolCall& c : m.tool_calls) {
    total += EstimateTokens(c.function.name) + EstimateTokens(c.function.arguments);
  }
  return total;
}

int64_t EstimateMessagesTokens(const std::vector<Message>& messages) {
  int64_t total = 0;
  for (const Message& m : messages) total += EstimateMessageTokens(m);
  return total;
}

namespace {

// The code unit of a "\uXXXX" at the start of s.
std::optional<char32_t> EscapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return std::nullopt;
  uint32_t unit = 0;
  auto [end, ec] = std::from_chars(s.data() + 2, s.data() + 6, unit, 16);
  if (ec != std::errc() || end != s.data() + 6) return std::nullopt;
  return unit;
}

// Whether r may be shown as itself: printable, and neither a quote nor a backslash, which keep
// the text's JSON shape.
bool Visible(char32_t r) {
  if (r < 0x20 || r == '"' || r == '\\') return false;
  if (r < 0x7f) return true;
  if (r < 0xa0) return false;  // DEL and the C1 controls
  switch (base::CharType(r)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:  // bidirectional overrides and invisible characters among them
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string DecodeVisibleEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t slash = text.find('\\');
    out.append(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash);
    std::optional<char32_t> unit = EscapedUnit(text);
    size_t len = 6;
    char32_t r = unit.value_or(0);
    // A unit was read, so text holds at least six bytes and substr(6) is in range; with nothing
    // after them the second read gives no unit.
    if (unit && r >= 0xD800 && r <= 0xDBFF) {
      // A pair of escapes for a character beyond the first plane.
      std::optional<char32_t> low = EscapedUnit(text.substr(6));
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (*low - 0xDC00);
        len = 12;
      }
    }
    if (unit && Visible(r)) {
      base::utf8::AppendRune(out, r);
      text.remove_prefix(len);
    } else {
      // Any other escape, "\\" included, is kept whole, so what follows it is not read as one.
      size_t keep = std::min<size_t>(2, text.size());
      out.append(text.substr(0, keep));
      text.remove_prefix(keep);
    }
  }
  return out;
}

std::string CompactArgs(std::string_view text, int n) {
  std::string trimmed = base::TrimSpace(DecodeVisibleEscapes(text));
  // A negative n would turn into a huge size_t below and switch the clipping off.
  if (n < 0) n = 0;
  if (base::utf8::RuneCount(trimmed) <= static_cast<size_t>(n)) return trimmed;
  // The dots come on top of n: "abcdefg" with n = 5 becomes "abcde...", eight characters.
  return base::utf8::FirstRunes(trimmed, static_cast<size_t>(n)) + "...";
}

}  // namespace vyx::llm
