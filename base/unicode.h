// Unicode character properties and case mapping over UTF-8 byte strings (ICU's, with its simple,
// one-to-one case mapping per code point). An invalid byte comes out as U+FFFD, as everywhere in
// base/utf8.
//
// ICU is opened on first use (libicuuc.so.N of the version these headers describe), not linked:
// loading it costs every start of the programs, and most runs never look up a property of a
// character beyond ASCII. Safe from any thread. Should the library be missing or broken, every
// code point beyond ASCII reads as unassigned (one column wide, not white space) and keeps its case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Every code point mapped to its simple lower-case form ("ÄBC" -> "äbc").
std::string ToLowerUnicode(std::string_view s);

// A code point's simple upper- or lower-case form (U+00E9 -> U+00C9); itself when it has none.
char32_t ToUpperRune(char32_t rune);
char32_t ToLowerRune(char32_t rune);

// The general category (ICU's UCharCategory, such as U_NON_SPACING_MARK).
int8_t CharType(char32_t rune);
// The East Asian width property (ICU's UEastAsianWidth, such as U_EA_WIDE).
int EastAsianWidth(char32_t rune);
// White space by Unicode's White_Space property.
bool IsUWhiteSpace(char32_t rune);

}  // namespace base
