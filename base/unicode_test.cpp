#include "base/unicode.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ToLowerUnicodeTest, MapsEveryScriptAndReplacesInvalidBytes) {
  EXPECT_EQ(ToLowerUnicode("ABC xyz 123"), "abc xyz 123");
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

}  // namespace
}  // namespace base
