/*
 * Loads the settings file as a map of raw JSON values and writes such a map back whole, so an edit
 * is a read, a change of some keys and a write. The same unit turns refused input into a 400
 * answer and checks address fields before they are stored. Writability is found by really opening
 * or creating a file, not by looking at permission bits.
 */
#include "vyx-harness/server/settings_raw.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "base/unique_fd.h"
#include "vyx-harness/config/atomic_write.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/server/api.h"

namespace vyx::server {

base::Result<RawSettings> ReadSettingsRaw(bool for_write) {
  const std::string path = config::Path();
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file is no error even with for_write, so the first write can create it.
    if (text.error().Is(base::ErrorKind::kNotFound)) return RawSettings{};
    return tl::unexpected(text.error());
  }
  auto members = base::RawJsonMembers(*text);
  if (!members) {
    if (for_write) return tl::unexpected(base::Wrap(members.error(), "parse {}", path));
    return RawSettings{};
  }
  RawSettings table;
  // A repeated key counts with its last value, as every reader of the file takes it.
  for (const auto& m : *members) table[m.key] = std::string(m.raw);
  return table;
}

base::Status WriteSettingsRaw(const RawSettings& table) {
  const std::string path = config::Path();
  VYX_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0755));
  std::string text =
      base::WriteRawObject(table, base::JsonStyle{.indent = 2, .escape_html = false, .trailing_newline = true});
  return config::WriteFileAtomic(path, text, 0600);
}

void WriteRefusal(base::http::ServerResponse& w, const Refusal& refusal) {
  WriteError(w, 400, "invalid_request", refusal.field + ": " + refusal.reason, refusal.field);
}

base::Status CheckAddress(std::string_view url) {
  // Only this copy is trimmed: "  " passes as empty, while the caller's own text keeps its spaces.
  std::string trimmed = base::TrimSpace(url);
  if (trimmed.empty()) return base::Ok();
  VYX_ASSIGN_OR_RETURN(base::Url parsed, base::ParseUrl(trimmed));
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return base::Errf("not an http:// or https:// address (scheme {})", base::Quote(parsed.scheme));
  }
  return base::Ok();
}

bool ProbeWritable(const std::string& folder) {
  // Random digits: the probe never meets another probe's file.
  std::string digits;
  // Each hex character becomes one decimal digit from its character code: '0' (48) gives '8', 'a'
  // (97) gives '7'.
  for (char c : base::RandomHex(8)) digits.push_back(static_cast<char>('0' + (c % 10)));
  const std::string probe = base::JoinPath(folder, ".vyx-write-test" + digits);
  // O_EXCL makes the open fail on a name that exists, so the unlink below removes only a file this
  // call created.
  base::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return false;
  fd.Reset();
  ::unlink(probe.c_str());
  return true;
}

bool SettingsWritable(const std::string& path) {
  if (base::IsDir(path)) return ProbeWritable(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; such an open fails
    // instead.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // A failed open does not settle it: a read-only file in a writable folder still gives true
    // through the parent's probe.
    if (fd.get() >= 0) return true;
  }
  const std::string parent = base::DirName(path);
  // Asking has a side effect: missing parent folders are created and stay.
  if (!base::MkdirAll(parent, 0755)) return false;
  return ProbeWritable(parent);
}

}  // namespace vyx::server
