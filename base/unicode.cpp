/*
 * Looks up case mappings and character properties through ICU functions found at run time instead
 * of linked. The first lookup that needs the library fills one table of function pointers, which
 * later calls share and nothing changes afterwards. Each single-character function tests its
 * pointer and gives a fixed answer when it is null. The case functions settle ASCII by arithmetic
 * before they touch the table, so lowering plain ASCII text never opens ICU.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/uvernum.h>

#include "base/dynlib.h"
#include "base/utf8.h"

namespace base {
namespace {

// ICU's entry points carry its major version ("u_charType_72"): the names as the headers spell them.
#define VYX_ICU_NAME2(x) #x
// The second macro step lets the preprocessor expand x before # quotes it. Quoted directly,
// u_charType would come out without the version suffix that ICU's headers add.
#define VYX_ICU_NAME(x) VYX_ICU_NAME2(x)

struct Icu {
  decltype(&u_charType) char_type = nullptr;
  decltype(&u_getIntPropertyValue) int_property = nullptr;
  decltype(&u_isUWhiteSpace) is_white_space = nullptr;
  decltype(&u_tolower) to_lower = nullptr;
  decltype(&u_toupper) to_upper = nullptr;
};

// Opened once; all functions or none (a library without one of them is not used).
Icu Load() {
  const char* soname = "libicuuc.so." VYX_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);
  auto lib = OpenLibrary(soname);
  if (!lib) return {};
  Icu found;
  LibrarySymbols symbols(*lib, soname);
  symbols.Resolve(VYX_ICU_NAME(u_charType), found.char_type);
  symbols.Resolve(VYX_ICU_NAME(u_getIntPropertyValue), found.int_property);
  symbols.Resolve(VYX_ICU_NAME(u_isUWhiteSpace), found.is_white_space);
  symbols.Resolve(VYX_ICU_NAME(u_tolower), found.to_lower);
  symbols.Resolve(VYX_ICU_NAME(u_toupper), found.to_upper);
  if (!symbols.Done()) return {};
  return found;
}

const Icu& Lib() {
  // A failed load is kept as well: the empty table then stays for the life of the process and the
  // open is not tried again.
  static const Icu icu = Load();
  return icu;
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    // The decoded size must be at least 1 even for an invalid byte, or the loop would not end.
    s.remove_prefix(static_cast<size_t>(d.size));
    if (d.rune < 0x80) {
      char c = static_cast<char>(d.rune);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    utf8::AppendRune(out, ToLowerRune(d.rune));
  }
  return out;
}

char32_t ToUpperRune(char32_t rune) {
  if (rune < 0x80) return rune >= 'a' && rune <= 'z' ? rune - 'a' + 'A' : rune;
  const Icu& icu = Lib();
  return icu.to_upper != nullptr ? static_cast<char32_t>(icu.to_upper(static_cast<UChar32>(rune))) : rune;
}

char32_t ToLowerRune(char32_t rune) {
  if (rune < 0x80) return rune >= 'A' && rune <= 'Z' ? rune - 'A' + 'a' : rune;
  const Icu& icu = Lib();
  return icu.to_lower != nullptr ? static_cast<char32_t>(icu.to_lower(static_cast<UChar32>(rune))) : rune;
}

int8_t CharType(char32_t rune) {
  const Icu& icu = Lib();
  return icu.char_type != nullptr ? icu.char_type(static_cast<UChar32>(rune)) : int8_t{U_UNASSIGNED};
}

int EastAsianWidth(char32_t rune) {
  const Icu& icu = Lib();
  return icu.int_property != nullptr ? icu.int_property(static_cast<UChar32>(rune), UCHAR_EAST_ASIAN_WIDTH)
                                     : int{U_EA_NEUTRAL};
}

bool IsUWhiteSpace(char32_t rune) {
  const Icu& icu = Lib();
  return icu.is_white_space != nullptr && icu.is_white_space(static_cast<UChar32>(rune)) != 0;
}

}  // namespace base
