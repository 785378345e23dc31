#include "base/unicode.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace base {

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.size));
    if (d.rune < 0x80) {
      char c = static_cast<char>(d.rune);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    utf8::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
  }
  return out;
}

char32_t ToUpperRune(char32_t rune) {
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(rune)));
}

}  // namespace base
