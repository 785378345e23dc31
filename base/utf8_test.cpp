/*
 * Checks the UTF-8 helpers and PieceJoiner against literal byte strings, mostly at the edges of
 * the valid ranges. Decoding is table-driven, with both the rune and the consumed size compared,
 * since the size tells an invalid byte from a real U+FFFD. The joiner's cases feed a list of
 * pieces through one object and look at the output before and after Finish.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace base::utf8 {
namespace {

TEST(Utf8Test, DecodeRuneTable) {
  struct Case {
    // A std::string and not a C string, so that the case of a single NUL byte keeps its length of
    // 1.
    std::string in;
    char32_t rune;
    int size;
  };
  const Case cases[] = {
      {"", kReplacement, 0},
      {"a", 'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", kReplacement, 1},              // lone continuation
      {"\xc0\x80", kReplacement, 1},          // overlong NUL
      {"\xc1\xbf", kReplacement, 1},          // overlong
      {"\xe0\x9f\xbf", kReplacement, 1},      // overlong three-byte
      {"\xed\xa0\x80", kReplacement, 1},      // surrogate
      {"\xed\x9f\xbf", 0xD7FF, 3},            // just below the surrogates
      {"\xf0\x8f\xbf\xbf", kReplacement, 1},  // overlong four-byte
      {"\xf4\x90\x80\x80", kReplacement, 1},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", kReplacement, 1},
      {"\xe2\x82", kReplacement, 1},          // truncated
      {"\xe2\x28\xa1", kReplacement, 1},      // bad continuation
  };
  for (const auto& c : cases) {
    Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, DecodeLastRune) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  };
  // In the case of five 0x80 bytes the walk back stops after four, at index 1; the one byte
  // decoded there does not reach the end, so the last byte counts as invalid.
  const Case cases[] = {
      {"", kReplacement, 0},         {"ab", 'b', 1},
      {"a\xe4\xb8\xad", 0x4E2D, 3},  {"\xe4\xb8\xad\xb8", kReplacement, 1},
      {"a\xe4\xb8", kReplacement, 1}, {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\x80\x80\x80\x80\x80", kReplacement, 1},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, CutShort) {
  // F4 8F can still become U+10FFFF, whereas F4 90 in the list below is out of range whatever
  // follows.
  for (std::string s : {"\xc3", "\xe4", "\xe4\xb8", "\xf0\x9f", "\xf0\x9f\x98", "\xf4\x8f"}) {
    EXPECT_TRUE(CutShort(s)) << testing::PrintToString(s);
  }
  // Whole, empty, ASCII, invalid leads and invalid second bytes.
  for (std::string s : {"", "a", "\xc3\xa9", "\xe4\xb8\xad", "\x80", "\xc0", "\xff", "\xe0\x80", "\xed\xa0",
                        "\xf4\x90", "\xe4\x41", "\xf0\x9f\x41"}) {
    EXPECT_FALSE(CutShort(s)) << testing::PrintToString(s);
  }
}

TEST(Utf8Test, CountSanitizeClip) {
  const std::string mixed = "a\xff中\xe2\x82z";  // a, bad, 中, bad, bad, z
  EXPECT_FALSE(Valid(mixed));
  EXPECT_TRUE(Valid("中文 ok"));
  // The cut sequence E2 82 counts as two characters, one for each byte.
  EXPECT_EQ(RuneCount(mixed), 6u);
  EXPECT_EQ(Sanitize(mixed), "a\uFFFD中\uFFFD\uFFFDz");
  EXPECT_EQ(FirstRunes(mixed, 3), "a\uFFFD中");
  // A count beyond the end takes the whole text, and invalid bytes are replaced just as Sanitize
  // does it.
  EXPECT_EQ(FirstRunes(mixed, 100), Sanitize(mixed));
  EXPECT_EQ(FirstRunes(mixed, 0), "");

  EXPECT_EQ(TruncateBytes("a中b", 1), "a");
  EXPECT_EQ(TruncateBytes("a中b", 3), "a");
  EXPECT_EQ(TruncateBytes("a中b", 4), "a中");
  EXPECT_EQ(TruncateBytes("a中b", 99), "a中b");
  EXPECT_EQ(TruncateBytes("a\xff\xffz", 3), "a\xff\xff");  // invalid bytes are one-byte units
  EXPECT_EQ(TailBytes("a中b", 1), "b");
  EXPECT_EQ(TailBytes("a中b", 3), "b");  // never from inside the character
  EXPECT_EQ(TailBytes("a中b", 4), "中b");
  EXPECT_EQ(TailBytes("a中b", 99), "a中b");

  EXPECT_EQ(EncodeRune(0x1F600), "😀");
  EXPECT_EQ(EncodeRune(0xD800), "\uFFFD");
  EXPECT_EQ(EncodeRune(0x110000), "\uFFFD");
  std::string out = "x";
  // 0x7FF is the last code point that fits in two bytes; the "x" already in out must stay.
  AppendRune(out, 0x7FF);
  EXPECT_EQ(out, "x\xdf\xbf");
}

// Builds the three-byte form of one half, which EncodeRune cannot give because it turns surrogates
// into U+FFFD.
std::string Surrogate(char16_t unit) {
  std::string out;
  AppendSurrogate(out, unit);
  return out;
}

// Pieces joined: what Append has written after all of them, and what Finish adds.
TEST(Utf8Test, PieceJoinerCompletesCharactersCutAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    // The text in out after the last Append, and then only what Finish adds to it.
    std::string appended, finished;
  };
  // The two halves of U+1F600, the 😀 expected below.
  const std::string high = Surrogate(0xD83D), low = Surrogate(0xDE00);
  const std::vector<Case> cases = {
      {{"a\xe4", "\xb8", "\xad", "b"}, "a中b", ""},
      {{"\xf0", "\x9f", "\x98", "\x80"}, "😀", ""},
      {{"x" + high, low + "y"}, "x😀y", ""},
      {{high, "", low}, "😀", ""},
      {{"a\xe4\xb8"}, "a", "\uFFFD\uFFFD"},              // never completed
      {{"a" + high}, "a", "\uFFFD"},
      {{high, "b"}, "\uFFFDb", ""},                       // a high half without its low half
      {{low + "c"}, "\uFFFDc", ""},                       // a low half alone
      {{"\xe4", "z"}, "\uFFFDz", ""},                     // a sequence that did not go on
      {{"\xff\x80ok", "\xc3"}, "\uFFFD\uFFFDok", "\uFFFD"},  // invalid bytes stay one each
      {{"plain ", "中文"}, "plain 中文", ""},
  };
  for (const Case& c : cases) {
    // A new joiner for each case, since bytes left waiting would run into the next one.
    PieceJoiner joiner;
    std::string out;
    for (const std::string& p : c.pieces) joiner.Append(out, p);
    // Compared before Finish, so that text held back too long, or written too early, shows here.
    EXPECT_EQ(out, c.appended) << testing::PrintToString(c.pieces);
    joiner.Finish(out);
    EXPECT_EQ(out, c.appended + c.finished) << testing::PrintToString(c.pieces);
    // Holds for every case, also those whose pieces have lone surrogates or invalid bytes.
    EXPECT_TRUE(Valid(out));
  }
}

}  // namespace
}  // namespace base::utf8
