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

}  // namespace
}  // namespace base
