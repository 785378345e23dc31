// Releases of the harness on the download server: plain folders with generated HTML index pages,
// one folder per platform and version, each with an optional "SHA256SUMS" manifest:
//   <base>/<platform>/<version>/vyxh, .../SHA256SUMS, .../plugins/<file>
// Nothing is cached; every call fetches anew through one process-wide HTTP client without an
// overall time limit (the caller's context bounds each exchange), but a server that sends nothing
// for the idle limit (60 s), its status line and headers included, fails the exchange. All
// functions are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/release_index.h"

namespace vyx::selfupdate {

// The release platform folder of this build (the desktop reads the same one).
inline constexpr const char* kPlatformDir = base::release::kPlatformDir;

// The harness release tree used when VYX_DOWNLOAD_BASE is not set.
inline constexpr const char* kBuiltinBase = base::release::kHarnessBase;

// VYX_DOWNLOAD_BASE without its trailing "/" when it is not empty, else kBuiltinBase.
std::string Base();

// The running version of the harness: fixed when it is built, "dev" for a local build.
std::string RunningVersion();
// Replaces the running version (the program's entry, and tests).
void SetRunningVersion(std::string version);

// The error ListDir returns for a 404 answer ("404 not found"); compare with Error::Is.
const base::Error& ErrNotFound();

// One link of an index page: the name without its trailing "/", and whether it had one (a folder).
struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// The links of the index page at url, in page order (at most the first 4 MiB are read); values
// that are empty, "..", or begin with "?" or "/" are skipped; nothing is decoded. A 404 answer
// gives ErrNotFound(), another status "URL: HTTP STATUS".
base::Result<std::vector<DirEntry>> ListDirEntries(const base::Context& ctx, const std::string& url);
// The names of ListDirEntries.
base::Result<std::vector<std::string>> ListDir(const base::Context& ctx, const std::string& url);

// -1, 0 or 1 when a is older than, equal to or newer than b. Versions are dot-separated numbers,
// optionally followed by "-" and dot-separated pre-release identifiers (0.0.1-alpha.41).
int CompareVersions(const std::string& a, const std::string& b);

struct Release {
  std::string version;  // the release folder's name
  std::string url;      // <base>/<platform>/<version>/vyxh
};
// The newest release whose folder lists the harness executable "vyxh"; nullopt without error when
// there is none (a missing tree included). An empty base means Base(). The running version is not
// compared here.
base::Result<std::optional<Release>> Check(const base::Context& ctx, const std::string& base = "");

// Progress of a download: bytes written so far, and the announced length or -1.
using Progress = std::function<void(int64_t written, int64_t total)>;
// Downloads url over target through a temporary sibling ("." + name + ".new-" + random), which
// takes the target's permission bits (0755 when there is no target), and renames it over the
// target only when its SHA-256 matches the entry for its name in the "SHA256SUMS" manifest of the
// same folder. A manifest that cannot be read, or that does not name the file, refuses the
// install. On any failure, a cancelled context included, the target is untouched and no
// temporary file remains. Temporaries of the target that a killed install left (over a minute
// old) are removed first. An existing link at target is replaced, not followed: its mode is not
// taken.
base::Status Install(const base::Context& ctx, const std::string& url, const std::string& target,
                     const Progress& progress = nullptr);

// The process-wide client of these operations (also used by the plugin downloads).
const base::http::Client& HttpClient();
// Replaces the idle limit of that client; only before its first use (a test build's entry).
void SetIdleLimit(std::chrono::milliseconds limit);

}  // namespace vyx::selfupdate
