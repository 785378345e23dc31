/*
 * Renders a plugin's start as a shell script and keeps the file on disk equal to it.
 * PluginWrapperContent depends on the spec alone, so WritePluginWrapper can compare its text with
 * the file and leave an equal one in place; other cases end in an atomic replacement.
 */
#include "tavlo/internal/vyxsettings/wrapper.h"

#include <errno.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/text.h"

namespace tavlo::vyxsettings {
namespace {

// A quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

}  // namespace

std::string PluginWrapperContent(const PluginWrapperSpec& spec) {
  std::string out = "#!/bin/sh\n";
  // Names are written bare, so they must be valid shell variable names.
  for (const auto& [name, value] : spec.env) out += "export " + name + "=" + ShellQuote(value) + "\n";
  out += "exec";
  for (const auto& word : spec.command) out += " " + ShellQuote(word);
  out += " \"$@\"\n";
  return out;
}

base::Status WritePluginWrapper(const std::string& folder, const PluginWrapperSpec& spec) {
  if (auto made = base::MkdirAll(folder, 0755); !made) return base::Err(base::Wrap(made.error(), "创建插件目录"));
  const std::string path = base::JoinPath(folder, spec.name);
  const std::string content = PluginWrapperContent(spec);
  struct stat st;
  // lstat does not follow a symbolic link, so a link at the path goes on to the replacement.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The limit leaves room for one byte beyond the expected text, so a longer file cannot pass as
    // equal.
    if (auto old = base::ReadFile(path, content.size() + 1); old && *old == content) {
      if ((st.st_mode & 07777) == 0700) return base::Ok();
      // When chmod fails, control falls through to the full replacement.
      if (::chmod(path.c_str(), 0700) == 0) return base::Ok();
    }
  }
  // Replaced whole, never truncated in place: the token is never readable under a wider mode.
  if (auto written = base::WriteFileAtomic(path, content, 0700); !written) {
    return base::Err(base::Wrap(written.error(), "写入插件 wrapper"));
  }
  return base::Ok();
}

}  // namespace tavlo::vyxsettings
