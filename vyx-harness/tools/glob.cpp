/*
 * Matches file paths against glob patterns and provides the tool handler that lists matching
 * files. A pattern is first expanded into brace-free alternatives; MatchGlob then tests a path
 * either by base name or segment by segment, and MatchSegment does the character work by cutting
 * the pattern into a star and the literal chunk after it. GlobFiles applies this during a
 * directory walk and sorts the hits newest first. GlobHandler decodes the arguments, chooses the
 * root and formats the reply, saving long lists as an artifact. The matching functions keep no
 * state between calls.
 */
#include "vyx-harness/tools/glob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/tools/artifacts.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/listed_names.h"
#include "vyx-harness/tools/search_root.h"
#include "vyx-harness/tools/walk.h"

namespace vyx::tools {
namespace {

constexpr std::string_view kBadPattern = "syntax error in pattern";

base::Error BadPattern() { return base::Error(std::string(kBadPattern), base::ErrorKind::kInvalidArgument); }

// One member of a class: a character other than "\", "-" and "]", or "\" and any character.
base::Result<char32_t> ClassMember(std::string_view* chunk) {
  std::string_view c = *chunk;
  if (c.empty() || c[0] == '-' || c[0] == ']') return base::Err(BadPattern());
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return base::Err(BadPattern());
  }
  base::utf8::Decoded d = base::utf8::DecodeRune(c);
  // A decoding failure yields the replacement rune with size 1. A real U+FFFD in the pattern takes
  // three bytes and is accepted.
  bool invalid = d.rune == base::utf8::kReplacement && d.size == 1;
  c.remove_prefix(static_cast<size_t>(d.size));
  // A class needs at least its "]" after a member, so an empty remainder is an error. This also
  // lets MatchChunk look at chunk[0] after each successful call without checking for empty.
  if (invalid || c.empty()) return base::Err(BadPattern());
  *chunk = c;
  return d.rune;
}

// Splits off the next run of stars and the literal chunk after it.
void ScanChunk(std::string_view* pattern, bool* star, std::string_view* chunk) {
  // For "a*b" the first call gives no star, chunk "a" and leaves "*b"; the second gives a star,
  // chunk "b" and leaves nothing. A run of several stars counts as one.
  std::string_view p = *pattern;
  *star = false;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    *star = true;
  }
  // A star inside brackets is an ordinary member and must not end the chunk.
  bool in_range = false;
  size_t i = 0;
  for (; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      // Skipping the escaped character keeps "\*" inside the chunk. A lone trailing backslash also
      // stays in it, so that MatchChunk can report it.
      if (i + 1 < p.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  *chunk = p.substr(0, i);
  *pattern = p.substr(i);
}

// Matches chunk at the start of s. On success *rest is what is left of s. Keeps checking the
// chunk's syntax after a mismatch so that malformed patterns are always reported.
base::Result<bool> MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    // Running out of input is a mismatch. Every later access to s is guarded by this flag, so s[0]
    // is never read when s is empty.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          base::utf8::Decoded d = base::utf8::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(static_cast<size_t>(d.size));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        // "]" closes the class only after at least one member. "[]" therefore reaches ClassMember,
        // which rejects it.
        int ranges = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          VYX_ASSIGN_OR_RETURN(char32_t lo, ClassMember(&chunk));
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            VYX_ASSIGN_OR_RETURN(hi, ClassMember(&chunk));
          }
          // A reversed range such as "z-a" is not an error; it just matches nothing.
          if (lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        // Consumes one whole UTF-8 character, so "?" matches a multi-byte letter once.
        if (!failed) s.remove_prefix(static_cast<size_t>(base::utf8::DecodeRune(s).size));
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return base::Err(BadPattern());
        // The escaped character is now at the front and is compared literally, even if it is "*",
        // "?" or "[".
        [[fallthrough]];
      default:
        if (!failed) {
          // Comparing single bytes is enough for multi-byte literals, because their bytes are
          // checked one after another.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return false;
  *rest = s;
  return true;
}

// The position just after the "}" closing the group that opens at open, or npos.
size_t BraceGroupEnd(std::string_view text, size_t open) {
  // The opening brace is already counted. In "{a,{b,c}}d" with open 0, the inner group raises the
  // depth to 2, and the "}" at index 8 brings it to 0, giving 9.
  int depth = 1;
  bool in_class = false;
  for (size_t i = open + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (!in_class && c == '{') {
      ++depth;
    } else if (!in_class && c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Splits the inside of a brace group at commas that are not escaped, nested or in a class. Empty
// pieces are kept: ",b" gives "" and "b", so "x{,b}" expands to "x" and "xb". Text without such a
// comma comes back as one piece, which makes "{a}" expand to "a".
std::vector<std::string> SplitTopCommas(std::string_view text) {
  std::vector<std::string> parts;
  int depth = 0;
  bool in_class = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      in_class = !in_class;
    } else if (c == ']') {
      in_class = !in_class;
    } else if (!in_class && c == '{') {
      ++depth;
    } else if (!in_class && c == '}') {
      --depth;
    } else if (c == ',' && depth == 0 && !in_class) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.emplace_back(text.substr(std::min(start, text.size())));
  return parts;
}

// The offsets index the text that was scanned, so they may only be used to cut that same string.
// The alternatives are copies.
struct BraceGroup {
  size_t open;
  size_t end;  // just after "}"
  std::vector<std::string> alternatives;
};

// The first brace group of text that closes, skipping escapes and classes.
std::optional<BraceGroup> FirstExpandable(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      // The class is skipped whole, so a brace inside it opens no group: "[{]a" has nothing to
      // expand.
      size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) ++j;
      if (j < text.size() && text[j] == ']') ++j;
      while (j < text.size() && text[j] != ']') {
        if (text[j] == '\\') ++j;
        ++j;
      }
      if (j >= text.size()) return std::nullopt;  // an unclosed class ends the scan
      i = j;
    } else if (c == '{') {
      size_t end = BraceGroupEnd(text, i);
      // An unclosed "{" stays literal, but the scan goes on behind it: "{a{b,c}" still expands to
      // "{ab" and "{ac".
      if (end == std::string_view::npos) continue;
      // end lies past the closing brace, so the inner length is end - i - 2. For "{a,b}" at 0, end
      // is 5 and the three characters "a,b" are split.
      return BraceGroup{i, end, SplitTopCommas(text.substr(i + 1, end - i - 2))};
    }
  }
  return std::nullopt;
}

// Returns at least one element, and empty segments are kept: "a//b" gives "a", "" and "b". The
// views point into s, which must outlive them.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// "**" segments stand for zero or more whole path segments; other segments match one each.
bool MatchSegs(const std::vector<std::string_view>& pats, const std::vector<std::string_view>& segs) {
  // ok[j]: the pattern segments matched so far can end just before path segment j.
  const size_t n = segs.size();
  std::vector<char> ok(n + 1, 0), next(n + 1, 0);
  ok[0] = 1;
  for (std::string_view p : pats) {
    std::fill(next.begin(), next.end(), 0);
    if (p == "**") {
      bool any = false;
      for (size_t j = 0; j <= n; ++j) {
        // Once one end position is reachable, "**" makes it and every later one reachable.
        // Including j itself covers the case of zero segments.
        any = any || ok[j];
        next[j] = any;
      }
    } else {
      for (size_t j = 0; j < n; ++j) {
        if (!ok[j]) continue;
        // A malformed segment counts as a mismatch here; the error is not passed on.
        auto m = MatchSegment(p, segs[j]);
        if (m && *m) next[j + 1] = 1;
      }
    }
    ok.swap(next);
  }
  return ok[n] != 0;
}

}  // namespace

base::Result<bool> MatchSegment(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(&pattern, &star, &chunk);
    // A trailing star takes the whole remaining name, but does not cross a slash.
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest;
    auto ok = MatchChunk(chunk, name, &rest);
    // The chunk is tried at the current position first, which covers a star that matches nothing.
    // The last chunk must also use up the name, otherwise "a" would match "ab".
    if (ok && *ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (!ok) return base::Err(ok.error());
    bool matched = false;
    if (star) {
      // Lets the star take one more byte each round, stopping at a slash. The first fit is kept
      // for a chunk that is not the last, since a later star can absorb whatever follows.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto m = MatchChunk(chunk, name.substr(i + 1), &rest);
        if (m && *m) {
          // The last chunk has to end where the name ends. For "*.cc" and "a.cc.cc" the first
          // ".cc" leaves ".cc" over, so the search moves on to the second.
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          matched = true;
          break;
        }
        if (!m) return base::Err(m.error());
      }
    }
    if (matched) continue;
    // Before answering no, make sure the rest of the pattern is well formed.
    while (!pattern.empty()) {
      ScanChunk(&pattern, &star, &chunk);
      std::string_view unused;
      auto m = MatchChunk(chunk, "", &unused);
      if (!m) return base::Err(m.error());
    }
    return false;
  }
  // The pattern is used up, so the name must be too. An empty pattern matches only an empty name.
  return name.empty();
}

// Each round replaces the first group of every entry, and nested groups surface in later rounds:
// "{a,{b,c}}" becomes "a" and "{b,c}", then "a", "b" and "c". It ends when a round finds nothing
// to expand.
std::vector<std::string> ExpandBraces(std::string_view pattern) {
  std::vector<std::string> list{std::string(pattern)};
  while (true) {
    std::vector<std::string> next;
    bool expanded = false;
    for (const std::string& entry : list) {
      auto group = FirstExpandable(entry);
      if (!group) {
        next.push_back(entry);
        continue;
      }
      expanded = true;
      std::string_view e = entry;
      for (const std::string& alt : group->alternatives) {
        next.push_back(std::string(e.substr(0, group->open)) + alt + std::string(e.substr(group->end)));
      }
    }
    if (!expanded) return list;
    // Nested or repeated groups multiply, so growth is checked after each round. Beyond the cap
    // the result is the original pattern alone, whose braces then match as literal characters.
    if (next.size() > kBraceExpansionCap) return {std::string(pattern)};
    list = std::move(next);
  }
}

bool MatchGlob(std::string_view pattern, std::string_view rel) {
  if (pattern.find('/') == std::string_view::npos) {
    size_t slash = rel.rfind('/');
    std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    auto m = MatchSegment(pattern, base);
    return m && *m;
  }
  return MatchSegs(SplitSlash(pattern), SplitSlash(rel));
}

bool MatchInclude(std::string_view include, std::string_view base_name) {
  for (const std::string& p : ExpandBraces(include)) {
    auto m = MatchSegment(p, base_name);
    // Alternatives are independent: a malformed one is passed over and another can still match.
    if (m && *m) return true;
  }
  return false;
}

base::Status ValidGlob(std::string_view include) {
  for (const std::string& p : ExpandBraces(include)) {
    // The empty name serves only to drive the parser. MatchSegment and MatchChunk keep reading the
    // pattern after a mismatch, so a syntax error anywhere in it surfaces; the match result itself
    // is ignored.
    auto m = MatchSegment(p, "");
    if (!m) return base::Err(m.error());
  }
  return base::Ok();
}

std::string Plural(size_t n) { return n == 1 ? "" : "s"; }

base::Result<std::vector<std::string>> GlobFiles(const base::Context& ctx, std::string_view pattern,
                                                 const WalkRoot& root) {
  // Expanded once, before the walk, since the filter runs for many paths. The lambda refers to
  // this vector, which has to live until WalkFiles returns.
  std::vector<std::string> patterns = ExpandBraces(pattern);
  auto matches = [&](const std::string& rel, EntryKind) {
    for (const std::string& p : patterns) {
      if (MatchGlob(p, rel)) return true;
    }
    return false;
  };
  VYX_ASSIGN_OR_RETURN(std::vector<WalkEntry> entries, WalkFiles(ctx, root, matches, true));

  // Newest first, with nanoseconds deciding within the same second. The path breaks remaining
  // ties, so the order does not depend on the order of the walk.
  std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.rel < b.rel;
  });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (WalkEntry& e : entries) out.push_back(std::move(e.rel));
  return out;
}

namespace {

struct GlobArgs {
  std::string pattern;
  std::string path;
};

base::Status FromJson(const base::Json& json, GlobArgs* out) {
  VYX_RETURN_IF_ERROR(ReadField(json, "pattern", &out->pattern));
  VYX_RETURN_IF_ERROR(ReadField(json, "path", &out->path));
  return base::Ok();
}

}  // namespace

// The returned handler shares ownership of the policy and the artifact store, so both live as long
// as it does. The calls inside get plain pointers.
Handler GlobHandler(std::string workspace, std::shared_ptr<FsPolicy> policy,
                    std::shared_ptr<Artifacts> artifacts) {
  return [workspace = std::move(workspace), policy = std::move(policy), artifacts = std::move(artifacts)](
             const base::Context& ctx, std::string_view arguments) -> base::Result<Result> {
    GlobArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    if (args.pattern.empty()) return base::Errf("pattern is required");
    VYX_ASSIGN_OR_RETURN(WalkRoot root, SearchRoot(workspace, policy.get(), args.path));
    VYX_ASSIGN_OR_RETURN(std::vector<std::string> paths, GlobFiles(ctx, args.pattern, root));
    if (paths.empty()) return TextResult("no files matched");
    // Names are converted for display only after matching and sorting, which need the real paths.
    // The saved list contains the converted names too.
    for (std::string& p : paths) p = ShownName(p);
    // A list of exactly kGlobShown paths is still shown in full, and no artifact is written.
    if (paths.size() <= kGlobShown) {
      return TextResult(fmt::format("{}\n({} path{}, modification-time order)", base::Join(paths, "\n"),
                                    paths.size(), Plural(paths.size())));
    }
    std::string all;
    for (const auto& p : paths) {
      all += p;
      all += '\n';
    }
    // Saving comes before the reply because the reply names the saved location. If it fails, the
    // call returns that error instead of a shortened list.
    VYX_ASSIGN_OR_RETURN(std::string saved, SaveArtifact(artifacts.get(), "glob", all));
    // More than kGlobShown paths are certain here because of the early return above, so the end
    // iterator stays within the vector.
    std::vector<std::string> first(paths.begin(), paths.begin() + kGlobShown);
    return TextResult(fmt::format(
        "{} paths matched (modification-time order); first {}:\n{}\n\nthe complete sorted list was "
        "saved to {}",
        paths.size(), kGlobShown, base::Join(first, "\n"), saved));
  };
}

}  // namespace vyx::tools
