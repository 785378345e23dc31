#include "base/sandbox_refusal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace base {
namespace {

// The error a line reports, in the words of C programs and of Node, npm and Go alike.
enum class Failure { kNone, kAccess, kReadOnly, kNotPermitted, kMissing, kNoDevice };

Failure FailureOf(std::string_view line) {
  const std::string lower = ToLowerAscii(line);
  auto has = [&](std::string_view a, std::string_view b) {
    return lower.find(a) != std::string::npos || lower.find(b) != std::string::npos;
  };
  if (has("permission denied", "eacces")) return Failure::kAccess;
  if (has("read-only file system", "erofs")) return Failure::kReadOnly;
  if (has("operation not permitted", "eperm")) return Failure::kNotPermitted;
  if (has("no such file or directory", "enoent")) return Failure::kMissing;
  if (has("no such device or address", "enxio")) return Failure::kNoDevice;
  return Failure::kNone;
}

// The paths a line may name, as written: quoted texts, words starting with "/" or "~/", and the
// fields of "program: NAME: error" that name something existing (relative names are tried in cwd).
std::vector<std::string> PathsNamed(std::string_view line, const std::string& cwd) {
  // The program that speaks ("/usr/bin/bash: line 1: ..."), which is not what was refused.
  std::string speaker;
  if (size_t colon = line.find(": "); colon != std::string_view::npos && line.substr(0, colon).find(' ') == std::string_view::npos) {
    speaker = std::string(line.substr(0, colon));
  }
  std::vector<std::pair<std::string, bool>> raw;  // text, quoted
  for (auto [open, close] : {std::pair<std::string_view, std::string_view>{"'", "'"}, {"\"", "\""}, {"`", "'"},
                             {"\u2018", "\u2019"}}) {
    for (size_t at = line.find(open); at != std::string_view::npos;) {
      size_t from = at + open.size();
      size_t end = line.find(close, from);
      if (end == std::string_view::npos) break;
      raw.emplace_back(std::string(line.substr(from, end - from)), true);
      at = line.find(open, end + close.size());
    }
  }
  for (const std::string& word : Fields(line)) {
    if (word.starts_with("/") || word.starts_with("~/")) {
      std::string w = word;
      while (!w.empty() && std::string_view(":,;)'\"`.").find(w.back()) != std::string_view::npos) w.pop_back();
      raw.emplace_back(w, false);
    }
  }
  for (const std::string& field : Split(line, ": ")) raw.emplace_back(TrimSpace(field), false);
  std::vector<std::string> out;
  const std::string home = HomeDir();
  for (auto& [text, quoted] : raw) {
    if (text.empty() || text == speaker) continue;
    std::string path = text;
    if (path.starts_with("~/") && !home.empty()) path = JoinPath(home, path.substr(2));
    const bool absolute = IsAbsPath(path);
    if (!absolute) path = JoinPath(cwd, path);
    path = CleanPath(path);
    // A bare relative field is a path only where it exists ("user@host" is not one).
    struct stat st;
    if (!absolute && !quoted && ::lstat(path.c_str(), &st) != 0) continue;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

// The length of the deepest of dirs that holds path; -1 for none.
int DeepestWithin(const std::string& path, const std::vector<std::string>& dirs) {
  int depth = -1;
  for (const std::string& d : dirs) {
    if (!d.empty() && PathWithin(path, d)) depth = std::max(depth, static_cast<int>(d.size()));
  }
  return depth;
}

bool IsTerminalPath(const std::string& path) {
  return path == "/dev/tty" || path == "/dev/ptmx" || path == "/dev/console" || path.starts_with("/dev/tty") ||
         path.starts_with("/dev/pts/");
}

// Whether a process of this user without capabilities may do what bits (of R_OK, W_OK, X_OK) ask
// of the file st by its modes (confined, root holds none).
bool ModeAllows(const struct stat& st, int bits) {
  int shift = 0;
  if (st.st_uid == ::geteuid()) {
    shift = 6;
  } else if (st.st_gid == ::getegid()) {
    shift = 3;
  }
  const auto want = static_cast<mode_t>(bits);
  return ((st.st_mode >> shift) & want) == want;
}

// Whether the modes let this user remove or rename path (its folder writable, and a sticky folder
// its own or the entry's), and, where it exists, write it: then a refusal there was the sandbox's
// refused move or removal, since a plain write would have passed.
bool RemovableByMode(const std::string& path, std::string_view line) {
  struct stat dir;
  if (::stat(DirName(path).c_str(), &dir) != 0 || !ModeAllows(dir, W_OK | X_OK)) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return true;  // a move's target
  if ((dir.st_mode & S_ISVTX) != 0 && dir.st_uid != ::geteuid() && st.st_uid != ::geteuid()) return false;
  if (S_ISDIR(st.st_mode) || ModeAllows(st, W_OK)) return true;
  // A file it may not write by its modes: refused for its modes unless the line says it was moved.
  const std::string lower = ToLowerAscii(line);
  for (std::string_view verb : {"remove", "unlink", "rmdir", "move", "rename"}) {
    if (lower.find(verb) != std::string::npos) return true;
  }
  return false;
}

// What the rules keep from a program, by the path and the real path it leads to.
struct RefusalPolicy {
  const SandboxRules& rules;
  std::vector<std::string> writable;  // the workspace and its own temporary folder
  std::vector<std::string> temps;     // the temporary folders, shared but its own
  std::vector<std::string> homes;

  // Hidden where the deepest folder holding it is a hidden one (the workspace may lie in one,
  // and one may lie in the workspace).
  int Granted(const std::string& p) const { return std::max(DeepestWithin(p, writable), DeepestWithin(p, temps)); }
  bool Hidden(const std::string& p) const {
    const int hidden = DeepestWithin(p, rules.hidden);
    return hidden >= 0 && hidden > DeepestWithin(p, rules.open) && hidden > Granted(p);
  }
  bool InHomes(const std::string& p) const { return rules.read_limit && DeepestWithin(p, homes) > Granted(p); }
  bool Unread(const std::string& p) const { return Hidden(p) || (InHomes(p) && DeepestWithin(p, rules.open) < 0); }
  bool Unwritten(const std::string& p) const {
    if (PathWithin(p, "/dev")) return false;  // its own devices; a terminal is told apart before
    return Hidden(p) || InHomes(p) || (rules.write_limit && DeepestWithin(p, writable) < 0 && !SharedTemp(p));
  }
  bool SharedTemp(const std::string& p) const { return DeepestWithin(p, temps) > DeepestWithin(p, writable); }
};

std::optional<RefusalKind> ExplainRefusal(const RefusalPolicy& policy, const std::string& given, Failure error,
                                          std::string_view line) {
  const std::string real = RealPathWalkUp(given).value_or(given);
  struct stat st;
  const bool exists = ::lstat(given.c_str(), &st) == 0;
  if (IsTerminalPath(given) || IsTerminalPath(real)) return RefusalKind::kTerminal;
  if (exists && S_ISSOCK(st.st_mode) && error != Failure::kMissing) return RefusalKind::kSocket;
  const bool unread = policy.Unread(given) || policy.Unread(real);
  if (error == Failure::kMissing || error == Failure::kNoDevice) {
    // Shown as missing, yet there: hidden from the program.
    if (unread && exists) return RefusalKind::kRead;
    return std::nullopt;
  }
  if (unread) return exists && error != Failure::kReadOnly ? RefusalKind::kRead : RefusalKind::kWrite;
  if (policy.Unwritten(given) || policy.Unwritten(real)) return RefusalKind::kWrite;
  if (policy.SharedTemp(given) && (error == Failure::kReadOnly || RemovableByMode(given, line))) {
    return RefusalKind::kSharedTemp;
  }
  // A root user's program may do what its capabilities allow; a confined one holds none.
  if (error == Failure::kNotPermitted && exists && ::geteuid() == 0) return RefusalKind::kCapability;
  return std::nullopt;
}

}  // namespace

std::string_view RefusalKindText(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::kWrite: return "write outside the workspace";
    case RefusalKind::kRead: return "read outside the workspace";
    case RefusalKind::kSocket: return "unix socket";
    case RefusalKind::kCapability: return "capability";
    case RefusalKind::kTerminal: return "terminal";
    case RefusalKind::kSharedTemp: return "change in a shared temporary folder (the command's own is $TMPDIR)";
  }
  return "";
}

std::optional<SandboxRefusal> FindSandboxRefusal(const SandboxRules& rules, const std::string& cwd,
                                                 std::string_view output) {
  RefusalPolicy policy{rules, {SandboxOwnTemp()}, SandboxTempDirs(), {}};
  for (const std::string& ws : {rules.workspace, rules.workspace_real}) policy.writable.push_back(ws);
  for (std::string_view root : SandboxHomeRoots()) {
    policy.homes.emplace_back(root);
    policy.homes.push_back(RealPathWalkUp(root).value_or(std::string(root)));
  }
  std::string_view previous;
  for (std::string_view rest = output; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const Failure error = FailureOf(line);
    // gpg's (libassuan's) words for the agent's socket it could not make.
    if (line.find("IPC connect call failed") != std::string_view::npos) {
      return SandboxRefusal{RefusalKind::kSocket, "", TrimSpace(line)};
    }
    if (error == Failure::kNone) {
      previous = line;
      continue;
    }
    for (const std::string& path : PathsNamed(line, cwd)) {
      if (auto kind = ExplainRefusal(policy, path, error, line)) return SandboxRefusal{*kind, path, TrimSpace(line)};
    }
    // The system call filter's refusal of a unix-domain socket names no path.
    const std::string lower = ToLowerAscii(std::string(previous) + "\n" + std::string(line));
    if (error == Failure::kNotPermitted && (lower.find("socket") != std::string::npos ||
                                          lower.find("connect") != std::string::npos)) {
      return SandboxRefusal{RefusalKind::kSocket, "", TrimSpace(line)};
    }
    previous = line;
  }
  return std::nullopt;
}

}  // namespace base
