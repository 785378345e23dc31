/*
 * Checks case mapping and character properties against the real ICU library, which must be
 * installed: on the fallbacks U+00C9 would keep its case and U+3000 would not count as white
 * space.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace base {
namespace {

TEST(ToLowerUnicodeTest, MapsEveryScriptAndReplacesInvalidBytes) {
  EXPECT_EQ(ToLowerUnicode("ABC xyz 123"), "abc xyz 123");
  // Simple mapping sees one code point at a time, so the last sigma becomes σ and not the
  // word-final ς.
  EXPECT_EQ(ToLowerUnicode("ÄÖÜ ΣΑΣ КИРИЛЛИЦА"), "äöü σασ кириллица");
  EXPECT_EQ(ToLowerUnicode("中文Ａ"), "中文ａ");  // full-width A has a lower-case form too
  EXPECT_EQ(ToLowerUnicode("A\xffZ"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(ToLowerUnicode(""), "");
}

TEST(ToUpperRuneTest, MapsOneCodePoint) {
  EXPECT_EQ(ToUpperRune(U'a'), U'A');
  EXPECT_EQ(ToUpperRune(U'\u00e9'), U'\u00c9');
  EXPECT_EQ(ToUpperRune(U'1'), U'1');
  EXPECT_EQ(ToUpperRune(U'\u4e2d'), U'\u4e2d');
}

TEST(CharacterPropertiesTest, ComeFromIcu) {
  EXPECT_EQ(ToLowerRune(U'\u00c9'), U'\u00e9');
  EXPECT_EQ(ToLowerRune(U'Q'), U'q');
  EXPECT_EQ(CharType(U'\u0301'), U_NON_SPACING_MARK);
  EXPECT_EQ(CharType(U'\u4e2d'), U_OTHER_LETTER);
  EXPECT_EQ(CharType(U'a'), U_LOWERCASE_LETTER);
  EXPECT_EQ(EastAsianWidth(U'\u4e2d'), U_EA_WIDE);
  EXPECT_EQ(EastAsianWidth(U'\uff21'), U_EA_FULLWIDTH);
  EXPECT_EQ(EastAsianWidth(U'\u00e9'), U_EA_AMBIGUOUS);
  EXPECT_TRUE(IsUWhiteSpace(U'\u3000'));
  EXPECT_TRUE(IsUWhiteSpace(U'\u00a0'));
  // Zero width space lacks the White_Space property despite its name.
  EXPECT_FALSE(IsUWhiteSpace(U'\u200b'));
}

}  // namespace
}  // namespace base
