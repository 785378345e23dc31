/*
 * Shortens text by code points and picks out a non-blank line; trimming comes before clipping, so
 * outer white space uses up none of the limit.
 */
#include "vyx-harness/term/clip.h"

#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace vyx::term {

std::string ClipRunes(std::string_view s, int n) {
  size_t limit = n < 0 ? 0 : static_cast<size_t>(n);
  if (base::utf8::RuneCount(s) <= limit) return std::string(s);
  std::string out = base::utf8::FirstRunes(s, limit);
  // Added on top of the limit: "abcd" with n = 3 becomes four characters, "abc…".
  out += kEllipsis;
  return out;
}

std::string FirstLine(std::string_view s, int n) {
  for (const std::string& part : base::Split(s, "\n")) {
    std::string line = base::TrimSpace(part);
    if (!line.empty()) return n > 0 ? ClipRunes(line, n) : line;
  }
  return "";
}

std::string LastLine(std::string_view s) {
  std::vector<std::string> parts = base::Split(s, "\n");
  // Walks from the end, so trailing blank lines are passed over first.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string line = base::TrimSpace(*it);
    if (!line.empty()) return line;
  }
  return "";
}

}  // namespace vyx::term
