// One-line summaries of texts: clipping to a number of characters and picking the first or last
// non-blank line. Characters are Unicode code points (an invalid byte counts as one); the cut is
// marked with "…" (U+2026). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vyx::term {

// The ellipsis that marks a cut.
inline constexpr std::string_view kEllipsis = "\u2026";

// s unchanged when it has at most n characters; otherwise its first n characters (re-encoded, so an
// invalid byte among them becomes U+FFFD) followed by "…". Escape sequences are not special: their
// bytes count as characters. A negative n clips like 0.
std::string ClipRunes(std::string_view s, int n);

// The first line of s (split on LF) that is not blank, trimmed of Unicode white space; "" when there
// is none. When n > 0 and the line has more than n characters, its first n characters and "…".
std::string FirstLine(std::string_view s, int n);

// The last line of s (split on LF) that is not blank, trimmed; "" when there is none. No limit.
std::string LastLine(std::string_view s);

}  // namespace vyx::term
