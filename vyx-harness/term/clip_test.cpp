/*
 * Runs the clipping and line-picking functions over tables of input and expected text, with rows
 * at the edges: a text exactly at the limit, limits of zero and below, blank input, multi-byte
 * characters and invalid bytes.
 */
#include "vyx-harness/term/clip.h"

#include <gtest/gtest.h>

#include <string>

namespace vyx::term {
namespace {

// Spelled out here rather than taken from kEllipsis, so changing that constant makes these tests
// fail.
const std::string kEll = "\u2026";

TEST(ClipRunesTest, CountsCodePoints) {
  struct Case {
    std::string in;
    int n;
    std::string want;
  };
  // The literal "a\xff" "bc" is in two pieces because b and c are hex digits and would otherwise
  // join the escape.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + kEll},
      {"abc", 0, kEll},
      {"", 0, ""},
      {"\u4e2d\u6587\u5b57", 2, "\u4e2d\u6587" + kEll},  // never cuts inside a character
      {"\u4e2d\u6587\u5b57", 3, "\u4e2d\u6587\u5b57"},
      {"\x1b[1mhi", 3, "\x1b[1" + kEll},          // escape bytes are plain characters
      {"a\xff" "bc", 2, "a\uFFFD" + kEll},        // invalid byte counts as one, re-encoded
      {"a\xff", 5, "a\xff"},                       // unchanged text keeps its bytes
      {"abc", -1, kEll},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClipRunes(c.in, c.n), c.want) << c.in << " n=" << c.n;
  }
}

TEST(FirstLineTest, FirstNonBlankLineTrimmedAndClipped) {
  struct Case {
    std::string in;
    int n;
    std::string want;
  };
  // Zero or a negative n means no limit here, so "hello world" with -3 stays whole, while
  // ClipRunes turns "abc" with -1 into the ellipsis alone.
  const Case cases[] = {
      {"\n  \n  hello  \nx", 0, "hello"},
      {"hello world", 5, "hello" + kEll},
      {"hello", 5, "hello"},
      {"hello world", -3, "hello world"},
      {"", 10, ""},
      {" \n\t\r\n", 10, ""},
      // Unicode white space: ideographic space, no-break space, NEL, en quad.
      {"\u3000\u00a0\n\u0085 \u2000title\u3000\r\nrest", 0, "title"},
      {"\u4e2d\u6587\u5b57\u5b57", 2, "\u4e2d\u6587" + kEll},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstLine(c.in, c.n), c.want) << c.in << " n=" << c.n;
  }
}

TEST(LastLineTest, LastNonBlankLineTrimmed) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a\nb\n  \n", "b"},
      {"only", "only"},
      {"", ""},
      {"\n\n \t", ""},
      {"first\n  last line \u3000", "last line"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LastLine(c.in), c.want) << c.in;
  }
  // The LF added below leaves an empty last part, which the search from the end must skip to reach
  // the x's.
  const std::string long_line(100, 'x');
  EXPECT_EQ(LastLine(long_line + "\n"), long_line);  // no limit applied
}

}  // namespace
}  // namespace vyx::term
