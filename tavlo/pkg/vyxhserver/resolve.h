// Finding the harness executable. Reads the file system and PATH only; any thread.
#pragma once

#include <string>
#include <vector>

namespace tavlo::vyxhserver {

// The places tried, in order: the configured value (when not empty), "vyxh" beside this program's
// own executable, ~/bin/vyxh, /opt/homebrew/bin/vyxh, /usr/local/bin/vyxh, /usr/bin/vyxh, and the
// bare name "vyxh".
std::vector<std::string> VyxhCandidates(const std::string& configured);

// A bare name is searched on PATH; any other path must exist, not be a folder and have an execute
// bit, and is returned as written. Empty when unusable.
std::string Lookup(const std::string& candidate);

// The first candidate that Lookup accepts, or empty.
std::string ResolveVyxhBin(const std::string& configured);

}  // namespace tavlo::vyxhserver
