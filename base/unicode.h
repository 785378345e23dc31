// Unicode case mapping over UTF-8 byte strings (ICU's simple, one-to-one mapping per code point).
// An invalid byte comes out as U+FFFD, as everywhere in base/utf8.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Every code point mapped to its simple lower-case form ("ÄBC" -> "äbc").
std::string ToLowerUnicode(std::string_view s);

}  // namespace base
