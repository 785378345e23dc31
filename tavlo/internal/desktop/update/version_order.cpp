/*
 * Ranks version texts and asks a vyxh executable for its own. CompareVersion cuts both texts at
 * the dots and passes each pair of segments to CompareVersionSeg, which falls back to NatCompare
 * when either lacks a leading number. CompareVyxhVersion removes the development suffix first, so
 * that its dashes do not reach the segment rules, and uses the commit count only to break a tie.
 * The segment and token views point into the caller's text and must not outlive it.
 * VyxhBinaryVersion stands apart: it runs a program under a time limit and parses the first line.
 */
#include "tavlo/internal/desktop/update/version_order.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "base/process.h"
#include "base/text.h"

namespace tavlo::desktop {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  // Empty text is no number; NatCompare relies on this to tell an exhausted side from a digit run.
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Gives at least one segment, an empty one for empty text. "v1.2.10" becomes "1", "2", "10", and
// "1..2" keeps an empty middle segment.
std::vector<std::string_view> Segments(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = v.find('.');
    out.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

// Maximal runs of digits or of other characters.
std::vector<std::string_view> Tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    // The kind is taken from the character at i itself, so the run is at least one long and the
    // outer loop moves on. "a10" gives "a" and "10".
    bool digits = IsDigit(s[i]);
    while (j < s.size() && IsDigit(s[j]) == digits) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

NumHyphen SplitNumHyphen(std::string_view seg) {
  if (AllDigits(seg)) return {true, seg, {}};
  // Cuts at the first dash, so "12-rc-1" is 12 with suffix "rc-1". "1-" gives an empty suffix and
  // so ranks like "1".
  size_t dash = seg.find('-');
  if (dash != std::string_view::npos && dash > 0 && AllDigits(seg.substr(0, dash))) {
    return {true, seg.substr(0, dash), seg.substr(dash + 1)};
  }
  return {};
}

int CompareNumericStr(std::string_view a, std::string_view b) {
  while (!a.empty() && a[0] == '0') a.remove_prefix(1);
  while (!b.empty() && b[0] == '0') b.remove_prefix(1);
  // Without leading zeros the longer number is the larger one, and at equal length byte order is
  // numeric order. "0" and "000" both shrink to nothing and are equal.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

int NatCompare(std::string_view a, std::string_view b) {
  auto ta = Tokens(a), tb = Tokens(b);
  for (size_t i = 0; i < std::max(ta.size(), tb.size()); ++i) {
    std::string_view x = i < ta.size() ? ta[i] : std::string_view();
    std::string_view y = i < tb.size() ? tb[i] : std::string_view();
    if (x == y) continue;
    bool dx = AllDigits(x), dy = AllDigits(y);
    if (dx && dy) {
      if (int c = CompareNumericStr(x, y); c != 0) return c;
      // Different text but the same number, as "007" and "7": the later runs decide.
      continue;
    }
    if (dx) return -1;
    if (dy) return 1;
    // An exhausted side is empty here and sorts below letters, so "a" against "a1b" was settled
    // above by the digit run, while "1" is below "1a".
    return Sign(x.compare(y));
  }
  return 0;
}

int CompareVersionSeg(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  NumHyphen x = SplitNumHyphen(a), y = SplitNumHyphen(b);
  if (!x.has_number || !y.has_number) return NatCompare(a, b);
  if (int c = CompareNumericStr(x.number, y.number); c != 0) return c;
  if (x.suffix.empty() && y.suffix.empty()) return 0;
  if (x.suffix.empty()) return 1;
  if (y.suffix.empty()) return -1;
  return NatCompare(x.suffix, y.suffix);
}

// The first unequal pair decides. For "0.0.1-alpha.41" and "0.0.1" that is "1-alpha" against "1",
// so the answer is -1 and "41" is not looked at.
int CompareVersion(std::string_view a, std::string_view b) {
  auto sa = Segments(a), sb = Segments(b);
  for (size_t i = 0; i < std::max(sa.size(), sb.size()); ++i) {
    std::string_view x = i < sa.size() ? sa[i] : "0";
    std::string_view y = i < sb.size() ? sb[i] : "0";
    if (int c = CompareVersionSeg(x, y); c != 0) return c;
  }
  return 0;
}

std::vector<std::string> NewestFirst(std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return CompareVersion(a, b) > 0; });
  return names;
}

VyxhVersionParts SplitVyxhDevSuffix(std::string_view version) {
  // The pattern may match nothing at the end, so a plain release keeps its whole text as base. The
  // object is not freed, so no destructor runs at exit while another thread matches.
  static const RE2* re = new RE2("((?:-(\\d+)-g[0-9a-f]+)?(?:-dirty)?)$");
  re2::StringPiece groups[3];
  VyxhVersionParts out;
  if (!re->Match(re2::StringPiece(version.data(), version.size()), 0, version.size(), RE2::UNANCHORED, groups, 3)) {
    out.base = std::string(version);
    return out;
  }
  out.base = std::string(version.substr(0, size_t(groups[0].data() - version.data())));
  for (char c : groups[2]) {
    uint64_t d = uint64_t(c - '0');
    // The limit is tested before multiplying, as an unsigned overflow would wrap to a small count.
    // Once saturated, the value stays there for the remaining digits.
    out.commits = out.commits > (UINT64_MAX - d) / 10 ? UINT64_MAX : out.commits * 10 + d;
  }
  return out;
}

int CompareVyxhVersion(std::string_view a, std::string_view b) {
  VyxhVersionParts x = SplitVyxhDevSuffix(a), y = SplitVyxhDevSuffix(b);
  if (int c = CompareVersion(x.base, y.base); c != 0) return c;
  if (x.commits == y.commits) return 0;
  return x.commits < y.commits ? -1 : 1;
}

std::string VyxhBinaryVersion(const std::string& path) {
  base::ProcessOptions opts;
  opts.argv = {path, "--version"};
  opts.new_process_group = true;  // a stuck child and whatever it started die together
  opts.stderr_mode = base::ProcessOptions::Output::kNull;
  auto proc = base::Process::Start(std::move(opts));
  if (!proc) return "";
  std::string out;
  // Drains the pipe while the main thread waits. Otherwise a program that prints more than the
  // pipe holds would block until the limit.
  std::thread reader([fd = (*proc)->StdoutFd(), &out] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Text past the bound is read and dropped, so the child can finish writing without the
      // buffer growing on.
      if (out.size() < 65536) out.append(buf, size_t(n));
    }
  });
  auto status = (*proc)->WaitFor(std::chrono::seconds(5));
  if (!status) {
    (*proc)->Signal(SIGKILL);
    (*proc)->Wait();
  }
  // The reader ends when no process holds the pipe's write end, which is why the kill must reach
  // the whole group. Only after the join may out be used here.
  reader.join();
  if (!status || !status->Success()) return "";
  std::string text = base::TrimSpace(out);
  std::string first = text.substr(0, text.find('\n'));
  std::vector<std::string> fields = base::Fields(first);
  if (fields.size() < 2 || !base::HasPrefix(fields[0], "vyx-harness")) return "";
  return fields[1];
}

}  // namespace tavlo::desktop
