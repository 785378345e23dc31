// Text formats that appear in user-visible messages, and small string helpers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// "%q": a double-quoted text with backslash escapes (\" \\ \n \t \r \a \b \f \v, \xNN for invalid
// bytes, \uNNNN / \UNNNNNNNN for non-printable characters); printable non-ASCII kept as is.
std::string Quote(std::string_view s);
// "%v" of a list of texts: "[a b c]".
std::string ListText(const std::vector<std::string>& items);
// A duration as "2m0s", "850ms", "1.5s", "1h0m0s", "0s".
std::string DurationText(std::chrono::nanoseconds d);

// RFC 3339 times. Rfc3339Nano: local time, the fraction of a second to nine digits with trailing
// zeros (and an empty fraction) left out, and the zone offset ("Z" at UTC), as in
// "2026-12-14T21:30:05.12+01:00". Rfc3339UtcSeconds: UTC in whole seconds ("2026-12-14T20:30:05Z").
std::string Rfc3339Nano(std::chrono::system_clock::time_point t);
std::string Rfc3339UtcSeconds(std::chrono::system_clock::time_point t);
// Reads an RFC 3339 time (fraction optional, "Z" or "+hh:mm"/"-hh:mm"); nullopt for other text.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

std::string TrimSpace(std::string_view s);  // Unicode white space at both ends
std::string ToLowerAscii(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);  // sep non-empty; keeps empties
// The runs of non-space text between ASCII white space (none for blank text).
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Query-component escaping as forms use it: letters, digits and "-_.~" as they are, a blank as
// "+", every other byte as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Replaces every occurrence of from (non-empty) with to.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace base
