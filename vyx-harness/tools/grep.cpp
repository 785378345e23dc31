#include "vyx-harness/tools/grep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/fs.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/tools/artifacts.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/glob.h"
#include "vyx-harness/tools/hidden_paths.h"
#include "vyx-harness/tools/listed_names.h"
#include "vyx-harness/tools/search_root.h"
#include "vyx-harness/tools/walk.h"

namespace vyx::tools {
namespace {

re2::RE2::Options ToolOptions() {
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  return opt;
}

// Whether a pattern means the same when it is searched for in a whole buffer with "^" and "$"
// meaning line starts and ends as when each line is tested alone. Text anchors (\A, \z) and flag
// groups that could switch the multi-line flag off are the exceptions; those take the slow road.
bool BufferSearchSafe(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 < p.size() && (p[i + 1] == 'A' || p[i + 1] == 'z')) return false;
      ++i;
    } else if (p[i] == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      for (size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j) {
        if (p[j] == '-') return false;
      }
    }
  }
  return true;
}

enum class Candidate { kLoaded, kTooLarge, kSkipped };

// Reads a regular file whole into buf when it is small enough, not binary and not a hard link to
// a hidden file. Opening never blocks and never follows a link, so a file swapped for a pipe or a
// link after the listing is skipped rather than waited on.
Candidate LoadCandidate(const WalkRoot& root, const std::string& rel, HiddenFileIds* hidden, std::string* buf,
                        size_t* len) {
  int fd = OpenEntry(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Candidate::kSkipped;
  base::ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || hidden->Holds(st)) return Candidate::kSkipped;
  if (static_cast<uint64_t>(st.st_size) > kGrepMaxFileSize) return Candidate::kTooLarge;
  // One byte beyond the limit tells a file that grew past it since the status call.
  size_t want = kGrepMaxFileSize + 1;
  size_t cap = std::min<size_t>(static_cast<size_t>(st.st_size) + 1, want);
  if (buf->size() < cap) buf->resize(cap);
  size_t got = 0;
  while (true) {
    if (got == buf->size()) {
      if (buf->size() >= want) break;
      buf->resize(std::min(want, buf->size() * 2));
    }
    ssize_t n = ::read(fd, buf->data() + got, buf->size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Candidate::kSkipped;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kGrepMaxFileSize) return Candidate::kTooLarge;
  if (std::memchr(buf->data(), 0, std::min(got, kGrepBinaryProbe)) != nullptr) return Candidate::kSkipped;
  *len = got;
  return Candidate::kLoaded;
}

void AppendLine(std::string* out, size_t number, std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  fmt::format_to(std::back_inserter(*out), "{}:", number);
  out->append(line);
  out->push_back('\n');
}

// Appends "N:line" for every matching line of data and returns the number of lines added.
size_t SearchBuffer(std::string_view data, const re2::RE2& line_re, const re2::RE2* buffer_re,
                    std::string* out) {
  size_t added = 0;
  const size_t n = data.size();
  if (buffer_re == nullptr) {
    size_t start = 0, number = 1;
    while (true) {
      size_t end = data.find('\n', start);
      if (end == std::string_view::npos) end = n;
      std::string_view line = data.substr(start, end - start);
      if (line_re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, nullptr,
                        0)) {
        AppendLine(out, number, line);
        ++added;
      }
      if (end == n) break;
      start = end + 1;
      ++number;
    }
    return added;
  }
  // Find a candidate anywhere in the rest of the buffer, then test the line it starts in on its
  // own: a line that matches alone also matches here, never later than its own position.
  size_t pos = 0, counted = 0, number = 1;
  while (pos <= n) {
    re2::StringPiece m;
    if (!buffer_re->Match(re2::StringPiece(data.data(), n), pos, n, re2::RE2::UNANCHORED, &m, 1)) break;
    size_t at = static_cast<size_t>(m.data() - data.data());
    size_t line_start = at == 0 ? 0 : data.rfind('\n', at - 1);
    line_start = line_start == std::string_view::npos || at == 0 ? 0 : line_start + 1;
    if (line_start < pos) line_start = pos;
    size_t line_end = data.find('\n', at);
    if (line_end == std::string_view::npos) line_end = n;
    for (const char* p = data.data() + counted;;) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(data.data() + line_start - p));
      if (nl == nullptr) break;
      ++number;
      p = static_cast<const char*>(nl) + 1;
    }
    counted = line_start;
    std::string_view line = data.substr(line_start, line_end - line_start);
    if (line_re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, nullptr,
                      0)) {
      AppendLine(out, number, line);
      ++added;
    }
    pos = line_end + 1;
  }
  return added;
}

std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<std::unique_ptr<re2::RE2>> CompileRegex(std::string_view pattern) {
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), ToolOptions());
  if (!re->ok()) return base::Err(base::Error(re->error()));
  return re;
}

base::Result<GrepOutput> GrepFiles(const base::Context& ctx, const re2::RE2& re, const WalkRoot& root,
                                   std::string_view include) {
  std::unique_ptr<re2::RE2> buffer_re;
  if (BufferSearchSafe(re.pattern())) {
    buffer_re = std::make_unique<re2::RE2>("(?m)" + re.pattern(), ToolOptions());
    if (!buffer_re->ok()) buffer_re.reset();
  }
  auto searchable = [&](const std::string& rel, EntryKind kind) {
    if (kind != EntryKind::kRegular) return false;
    return include.empty() || MatchInclude(include, BaseNameOf(EntryPath(root.path, rel)));
  };
  VYX_ASSIGN_OR_RETURN(std::vector<WalkEntry> entries, WalkFiles(ctx, root, searchable));
  std::vector<const WalkEntry*> candidates;
  candidates.reserve(entries.size());
  for (const WalkEntry& e : entries) candidates.push_back(&e);

  struct FileHits {
    std::string text;
    size_t lines = 0;
    bool too_large = false;
  };
  std::vector<FileHits> hits(candidates.size());
  HiddenFileIds hidden;
  VYX_RETURN_IF_ERROR(ParallelFor(ctx, candidates.size(), [&](size_t i) {
    thread_local std::string buf;
    size_t len = 0;
    const WalkEntry& e = *candidates[i];
    Candidate loaded = LoadCandidate(root, e.rel, &hidden, &buf, &len);
    hits[i].too_large = loaded == Candidate::kTooLarge;
    if (loaded != Candidate::kLoaded) return;
    std::string out;
    size_t added = SearchBuffer(std::string_view(buf.data(), len), re, buffer_re.get(), &out);
    if (added == 0) return;
    hits[i].text.reserve(e.rel.size() + 1 + out.size());
    hits[i].text.append(ShownName(e.rel)).push_back('\n');
    hits[i].text.append(out);
    hits[i].lines = added + 1;
  }));

  GrepOutput result;
  size_t total = 0;
  for (const FileHits& h : hits) total += h.text.size();
  result.text.reserve(total);
  for (size_t i = 0; i < hits.size(); ++i) {
    FileHits& h = hits[i];
    if (h.too_large) result.too_large.push_back(ShownName(candidates[i]->rel == "." ? root.path : candidates[i]->rel));
    result.text.append(h.text);
    result.lines += h.lines;
    std::string().swap(h.text);
  }
  return result;
}

namespace {

struct GrepArgs {
  std::string pattern;
  std::string path;
  std::string include;
};

base::Status FromJson(const base::Json& json, GrepArgs* out) {
  VYX_RETURN_IF_ERROR(ReadField(json, "pattern", &out->pattern));
  VYX_RETURN_IF_ERROR(ReadField(json, "path", &out->path));
  VYX_RETURN_IF_ERROR(ReadField(json, "include", &out->include));
  return base::Ok();
}

// A line for the model naming the files left out for their size ("" when none), so that "no
// matches" is never said of a file that was not searched.
std::string SkippedNote(const std::vector<std::string>& too_large) {
  if (too_large.empty()) return "";
  constexpr size_t kNamed = 20;
  std::vector<std::string> named(too_large.begin(), too_large.begin() + std::min(too_large.size(), kNamed));
  std::string more = too_large.size() > kNamed ? fmt::format(" and {} more", too_large.size() - kNamed) : "";
  return fmt::format("\n\n(not searched, larger than 8 MiB: {}{})", base::Join(named, ", "), more);
}

}  // namespace

Handler GrepHandler(std::string workspace, std::shared_ptr<FsPolicy> policy,
                    std::shared_ptr<Artifacts> artifacts) {
  return [workspace = std::move(workspace), policy = std::move(policy), artifacts = std::move(artifacts)](
             const base::Context& ctx, std::string_view arguments) -> base::Result<Result> {
    GrepArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    if (args.pattern.empty()) return base::Errf("pattern is required");
    auto re = CompileRegex(args.pattern);
    if (!re) return base::Errf("invalid regex: {}", re.error().Message());
    VYX_ASSIGN_OR_RETURN(WalkRoot root, SearchRoot(workspace, policy.get(), args.path));
    if (!args.include.empty()) {
      if (auto valid = ValidGlob(args.include); !valid) {
        return base::Errf("invalid include glob: {}", valid.error().Message());
      }
    }
    VYX_ASSIGN_OR_RETURN(GrepOutput found, GrepFiles(ctx, **re, root, args.include));
    std::string skipped = SkippedNote(found.too_large);
    if (found.lines == 0) return TextResult("no matches" + skipped);
    if (found.lines <= kGrepShown) {
      found.text.pop_back();  // the last line's feed
      return TextResult(std::move(found.text) + skipped);
    }
    size_t cut = 0;
    for (size_t i = 0; i < kGrepShown; ++i) cut = found.text.find('\n', cut) + 1;
    VYX_ASSIGN_OR_RETURN(std::string saved, SaveArtifact(artifacts.get(), "grep", found.text));
    return TextResult(fmt::format("{}\n\n(result capped at {} matches; the complete match list was saved to {}){}",
                                  std::string_view(found.text).substr(0, cut - 1), kGrepShown, saved, skipped));
  };
}

}  // namespace vyx::tools
