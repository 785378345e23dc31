// Unicode case mapping over UTF-8 byte strings (ICU's simple, one-to-one mapping per code point).
// An invalid byte comes out as U+FFFD, as everywhere in base/utf8.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Every code point mapped to its simple lower-case form ("ÄBC" -> "äbc").
std::string ToLowerUnicode(std::string_view s);

// A code point's simple upper-case form (U+00E9 -> U+00C9); itself when it has none.
char32_t ToUpperRune(char32_t rune);

}  // namespace base
