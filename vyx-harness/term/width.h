// Display width and wrapping of terminal text. A character takes 0, 1 or 2 columns by one fixed
// rule set: controls, and the marks and format characters of Unicode 15.0 (Mn, Me, Cf), are 0;
// the wide ranges (CJK, Hangul, fullwidth forms, the emoji blocks a terminal draws double) and
// every East_Asian_Width W or F character are 2; everything else is 1. Invalid UTF-8 reads as one
// U+FFFD per bad byte (width 1).
//
// An escape sequence here is ESC and everything up to and including the next ASCII letter, "\" or
// "~"; it takes no columns. All functions are pure and safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx::term {

int RuneWidth(char32_t r);
// Whether r lies in one of the fixed double-width ranges (East_Asian_Width aside).
bool IsWide(char32_t r);

// Calls visit(r, in_escape) for every character of s in order (the ESC and the final character of
// a sequence count as inside it) while visit returns true.
void ForEachRune(std::string_view s, const std::function<bool(char32_t, bool)>& visit);

// The columns of s outside escape sequences.
int StringWidth(std::string_view s);
// s without its escape sequences (invalid bytes come out as U+FFFD).
std::string StripANSI(std::string_view s);

// s cut to at most n display columns followed by "…" when it is wider than n; unchanged otherwise.
// Never cuts inside an escape sequence or a wide character; sequences after the cut are dropped,
// and a style left open at the cut is closed with ESC "[0m" after the "…". n < 0 counts as 0.
std::string ClipWidth(std::string_view s, int n);

// Wrap of s to width columns (below 1 counts as 1), splitting on LF first. Lines break after a
// blank (a blank where the line is full is dropped for the break) or before and after a wide
// character, so a word moves to the next line whole; a word wider than the line is cut by
// characters. Colour and style sequences stay in force across breaks: a broken piece ends with
// ESC "[0m" and the next one re-opens the styles active at the break. A line that fits comes back
// unchanged.
std::vector<std::string> Wrap(std::string_view s, int width);
// One line of Wrap (no LF in it).
std::vector<std::string> WrapLine(std::string_view line, int width);

}  // namespace vyx::term
