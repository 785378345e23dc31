/*
 * Two paths drop the lines that match one shared pattern: the filter handles output as it arrives,
 * and the sanitizer rewrites a log already on disk. A write may end in the middle of a line, so
 * the filter holds the unfinished tail until its newline, the size limit or Flush. Flush has to
 * come after the last write, or a short last line stays in the filter.
 */
#include "tavlo/pkg/vyxhserver/token_filter.h"

#include <re2/re2.h>

#include "base/fs.h"
#include "base/text.h"
#include "tavlo/internal/atomicfile/atomicfile.h"

namespace tavlo::vyxhserver {
namespace {

const RE2& TokenLine() {
  // Compiled on first use and never deleted, so the returned reference stays valid until the
  // process ends.
  static const RE2* re = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2(R"((?m)^\s*令牌:\s*\S+)", options);
  }();
  return *re;
}

}  // namespace

bool HasTokenLine(std::string_view text) { return RE2::PartialMatch(text, TokenLine()); }

void TokenLineFilter::Write(std::string_view bytes) {
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending_.data() + start, nl - start);
    if (!HasTokenLine(line)) sink_(std::string_view(pending_.data() + start, nl - start + 1));
  }
  pending_.erase(0, start);
  if (pending_.size() > kMaxPending) {
    sink_(pending_);
    pending_.clear();
  }
}

void TokenLineFilter::Flush() {
  if (pending_.empty()) return;
  std::string rest = std::move(pending_);
  pending_.clear();
  if (!HasTokenLine(rest)) sink_(rest);
}

base::Status SanitizeServerLog(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text || !HasTokenLine(*text)) return base::Ok();
  std::vector<std::string> kept;
  // Each line is tested by itself, and Join puts newlines only between the kept ones: "x\n令牌: t"
  // becomes "x", without a final newline.
  for (std::string& line : base::Split(*text, "\n")) {
    if (!HasTokenLine(line)) kept.push_back(std::move(line));
  }
  return atomicfile::Write(path, base::Join(kept, "\n"));
}

}  // namespace tavlo::vyxhserver
