// Desktop: the bound service that gives the page what a browser page cannot do by itself: the
// user's name and home folder, a workspace folder below home, the shell's folder chooser, folder
// listings and text and image previews (only below the root handler's allowed roots), and the
// git status and diffs of a project. It holds no state; any thread, calls may run at once.
//
// Listings and previews open the path first and check the file they actually opened, so a link
// swapped in between the check and the use cannot lead outside the allowed roots. Git runs as a
// child ("git" from PATH) with its fsmonitor hook and textconv drivers off, confined to the
// project's folder (project_confinement.h): a program the repository's own configuration names
// (a filter) can do no more than a confined command of the harness.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tavlo/platform/application.h"

namespace tavlo::desktop {

inline constexpr char kPathNotAllowed[] = "path not allowed(仅限用户主目录、vyxh 数据目录与项目目录)";

struct FileEntryDTO {
  std::string name;
  bool is_dir = false;
  int64_t size = 0;
  int64_t mod_time = 0;  // Unix milliseconds
};

struct GitEntryDTO {
  std::string path;
  std::string orig_path;  // the old path of a rename or copy, else ""
  std::string index;      // git's one-letter status columns: index side
  std::string work;       // and work-tree side (" ": unchanged)
};

struct GitStatusDTO {
  std::string branch;
  std::string upstream;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::vector<GitEntryDTO> entries;  // written as [] when empty
  int64_t additions = 0;
  int64_t deletions = 0;
};

base::OrderedJson ToJson(const FileEntryDTO& d);
base::OrderedJson ToJson(const GitEntryDTO& d);
base::OrderedJson ToJson(const GitStatusDTO& d);

// Whether a path may be listed or previewed (the root handler's allowed-roots test).
using PathAllowed = std::function<bool(std::string_view path)>;

class Desktop {
 public:
  explicit Desktop(PathAllowed allowed) : allowed_(std::move(allowed)) {}

  // The login name of the current user; "user" when it cannot be determined or is empty.
  std::string UserName() const;
  base::Result<std::string> HomeDir() const;
  // <home>/<name> (name trimmed), made with its parents (0755) when missing. Fails with
  // "目录名不能为空" or "目录名不能包含路径分隔符或 .." for names that could leave home.
  base::Result<std::string> EnsureHomeDir(const std::string& name) const;
  // The folder chosen in the shell's chooser; empty text when cancelled.
  base::Result<std::string> PickFolder() const;
  // The folder's entries but hidden ones (a name beginning with "."), links described as
  // themselves, folders first, each group by name in byte order.
  base::Result<std::vector<FileEntryDTO>> ListDir(const std::string& folder) const;
  // A text file of at most 2 MiB without a zero byte in its first 8192 bytes.
  base::Result<std::string> ReadFile(const std::string& path) const;
  // An image of at most 10 MiB of a known extension, as a data URL.
  base::Result<std::string> ReadImage(const std::string& path) const;
  // git status of the folder's repository with the line totals of its diff against HEAD.
  base::Result<GitStatusDTO> GitStatus(const std::string& folder) const;
  // git diff of one path, of the index against HEAD when staged.
  base::Result<std::string> GitDiff(const std::string& folder, const std::string& path, bool staged) const;

  // The nine methods bound under "Desktop" (no start-up or shutdown).
  platform::Service AsService() const;

 private:
  const PathAllowed allowed_;
};

// Reads git's branch line ("## " taken off) into branch, upstream, ahead and behind.
void ParseBranchLine(std::string_view text, GitStatusDTO& status);

// Runs git --no-optional-locks -c core.fsmonitor=false ARGS in folder, confined to it: its standard
// output, or an error whose text is its standard error trimmed (or the failure itself when that is
// empty).
base::Result<std::string> GitOutput(const std::string& folder, const std::vector<std::string>& args);

}  // namespace tavlo::desktop
