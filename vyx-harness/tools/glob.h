// Glob patterns and the glob tool. A pattern is matched against paths relative to a search root:
// without "/" it matches the base name at any depth; with "/" it is matched segment by segment,
// where a segment that is exactly "**" stands for zero or more whole segments. Within a segment "*"
// matches any run of characters, "?" one UTF-8 character, "\" makes the next character literal and
// "[...]" matches one character of a class ("^" negates; a leading "!" is an ordinary member).
// Braces are expanded first, in passes, giving up (the pattern taken literally) when a pass would
// produce more than 128 patterns. A malformed pattern matches nothing. Pure functions, except
// GlobFiles and the handler, which read the file system.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vyx-harness/tools/registry.h"
#include "vyx-harness/tools/walk.h"

namespace vyx::tools {

class FsPolicy;
class Artifacts;

inline constexpr size_t kGlobShown = 100;
inline constexpr size_t kBraceExpansionCap = 128;

// Matches one path segment (no "/") against one pattern segment. A malformed pattern gives an error
// reading "syntax error in pattern".
base::Result<bool> MatchSegment(std::string_view pattern, std::string_view name);

// The brace expansions of a pattern, in order; {pattern} when it has no group or expanding it
// would pass the cap.
std::vector<std::string> ExpandBraces(std::string_view pattern);

// Matches a relative path ("/"-separated) against one expanded pattern (see the file comment).
bool MatchGlob(std::string_view pattern, std::string_view rel);

// Whether any brace expansion of include matches the base name.
bool MatchInclude(std::string_view include, std::string_view base_name);

// Checks that every brace expansion of include is well formed; the first malformed one gives
// "syntax error in pattern".
base::Status ValidGlob(std::string_view include);

// The relative paths of the files below root matching pattern: newest modification time first,
// equal times in byte order of the paths. Fails only with the context's error once it is done.
base::Result<std::vector<std::string>> GlobFiles(const base::Context& ctx, std::string_view pattern,
                                                 const WalkRoot& root);

// The "glob" tool. Without "path" it searches the workspace; with one, the policy's read check
// decides (and resolves it). Lists up to 100 paths inline; more are saved to the artifacts store
// in full. policy and artifacts may be null (no read limit; long lists then fail to save).
Handler GlobHandler(std::string workspace, std::shared_ptr<FsPolicy> policy,
                    std::shared_ptr<Artifacts> artifacts);

// "" for 1, else "s".
std::string Plural(size_t n);

}  // namespace vyx::tools
