/*
 * Turns strings, durations and times into text for messages, reads RFC 3339 times back, and
 * splits, joins, trims and escapes strings. Quote and TrimSpace step through UTF-8 one code point
 * at a time, while the splitting, replacing and lower-casing helpers work on bytes. DurationText
 * collects its text in reverse through the two Prepend helpers and turns it round at the end. Both
 * RFC 3339 writers share TimeText, whose local form depends on the process's time zone;
 * ParseRfc3339 takes the offset from the text instead.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation, symbols and the ASCII space: other spaces, controls,
// format characters, surrogates, private use and unassigned code points are escaped.
bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  if (r < 0x80) return r > 0x20 && r != 0x7F;  // the rest of ASCII is letters, digits, punctuation and symbols
  // U_MASK makes the category a single bit, so one AND tests all five groups. U+00A0 is a space
  // separator, in none of them, and so gets escaped.
  uint32_t mask = U_MASK(CharType(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Writes exactly the given number of digits, highest first, padding with zeros: 0x1b with 4 digits
// gives "001b".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B counts as text.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// PrependFrac writes (backwards) the fraction of v / 10^prec without trailing zeros (and without the point when
// it is zero) and returns v / 10^prec.
uint64_t PrependFrac(std::string& rev, uint64_t v, int prec) {
  // Digits fall out lowest first, so trailing zeros come before any other; once a non-zero digit
  // has switched print on, later zeros are kept. 1100 with prec 3 drops two zeros, writes "1" and
  // the point, and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void PrependInt(std::string& rev, uint64_t v) {
  // The body runs once even for 0, which gives the zeros in "1h0m0s".
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    char32_t r = d.rune;
    // An invalid byte decodes as the replacement character with size 1, while a real U+FFFD takes
    // three bytes in the text and is kept as printable.
    if (d.size == 1 && r == utf8::kReplacement) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

std::string ListText(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

std::string DurationText(std::chrono::nanoseconds d) {
  // Built backwards, smallest unit first, as the digits fall out.
  std::string rev;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned because the smallest int64_t has no positive counterpart; the subtraction
  // wraps to 2^63 as wanted.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    rev.push_back('s');
    // Without this return zero would fall into the nanosecond case and read "0ns".
    if (u == 0) return "0s";
    if (u < 1000) {
      rev.push_back('n');
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = PrependFrac(rev, u, prec);
    PrependInt(rev, u);
  } else {
    rev.push_back('s');
    // For 61.001 s this writes ".001" reversed and returns 61; then 61 % 60 gives the seconds and
    // 61 / 60 the one minute, for "1m1.001s".
    u = PrependFrac(rev, u, 9);
    PrependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        PrependInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  // The reversal goes byte by byte, so any multi-byte character must have been added with its
  // bytes swapped.
  return std::string(rev.rbegin(), rev.rend());
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    // An invalid byte is not white space either, so trimming stops at it and leaves it in place.
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return std::string(s);
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    // Trailing white space leaves j equal to i at the end of the text, and no empty field is
    // added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would be found at start again and again without moving on, so the text
  // comes back whole.
  if (sep.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The rest after the last separator is added even when empty, so n separators give n + 1 parts.
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // The search goes on in the source after the match, so inserted text is not searched: "aaa"
    // with "aa" to "b" gives "ba".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

namespace {

std::string TimeText(std::chrono::system_clock::time_point t, bool utc, bool nanos) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the fraction non-negative before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto secs = floor<seconds>(t);
  auto frac = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos && frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    // A non-zero fraction has a last non-zero digit to cut after: "120000000" becomes "12".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  long offset = utc ? 0 : tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is already taken, so the divisions work on a positive number: -12600 gives "-03:30".
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

// Reads exactly n decimal digits at pos; text that is too short or has another character gives
// false and leaves *out untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string Rfc3339Nano(std::chrono::system_clock::time_point t) { return TimeText(t, false, true); }
std::string Rfc3339UtcSeconds(std::chrono::system_clock::time_point t) { return TimeText(t, true, false); }

std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s) {
  std::tm tm{};
  int year, mon, day, hour, min, sec;
  // The length test must come before s[4] and the other direct indexing; Digits checks its own
  // bounds.
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mon) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &min) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    // Scales the fraction to nanoseconds: ".12" is padded to 120000000, and digits after the ninth
    // are ignored.
    for (size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (start + k < i ? s[start + k] - '0' : 0);
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, &om)) {
      return std::nullopt;
    }
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // The fields are the clock at the given offset, so taking the offset away gives UTC: 22:30:05 at
  // +02:00 is 20:30:05. timegm ignores the process's time zone.
  std::time_t utc = timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(utc) + std::chrono::nanoseconds(nanos);
}

std::string QueryEscape(std::string_view s) {
  // Upper-case digits, hiding the lower-case table of the same name above.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char c : s) {
    // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15: 0xC3 becomes "%C3".
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace base
