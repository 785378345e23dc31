// The names of session files: "session-" and the local time of the session's first save
// ("session-20060102-150405.json"), then "-2", "-3" ... before ".json" for later sessions of the
// same second, and the order they list in. Pure functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vyx::store {

using TimePoint = std::chrono::system_clock::time_point;

// "20060102-150405": t in local time, as a session file's name carries it.
std::string Stamp(TimePoint t);

// The time a session file name carries: the rest after "session-" and before ".json", or, for
// names like "session-...-2.json", the part before the last "-"; none for other names and for a
// time the clock cannot hold.
std::optional<TimePoint> WhenOf(std::string_view name);

// Whether a lists before b: names that carry a time first, newest time first and, within one
// second, the greatest "-N" suffix first (the plain name counts as 1); then the other names in
// descending byte order.
bool Newer(const std::string& a, const std::string& b);

}  // namespace vyx::store
