/*
 * Decodes, checks, cuts and writes UTF-8 one code point at a time. LeadOf classifies the first
 * byte and DecodeRune builds on it; validation, counting, sanitising and prefix cutting walk a
 * string by the size DecodeRune reports, which is at least 1 for non-empty input, so their loops
 * end. A rejected byte comes back as kReplacement with size 1 while a real U+FFFD has size 3, so
 * callers must test both fields. PieceJoiner keeps bytes that may yet be completed in waiting_
 * between Append calls, until Finish flushes them.
 */
#include "base/utf8.h"

namespace base::utf8 {
namespace {

// Byte classes of a leading byte: the sequence length and the allowed range of the second byte,
// which rules out overlong forms, surrogates and code points beyond U+10FFFF.
struct Lead {
  int size;
  unsigned char lo, hi;
};

// Size 0 marks a byte that cannot start a sequence. The order of the tests matters: 0xE0 and 0xED
// need their narrower ranges before the general three-byte case takes them.
Lead LeadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};  // continuation byte or overlong two-byte lead
  if (b < 0xE0) return {2, 0x80, 0xBF};
  // A second byte below 0xA0 would be overlong: E0 9F BF would give 0x7FF, which fits in two
  // bytes.
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  Lead lead = LeadOf(p[0]);
  if (lead.size == 1) return {p[0], 1};
  // The length test must come before p[1] and later bytes are read. Only one byte is consumed on
  // failure, so the bytes after it are decoded on their own: E2 82 gives two replacements.
  if (lead.size == 0 || s.size() < static_cast<size_t>(lead.size)) return {kReplacement, 1};
  if (p[1] < lead.lo || p[1] > lead.hi) return {kReplacement, 1};
  for (int i = 2; i < lead.size; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return {kReplacement, 1};
  }
  char32_t r;
  switch (lead.size) {
    case 2:
      r = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      // For E4 B8 AD: 0x4000 | 0xE00 | 0x2D = 0x4E2D.
      r = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      break;
    default:
      r = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
          (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      break;
  }
  return {r, lead.size};
}

bool CutShort(std::string_view s) {
  if (s.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  Lead lead = LeadOf(p[0]);
  if (lead.size < 2 || s.size() >= static_cast<size_t>(lead.size)) return false;
  // The bytes present must already fit: E0 80 is refused, since no third byte could make it valid.
  if (s.size() > 1 && (p[1] < lead.lo || p[1] > lead.hi)) return false;
  for (size_t i = 2; i < s.size(); ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return false;
  }
  return true;
}

Decoded DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t end = s.size();
  if (p[end - 1] < 0x80) return {p[end - 1], 1};
  // Back up to the start of the last sequence (at most four bytes).
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (p[start] & 0xC0) == 0x80) --start;
  Decoded d = DecodeRune(s.substr(start));
  // The sequence must end exactly where s ends, otherwise the last byte stands alone. For E4 B8 AD
  // B8 the walk stops at E4, which decodes with size 3 rather than 4, so the last B8 is reported
  // as invalid.
  if (start + d.size != end) return {kReplacement, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t rune) {
  std::string out;
  AppendRune(out, rune);
  return out;
}

bool Valid(std::string_view s) {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (d.rune == kReplacement && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (d.rune == kReplacement && d.size == 1) {
      AppendRune(out, kReplacement);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string FirstRunes(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && !s.empty(); ++i) {
    Decoded d = DecodeRune(s);
    AppendRune(out, d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t cut = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t size = DecodeRune(rest).size;
    // For "a中b" and a limit of 3, "a" brings cut to 1 and 中 would bring it to 4, so the result is
    // "a".
    if (cut + size > max_bytes) break;
    cut += size;
    rest.remove_prefix(size);
  }
  return s.substr(0, cut);
}

std::string_view TailBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // For "a中b" (5 bytes) and a limit of 3, start is 2, inside 中, and moves on to 4, leaving "b". A
  // tail of continuation bytes alone gives an empty view.
  size_t start = s.size() - max_bytes;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

void AppendSurrogate(std::string& out, char16_t unit) {
  // 0xD83D becomes ED A0 BD, a form DecodeRune rejects but SurrogateAt recognises.
  out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
  out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

namespace {

// The surrogate whose three-byte form begins s, or 0.
char16_t SurrogateAt(std::string_view s) {
  if (s.size() < 3) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] != 0xED || p[1] < 0xA0 || p[1] > 0xBF || p[2] < 0x80 || p[2] > 0xBF) return 0;
  return static_cast<char16_t>(0xD000 | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
}

bool IsHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void PieceJoiner::Append(std::string& out, std::string_view piece) {
  std::string joined;
  std::string_view s = piece;
  if (!waiting_.empty()) {
    // The waiting bytes move to joined, which must outlive s, and waiting_ is left empty so that
    // the early return below holds nothing back.
    joined = std::move(waiting_);
    waiting_.clear();
    joined.append(piece);
    s = joined;
  }
  if (Valid(s)) {
    out.append(s);
    return;
  }
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (d.rune != kReplacement || d.size != 1) {
      out.append(s.substr(0, static_cast<size_t>(d.size)));
      s.remove_prefix(static_cast<size_t>(d.size));
      continue;
    }
    if (char16_t unit = SurrogateAt(s); unit != 0) {
      // Only a high half that ends the input can wait; with more bytes behind it, its pair is
      // decided now.
      if (IsHigh(unit) && s.size() == 3) break;  // its low half may come next
      char16_t low = IsHigh(unit) ? SurrogateAt(s.substr(3)) : 0;
      if (IsLow(low)) {
        // For D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendRune(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        s.remove_prefix(6);
      } else {
        AppendRune(out, kReplacement);
        // The whole three-byte form is skipped, so a lone half yields one U+FFFD and not three.
        s.remove_prefix(3);
      }
      continue;
    }
    if (CutShort(s)) break;  // the rest of the sequence may come next
    AppendRune(out, kReplacement);
    s.remove_prefix(1);
  }
  // After a break this keeps at most three bytes; when the loop ran to the end, s is empty and
  // nothing waits.
  waiting_.assign(s);
}

void PieceJoiner::Finish(std::string& out) {
  if (waiting_.empty()) return;
  // Tested first because Sanitize would write three U+FFFD for the three bytes of a surrogate.
  if (SurrogateAt(waiting_) != 0) {
    AppendRune(out, kReplacement);
  } else {
    out += Sanitize(waiting_);
  }
  waiting_.clear();
}

}  // namespace base::utf8
