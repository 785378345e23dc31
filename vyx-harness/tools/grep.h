// The grep tool: the lines of files below a root that match a regular expression (RE2 syntax,
// leftmost-first, no back-references or look-around; linear time whatever the model sends),
// grouped by file in walk order (see walk.h). Files are searched on several threads; the output
// does not depend on that.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/context.h"
#include "base/error.h"
#include "vyx-harness/tools/registry.h"
#include "vyx-harness/tools/walk.h"

namespace vyx::tools {

class FsPolicy;
class Artifacts;

inline constexpr size_t kGrepShown = 250;
inline constexpr size_t kGrepMaxFileSize = 8 << 20;    // larger files are skipped
inline constexpr size_t kGrepBinaryProbe = 1 << 20;    // a NUL byte in this prefix skips the file

// Output lines, each followed by a line feed: for every file with a match its relative path, then
// "N:line" for each matching line (line numbers from 1, trailing carriage returns removed).
struct GrepOutput {
  std::string text;
  size_t lines = 0;
  // The files over 8 MiB that were not searched, in walk order (relative paths; the root's own
  // path when the root is that file).
  std::vector<std::string> too_large;
};

// Compiles a pattern as the tools do (errors not logged). Fails with RE2's message.
base::Result<std::unique_ptr<re2::RE2>> CompileRegex(std::string_view pattern);

// Searches the regular files below root (links, devices, pipes and sockets are skipped, and so
// are files over 8 MiB and files with a NUL byte in their first 1 MiB). Each line (split at line
// feeds; the piece after the last one counts too, even empty) is tested on its own. With a
// non-empty include, only files whose base name matches it (MatchInclude) are searched. Fails only
// with the context's error once it is done.
base::Result<GrepOutput> GrepFiles(const base::Context& ctx, const re2::RE2& re, const WalkRoot& root,
                                   std::string_view include);

// The "grep" tool: up to 250 output lines inline; beyond that the first 250 and the whole list
// saved to the artifacts store. Search root as for glob (see search_root.h).
Handler GrepHandler(std::string workspace, std::shared_ptr<FsPolicy> policy,
                    std::shared_ptr<Artifacts> artifacts);

}  // namespace vyx::tools
