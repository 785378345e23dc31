// The desktop's version orders: of its own release folders (CompareVersion), of vyxh versions
// with their development suffix (CompareVyxhVersion), and the version a vyxh executable reports.
// The harness orders its releases by rules of its own; these are the desktop's. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::desktop {

// -1, 0 or 1. One leading "v" dropped, then dot-separated segments compared pair by pair (a
// missing one counts as "0"): a segment of digits, or digits, "-" and a suffix, compares by the
// number of any length and then its suffix (none is newer: a release is newer than its
// pre-release); any other pair by NatCompare.
int CompareVersion(std::string_view a, std::string_view b);
int CompareVersionSeg(std::string_view a, std::string_view b);

// The numeric part and the suffix of a segment, or has_number false.
struct NumHyphen {
  bool has_number = false;
  std::string_view number;
  std::string_view suffix;
};
NumHyphen SplitNumHyphen(std::string_view seg);

// Digit strings as numbers of any length (leading zeros ignored).
int CompareNumericStr(std::string_view a, std::string_view b);

// Runs of digits and of other characters compared pairwise: digit runs as numbers, a digit run
// below anything else (the end of the other text included), other runs byte by byte.
int NatCompare(std::string_view a, std::string_view b);

// names sorted newest first by CompareVersion (equal ones in no fixed order).
std::vector<std::string> NewestFirst(std::vector<std::string> names);

// A vyxh version built between releases: "0.3.1-4-gabc1234-dirty" is base "0.3.1", 4 commits.
struct VyxhVersionParts {
  std::string base;
  uint64_t commits = 0;  // saturates at the largest value
};
VyxhVersionParts SplitVyxhDevSuffix(std::string_view version);

// Base versions by CompareVersion, then the commit count.
int CompareVyxhVersion(std::string_view a, std::string_view b);

// The second field of the first line that `path --version` prints within 5 s when the first field
// begins with "vyx-harness"; empty on any failure (the program is killed at the limit).
std::string VyxhBinaryVersion(const std::string& path);

}  // namespace tavlo::desktop
