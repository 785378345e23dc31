#include "vyx-harness/term/width.h"

#include <optional>

#include <unicode/uchar.h>

#include "base/unicode.h"
#include "base/utf8.h"

namespace vyx::term {
namespace {

struct Range {
  char32_t from, to;
};

constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF}, {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x17000, 0x18AFF}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
};

bool IsFinalByte(char32_t r) { return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || r == '\\' || r == '~'; }

constexpr std::string_view kReset = "\x1b[0m";

// Calls f(r) for every character outside escape sequences: one pass, nothing built on the way
// (these run for every line of every frame).
template <typename F>
void ForEachVisible(std::string_view s, F&& f) {
  bool in_escape = false;
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    s.remove_prefix(size_t(d.size));
    if (in_escape) {
      if (IsFinalByte(d.rune)) in_escape = false;
    } else if (d.rune == 0x1b) {
      in_escape = true;
    } else {
      f(d.rune);
    }
  }
}

}  // namespace

bool IsWide(char32_t r) {
  for (const Range& range : kWide) {
    if (r >= range.from && r <= range.to) return true;
  }
  return false;
}

int RuneWidth(char32_t r) {
  if (r < 32 || (r >= 127 && r <= 159)) return 0;
  if (r < 127) return 1;
  int8_t type = base::CharType(r);
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  if (IsWide(r)) return 2;
  // Terminals draw these two columns wide ("✅", "✨", "🚀"); counting one would overrun lines.
  int eaw = base::EastAsianWidth(r);
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  return 1;
}

void ForEachRune(std::string_view s, const std::function<bool(char32_t, bool)>& visit) {
  bool in_escape = false;
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    s.remove_prefix(size_t(d.size));
    bool inside = in_escape || d.rune == 0x1b;
    if (in_escape && IsFinalByte(d.rune)) in_escape = false;
    else if (!in_escape && d.rune == 0x1b) in_escape = true;
    if (!visit(d.rune, inside)) return;
  }
}

int StringWidth(std::string_view s) {
  int width = 0;
  ForEachVisible(s, [&](char32_t r) { width += RuneWidth(r); });
  return width;
}

std::string StripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachVisible(s, [&](char32_t r) { base::utf8::AppendRune(out, r); });
  return out;
}

std::string ClipWidth(std::string_view s, int n) {
  if (StringWidth(s) <= n) return std::string(s);
  if (n < 0) n = 0;
  std::string out;
  std::string seq;      // the escape sequence being collected
  std::string waiting;  // whole sequences since the last character: kept only if one follows
  bool styled = false;  // a style is open in out
  bool waiting_styled = false;
  int width = 0;
  ForEachRune(s, [&](char32_t r, bool in_escape) {
    if (in_escape) {
      base::utf8::AppendRune(seq, r);
      if (IsFinalByte(r)) {
        if (waiting.empty()) waiting_styled = styled;
        waiting += seq;
        if (r == 'm') waiting_styled = !(seq == "\x1b[0m" || seq == "\x1b[m");
        seq.clear();
      }
      return true;
    }
    int w = RuneWidth(r);
    if (width + w > n) return false;
    width += w;
    if (!waiting.empty()) {
      out += waiting;
      styled = waiting_styled;
      waiting.clear();
    }
    base::utf8::AppendRune(out, r);
    return true;
  });
  out += "\u2026";
  if (styled) out += kReset;
  return out;
}

std::vector<std::string> WrapLine(std::string_view line, int width) {
  std::vector<std::string> lines;
  std::string cur;
  int cur_width = 0;
  std::vector<std::string> styles;
  std::string seq;
  bool in_seq = false;
  // The last place in cur where the line may break (after a blank, before or after a wide
  // character): its byte offset and the columns before it; brk_styles holds the styles in force
  // there, copied only when they changed since the last place (style_changes counts the changes).
  struct BreakAt {
    size_t at = 0;
    int width = 0;
  };
  std::optional<BreakAt> brk;
  std::vector<std::string> brk_styles;
  int style_changes = 0;
  int brk_styles_of = -1;
  auto mark_break = [&] {
    brk = BreakAt{cur.size(), cur_width};
    if (brk_styles_of != style_changes) {
      brk_styles = styles;
      brk_styles_of = style_changes;
    }
  };
  auto join = [](const std::vector<std::string>& list) {
    std::string joined;
    for (const std::string& st : list) joined += st;
    return joined;
  };
  // Ends the current line before byte `at`; what follows goes on the next line under the styles in
  // force at that point.
  auto break_at = [&](size_t at, int at_width, const std::vector<std::string>& at_styles) {
    std::string tail = cur.substr(at);
    cur.resize(at);
    if (!at_styles.empty()) cur += kReset;
    lines.push_back(std::move(cur));
    cur = join(at_styles) + tail;
    cur_width -= at_width;
    brk.reset();
  };
  while (!line.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(line);
    line.remove_prefix(size_t(d.size));
    char32_t r = d.rune;
    if (in_seq) {
      base::utf8::AppendRune(seq, r);
      if (IsFinalByte(r)) {
        cur += seq;
        if (r == 'm') {
          if (seq == "\x1b[0m" || seq == "\x1b[m") styles.clear();
          else styles.push_back(seq);
          ++style_changes;
        }
        seq.clear();
        in_seq = false;
      }
      continue;
    }
    if (r == 0x1b) {
      in_seq = true;
      seq.assign(1, char(0x1b));
      continue;
    }
    int w = RuneWidth(r);
    const bool blank = r == ' ';
    if (w == 2 && cur_width > 0) mark_break();
    if (cur_width + w > width) {
      if (blank) {
        // The blank where the line is full becomes the break.
        break_at(cur.size(), cur_width, styles);
        continue;
      }
      // The word goes to the next line whole; one wider than the line is cut by characters.
      if (brk && brk->width > 0) break_at(brk->at, brk->width, brk_styles);
      if (cur_width + w > width) break_at(cur.size(), cur_width, styles);
    }
    base::utf8::AppendRune(cur, r);
    cur_width += w;
    if (blank || w == 2) mark_break();
  }
  if (!styles.empty() && !lines.empty()) cur += kReset;
  lines.push_back(std::move(cur));
  return lines;
}

std::vector<std::string> Wrap(std::string_view s, int width) {
  if (width < 1) width = 1;
  std::vector<std::string> out;
  for (;;) {
    size_t nl = s.find('\n');
    std::vector<std::string> part = WrapLine(s.substr(0, nl), width);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace vyx::term
