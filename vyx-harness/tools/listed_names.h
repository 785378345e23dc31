// Names of files as the tools show them and take them back. A name that is not UTF-8 (a Latin-1
// "caf\xe9.txt") cannot travel in a tool's JSON as it is: the search tools show each byte that is
// not part of a valid character as "\xHH", and the tools that take a path read such an escape back
// when the path as written names nothing. So every name a tool lists can be used by the others, and
// a write to a listed name reaches that file instead of making a look-alike beside it.
// Every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vyx::tools {

// name with every byte that is not part of a valid UTF-8 character written as "\xHH" (lower-case
// hex); a valid name is returned as it is.
std::string ShownName(std::string_view name);

// The path a tool should use for path (absolute and clean): path itself when it exists, or when it
// holds no escape ShownName would write; else the path the escapes stand for, when it or its folder
// exists (a new file in a listed folder); else path.
std::string UnescapedPath(const std::string& path);

}  // namespace vyx::tools
