// Number text: the language's number printing and its number grammar, and Unicode white space.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/unicode.h"
#include "vyx-harness/js/value.h"

namespace vyx::js {

// Whole numbers below 1e15 in size print as plain digits. The rest take the shortest digits that
// read back, in plain form for decimal exponents -4 to 5 and in scientific form outside them. So
// 1234567 stays as it is, while 1234567.5 becomes 1.2345675e+06.
std::string NumberToString(double n) {
  if (std::isnan(n)) return "NaN";
  if (std::isinf(n)) return n > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The size check has to come before the cast, because a double beyond the range of int64_t can't
  // be cast to it. Negative zero also goes this way and prints as 0.
  if (n == std::trunc(n) && std::fabs(n) < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(n));
    return std::string(buf, r.ptr);
  }
  // Shortest digits that read back, then laid out by the decimal exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp >= 0) {
    // With digits 1235 and exp 2 the integer part has three digits, which gives 123.5.
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    // For 0.00012 the digits are 12 and exp is -4, so three zeros go in after the point.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

namespace {

bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only a is lowered, and only in ASCII, so b must already be in lower case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Drops single underscores that stand between two digits; nullopt for any other underscore.
std::optional<std::string> StripUnderscores(std::string_view s, bool hex) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out += s[i];
      continue;
    }
    auto digit = [&](char c) { return hex ? IsHex(c) : IsDec(c); };
    if (i == 0 || i + 1 >= s.size() || !digit(s[i - 1]) || !digit(s[i + 1])) return std::nullopt;
  }
  return out;
}

}  // namespace

// Reads the sign, the infinity and nan words and the hex prefix itself, checks the rest by hand
// and leaves only the value to from_chars. The text must match as a whole: white space or trailing
// characters give nullopt.
std::optional<double> ParseNumber(std::string_view text, NumberGrammar g) {
  std::string_view s = text;
  bool neg = false, signed_ = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    signed_ = true;
    s.remove_prefix(1);
  }
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (g.nan_word && !signed_ && EqualFold(s, "nan")) return std::nan("");
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  std::string clean;
  if (g.underscores && s.find('_') != std::string_view::npos) {
    std::optional<std::string> c = StripUnderscores(s, hex);
    if (!c) return std::nullopt;
    clean = std::move(*c);
    s = clean;
  }
  // Validate the whole text and estimate the exponent of its first significant digit.
  size_t i = 0, mant_digits = 0;
  long lead = 0;  // position of the first non-zero digit relative to the point
  bool seen_nonzero = false, seen_point = false;
  // Counts the digits before the point from the first non-zero one on, and the zeros right after
  // the point when no such digit came before: 12.5 gives 2 and 0, 0.001 gives 0 and 2.
  long int_digits = 0, frac_zeros = 0;
  auto digit = [&](char c) { return hex ? IsHex(c) : IsDec(c); };
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (digit(c)) {
      ++mant_digits;
      if (c != '0') seen_nonzero = true;
      if (!seen_point) {
        if (seen_nonzero) ++int_digits;
      } else if (!seen_nonzero) {
        ++frac_zeros;
      }
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  // This also turns away a second sign, as in +-5, where from_chars would accept the minus.
  if (mant_digits == 0) return std::nullopt;
  long exp = 0;
  bool has_exp = false;
  if (i < s.size()) {
    char c = s[i];
    bool exp_mark = hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E');
    if (!exp_mark) return std::nullopt;
    has_exp = true;
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      eneg = s[i] == '-';
      ++i;
    }
    size_t start = i;
    for (; i < s.size() && IsDec(s[i]); ++i) {
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
    }
    if (i == start || i != s.size()) return std::nullopt;
    if (eneg) exp = -exp;
  }
  // 0x1p4 reads as 16, but 0x10 without an exponent is refused.
  if (hex && !has_exp) return std::nullopt;
  // Zero is settled here, so its sign is kept and its exponent does not matter: 0e999 is 0.
  if (!seen_nonzero) return neg ? -0.0 : 0.0;
  (void)lead;
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v,
                             hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ptr != s.data() + s.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small alike, so the exponent of the first non-zero
    // digit decides: 1e-400 gives 0 - 400 and reads as zero, 1e400 gives 400 and fails.
    long first_digit_exp = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
    // A hex digit is four bits, and exp counts powers of two here.
    if (hex) first_digit_exp *= 4;
    if (first_digit_exp + exp < 0) {
      v = 0;  // underflow reads as zero
    } else {
      return std::nullopt;  // beyond the largest float
    }
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  if (std::isinf(v)) return std::nullopt;
  return neg ? -v : v;
}

// ASCII is settled without the Unicode lookup: the space, and tab through carriage return.
bool IsSpaceRune(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return base::IsUWhiteSpace(c);
}

}  // namespace vyx::js
