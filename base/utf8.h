// UTF-8 helpers over byte strings. An invalid byte decodes as U+FFFD of size one, and counts as
// one character everywhere ("characters" and "runes" mean code points).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;
  int size;  // bytes consumed; 1 for an invalid byte; 0 only for empty input
};

// Decodes the first code point of s.
Decoded DecodeRune(std::string_view s);
// Whether s is the start of a valid sequence that lacks its last bytes ("\xe4\xb8" of "中"): more
// input may complete it.
bool CutShort(std::string_view s);
// Decodes the last code point of s.
Decoded DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t rune);
std::string EncodeRune(char32_t rune);
bool Valid(std::string_view s);
size_t RuneCount(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view s);
// The first n characters, re-encoded (invalid bytes become U+FFFD).
std::string FirstRunes(std::string_view s, size_t n);
// The largest prefix of at most max_bytes bytes that does not split a valid sequence.
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);
// The largest suffix of at most max_bytes bytes that does not begin with a continuation byte.
std::string_view TailBytes(std::string_view s, size_t max_bytes);

// Appends the three-byte form of a UTF-16 surrogate (0xD800 to 0xDFFF), which is not valid UTF-8:
// how a reader of escaped text ("\ud83d") keeps half of a pair for a PieceJoiner to complete.
void AppendSurrogate(std::string& out, char16_t unit);

// Joins text that arrives in pieces which may cut a character in two: the bytes of one UTF-8
// sequence across pieces, or the two halves of a surrogate pair in their three-byte forms
// (AppendSurrogate). Append writes valid UTF-8 only: a character once its last part has arrived,
// an invalid byte as U+FFFD, a surrogate without its other half as one U+FFFD; what may still be
// completed (an incomplete sequence or a high surrogate at the end of the piece) waits for the
// next piece. Finish writes what still waits as U+FFFD: one per byte of an incomplete sequence (as
// Sanitize would), one for a surrogate. One object per stream of pieces; not for concurrent use.
class PieceJoiner {
 public:
  void Append(std::string& out, std::string_view piece);
  void Finish(std::string& out);

 private:
  std::string waiting_;
};

}  // namespace base::utf8
