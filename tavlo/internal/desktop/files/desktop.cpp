/*
 * Serves the page's requests for user details, folders, previews and git information. Listings and
 * previews go through OpenAllowed, which tests the path before opening it and again on what was
 * opened; the file previews then share ReadPreview and its size limit. Git requests go through
 * GitOutput, which runs one confined git child and returns its raw output, and GitStatus turns two
 * such runs into one record. The ToJson functions write the records in a fixed key order.
 */
#include "tavlo/internal/desktop/files/desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/user_git_config.h"
#include "tavlo/internal/desktop/bind.h"
#include "tavlo/internal/desktop/files/git_readable.h"
#include "tavlo/internal/desktop/files/project_confinement.h"

namespace tavlo::desktop {
namespace {

constexpr int64_t kTextLimit = int64_t(2) << 20;    // 2 MiB
constexpr size_t kBinaryProbe = 8192;               // bytes searched for a zero byte
constexpr int64_t kImageLimit = int64_t(10) << 20;  // 10 MiB

// The media type of a lower-case image extension, or nullopt.
std::optional<std::string_view> ImageType(std::string_view ext) {
  // Keys carry no dot and are lower case, so ReadImage strips and lowers the extension before it
  // asks.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},   {"ico", "image/x-icon"}};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return std::nullopt;
}

// The extension of a path's last element with its ".", as written; "" when it has none.
std::string Ext(std::string_view path) {
  // Searches backwards and stops at the last "/": "a/b.tar.gz" gives ".gz", while "dir.d/file"
  // gives "".
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// Reads a decimal number that must fill the whole text. from_chars takes no leading "+", so one is
// skipped: "+3" gives 3. Empty text, "12a", the "-" that git prints for binary files and a number
// beyond 64 bits give nullopt.
std::optional<int64_t> Int(std::string_view s) {
  int64_t v = 0;
  const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || begin == end) return std::nullopt;
  return v;
}

// The path a descriptor really names (its links resolved when it was opened).
std::string OpenedPath(int fd) {
  char target[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  // A target that fills the buffer may have been cut short, so it counts as unknown; OpenAllowed
  // refuses an empty result.
  return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, static_cast<size_t>(n)) : "";
}

// Drops the part below a millisecond: 1 s and 500999999 ns give 1500.
int64_t UnixMillis(const struct timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// Opens path (without waiting on a FIFO) when it is allowed, and checks that what was opened
// still lies below the allowed roots.
// A failure to open names `op` ("stat" where the file's information was asked for first).
base::Result<base::UniqueFd> OpenAllowed(const PathAllowed& allowed, const std::string& path, int flags,
                                         std::string_view op) {
  if (!allowed(path)) return base::Errf("{}", kPathNotAllowed);
  // O_NOCTTY keeps a terminal device at this path from becoming the process's controlling
  // terminal, and O_CLOEXEC keeps the descriptor out of programs started later, such as git.
  base::UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return base::Err(base::PathError(op, path, errno));
  std::string opened = OpenedPath(fd.get());
  // The second test sees the path with its links resolved, so a link below an allowed root that
  // leads elsewhere is refused here although it passed the first test.
  if (opened.empty() || !allowed(opened)) return base::Errf("{}", kPathNotAllowed);
  return fd;
}

// The whole file at an allowed path that is no folder and holds at most `limit` bytes (else the
// error `too_large`). At most limit + 1 bytes are read, so a file that grows meanwhile, or one
// whose size the system does not know, cannot run past the limit.
base::Result<std::string> ReadPreview(const PathAllowed& allowed, const std::string& path, int64_t limit,
                                      std::string_view too_large) {
  VYX_ASSIGN_OR_RETURN(base::UniqueFd fd, OpenAllowed(allowed, path, 0, "stat"));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Err(base::PathError("stat", path, errno));
  // A folder can be opened for reading, so it has to be turned away here before read fails on it.
  if (S_ISDIR(st.st_mode)) return base::Errf("{} 是目录", path);
  // Refuses a large file before any of it is read. A file that reports size 0 but has content
  // passes, and the loop below counts its bytes.
  if (st.st_size > limit) return base::Errf("{}", too_large);
  std::string data;
  char buf[65536];
  // With exactly limit bytes held the loop goes round once more, to learn whether the file ends
  // there. The last read can pass the limit by at most one buffer, 65536 bytes, and the check
  // after the loop then refuses the file.
  while (static_cast<int64_t>(data.size()) <= limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::PathError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(data.size()) > limit) return base::Errf("{}", too_large);
  return data;
}

}  // namespace

base::OrderedJson ToJson(const FileEntryDTO& d) {
  base::OrderedJson j;
  j["name"] = d.name;
  j["isDir"] = d.is_dir;
  j["size"] = d.size;
  j["modTime"] = d.mod_time;
  return j;
}

base::OrderedJson ToJson(const GitEntryDTO& d) {
  base::OrderedJson j;
  j["path"] = d.path;
  j["origPath"] = d.orig_path;
  j["index"] = d.index;
  j["work"] = d.work;
  return j;
}

base::OrderedJson ToJson(const GitStatusDTO& d) {
  base::OrderedJson j;
  j["branch"] = d.branch;
  j["upstream"] = d.upstream;
  j["ahead"] = d.ahead;
  j["behind"] = d.behind;
  // Set to an array beforehand, because without entries the loop adds nothing and the value would
  // be written as null.
  j["entries"] = base::OrderedJson::array();
  for (const GitEntryDTO& e : d.entries) j["entries"].push_back(ToJson(e));
  j["additions"] = d.additions;
  j["deletions"] = d.deletions;
  return j;
}

std::string Desktop::UserName() const {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no figure to give; 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 also when the user has no entry, and only found tells the two apart.
  // pw_name points into buf, so the name is copied into the returned string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || *found->pw_name == '\0') {
    return "user";
  }
  return found->pw_name;
}

base::Result<std::string> Desktop::HomeDir() const {
  std::string home = base::HomeDir();
  if (home.empty()) return base::Errf("$HOME is not defined");
  return home;
}

base::Result<std::string> Desktop::EnsureHomeDir(const std::string& name) const {
  std::string n = base::TrimSpace(name);
  if (n.empty()) return base::Errf("目录名不能为空");
  // Any ".." is refused, also inside a name such as "a..b". The test uses the trimmed name, so " .
  // " is refused as ".".
  if (n.find_first_of("/\\") != std::string::npos || n.find("..") != std::string::npos || n == ".") {
    return base::Errf("目录名不能包含路径分隔符或 ..");
  }
  VYX_ASSIGN_OR_RETURN(std::string home, HomeDir());
  std::string dir = base::JoinPath(home, n);
  VYX_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return dir;
}

base::Result<std::string> Desktop::PickFolder() const {
  platform::Application* app = platform::Current();
  // Without a running application the answer is the same empty text as for a cancelled choice.
  if (app == nullptr) return std::string();
  return app->ChooseFolder();
}

base::Result<std::vector<FileEntryDTO>> Desktop::ListDir(const std::string& folder) const {
  VYX_ASSIGN_OR_RETURN(base::UniqueFd fd, OpenAllowed(allowed_, folder, O_DIRECTORY, "open"));
  // Until this succeeds fd owns the descriptor and closes it on the error return. Afterwards the
  // stream owns it and closedir closes it, so Release must come after the null check.
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return base::Err(base::PathError("open", folder, errno));
  int dir_fd = fd.Release();  // the stream owns it now
  std::vector<FileEntryDTO> out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // This also drops "." and "..", which readdir reports.
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    // Looks the name up in the open folder rather than by path, so the details belong to the
    // folder that was checked. An entry deleted since readdir is skipped. A link to a folder is
    // described as a link, so is_dir is false and it sorts among the files.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({name, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size), UnixMillis(st.st_mtim)});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const FileEntryDTO& a, const FileEntryDTO& b) {
    // When exactly one of the two is a folder, it goes first; otherwise bytes decide, so "Z" comes
    // before "a".
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return out;
}

base::Result<std::string> Desktop::ReadFile(const std::string& path) const {
  VYX_ASSIGN_OR_RETURN(std::string data, ReadPreview(allowed_, path, kTextLimit, "文件超过 2MB,不支持预览"));
  if (std::string_view(data).substr(0, kBinaryProbe).find('\0') != std::string_view::npos) {
    return base::Errf("二进制文件,不支持预览");
  }
  return data;
}

base::Result<std::string> Desktop::ReadImage(const std::string& path) const {
  // Tested before the extension, so a forbidden path gets the path error and not the format error.
  // ReadPreview repeats the test when it opens the file.
  if (!allowed_(path)) return base::Errf("{}", kPathNotAllowed);
  std::string ext = Ext(path);
  // ".PNG" becomes "png". A path without an extension asks for "", which is not in the table, and
  // ends in the format error.
  std::optional<std::string_view> type = ImageType(base::ToLowerAscii(ext.empty() ? "" : ext.substr(1)));
  if (!type) return base::Errf("不支持的图片格式:{}", ext);
  VYX_ASSIGN_OR_RETURN(std::string data, ReadPreview(allowed_, path, kImageLimit, "图片超过 10MB,不支持预览"));
  return "data:" + std::string(*type) + ";base64," + base::Base64Encode(data);
}

// For "main...origin/main [ahead 2, behind 1]" the branch is "main", the upstream "origin/main",
// ahead 2 and behind 1. Fields the text does not mention keep the values they had, so callers pass
// a fresh record.
void ParseBranchLine(std::string_view text, GitStatusDTO& status) {
  constexpr std::string_view kNoCommits = "No commits yet on ";
  if (text.starts_with(kNoCommits)) {
    status.branch = std::string(text.substr(kNoCommits.size()));
    return;
  }
  if (size_t dots = text.find("..."); dots != std::string_view::npos) {
    status.branch = std::string(text.substr(0, dots));
    std::string_view rest = text.substr(dots + 3);
    status.upstream = std::string(rest.substr(0, rest.find(' ')));
  } else {
    // Without an upstream the name ends at the first space: "HEAD (no branch)", git's text for a
    // detached HEAD, gives "HEAD".
    status.branch = std::string(text.substr(0, text.find(' ')));
  }
  size_t open = text.find('[');
  if (open == std::string_view::npos) return;
  std::string_view counts = text.substr(open);
  while (!counts.empty() && (counts.front() == '[' || counts.front() == ']')) counts.remove_prefix(1);
  while (!counts.empty() && (counts.back() == '[' || counts.back() == ']')) counts.remove_suffix(1);
  for (const std::string& part : base::Split(counts, ", ")) {
    std::vector<std::string> f = base::Fields(part);
    // A part that is not a word and a number is passed over: "[gone]", which git writes for a
    // deleted upstream, leaves both counts at 0.
    if (f.size() != 2) continue;
    std::optional<int64_t> n = Int(f[1]);
    if (!n) continue;
    if (f[0] == "ahead") status.ahead = *n;
    if (f[0] == "behind") status.behind = *n;
  }
}

base::Result<std::string> GitOutput(const std::string& folder, const std::vector<std::string>& args) {
  // Opened once: git runs in, and is confined to, the folder this names now, whatever takes its
  // path meanwhile.
  base::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::Err(base::PathError("open", folder, errno));
  base::ProcessOptions o;
  // The repository's own fsmonitor hook would run a program it names; its filters run confined.
  o.argv = {"git", "--no-optional-locks", "-c", "core.fsmonitor=false"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // As plain git: also a linked worktree's or a submodule's git folders outside the project, and
  // the user's own configuration, read only.
  std::vector<std::string> readable = OutsideGitFolders(folder);
  for (std::string& path : base::UserGitConfiguration()) readable.push_back(std::move(path));
  // If the confinement cannot be set up the call ends here and git is not started.
  VYX_RETURN_IF_ERROR(ConfineToProject(folder, dir.get(), readable, {}, &o));
  auto run = base::RunCaptured(std::move(o));
  if (!run) return base::Err(run.error());
  if (!run->status.Success()) {
    std::string err = base::TrimSpace(run->err);
    if (!err.empty()) return base::Errf("{}", err);
    if (run->status.signal != 0) return base::Errf("signal: {}", run->status.signal);
    return base::Errf("exit status {}", run->status.code);
  }
  // Returned untrimmed: GitStatus reads fixed columns in which a space has a meaning, and the
  // blanks in a diff belong to its content.
  return std::move(run->out);
}

base::Result<GitStatusDTO> Desktop::GitStatus(const std::string& folder) const {
  VYX_ASSIGN_OR_RETURN(std::string out, GitOutput(folder, {"status", "--porcelain=v1", "-b"}));
  GitStatusDTO st;
  for (std::string_view line : base::Split(out, "\n")) {
    // An entry is two status letters, a space and a path, so the shortest has four characters.
    // This also skips the empty piece after the last newline.
    if (line.size() <= 3) continue;
    if (line.starts_with("## ")) {
      ParseBranchLine(base::TrimSpace(line.substr(3)), st);
      continue;
    }
    // "R  old.txt -> new.txt" gives index "R", work " ", orig_path "old.txt" and path "new.txt"; "
    // M a.txt" gives index " " and work "M".
    GitEntryDTO e{"", "", std::string(1, line[0]), std::string(1, line[1])};
    std::string_view rest = line.substr(3);
    if (size_t arrow = rest.find(" -> "); arrow != std::string_view::npos) {
      e.orig_path = std::string(rest.substr(0, arrow));
      e.path = std::string(rest.substr(arrow + 4));
    } else {
      e.path = std::string(rest);
    }
    st.entries.push_back(std::move(e));
  }
  // Before the first commit there is no HEAD to compare with: the totals stay 0.
  if (auto numstat = GitOutput(folder, {"diff", "--numstat", "--no-textconv", "HEAD"})) {
    for (std::string_view line : base::Split(*numstat, "\n")) {
      std::vector<std::string> f = base::Fields(line);
      if (f.size() < 2) continue;
      // Each line starts with the added and the deleted count, so "10 2 a.c" adds 10 and 2. A
      // binary file shows "-" for both and adds 0.
      st.additions += Int(f[0]).value_or(0);
      st.deletions += Int(f[1]).value_or(0);
    }
  }
  return st;
}

base::Result<std::string> Desktop::GitDiff(const std::string& folder, const std::string& path, bool staged) const {
  // Git reads the user's own configuration, which may force colours or name an external diff
  // program; these options keep the output a plain patch.
  std::vector<std::string> args = {"diff", "--no-color", "--no-ext-diff", "--no-textconv"};
  if (staged) args.push_back("--cached");
  // After "--" git takes the argument as a path, even when it begins with "-" or looks like a
  // branch name.
  args.push_back("--");
  args.push_back(path);
  return GitOutput(folder, args);
}

platform::Service Desktop::AsService() const {
  // The bound methods keep their own copy: the service may outlive this value.
  auto self = std::make_shared<const Desktop>(*this);
  platform::Service s;
  s.name = "Desktop";
  s.methods = {
      Bind("UserName", self, &Desktop::UserName),
      Bind("HomeDir", self, &Desktop::HomeDir),
      Bind("EnsureHomeDir", self, &Desktop::EnsureHomeDir),
      Bind("PickFolder", self, &Desktop::PickFolder),
      Bind("ListDir", self, &Desktop::ListDir),
      Bind("ReadFile", self, &Desktop::ReadFile),
      Bind("ReadImage", self, &Desktop::ReadImage),
      Bind("GitStatus", self, &Desktop::GitStatus),
      Bind("GitDiff", self, &Desktop::GitDiff),
  };
  return s;
}

}  // namespace tavlo::desktop
