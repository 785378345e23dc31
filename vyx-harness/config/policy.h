// The workspace policy words: "off", or a "|"-separated list of "read-workspace" and
// "write-workspace". Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vyx::config {

struct PolicyFlags {
  bool write = false;
  bool read = false;
};

// Whether text gives a policy at all: an empty or blank one gives none, so that whoever reads it
// keeps the policy it would have without it (or refuses it), never reads it as "off".
bool PolicyGiven(std::string_view text);

// "" and "off" (after trimming) permit nothing. Otherwise each trimmed "|"-part sets its flag and
// unknown parts are ignored; a text naming neither word means write-workspace ("OFF" included).
PolicyFlags ParsePolicy(std::string_view text);

// True when text (trimmed) is "off", or "|"-separated parts that each read (trimmed)
// "read-workspace" or "write-workspace": a text that ParsePolicy takes word for word, not by its
// fallback for unknown words.
bool ValidPolicy(std::string_view text);

// One of "off", "read-workspace", "write-workspace", "write-workspace|read-workspace".
std::string NormalizePolicy(std::string_view text);

// Going from one policy to the other lifts a limit that the first one sets.
bool PolicyWidens(std::string_view from, std::string_view to);

}  // namespace vyx::config
