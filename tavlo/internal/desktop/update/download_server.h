// The desktop's client of the maker's download server: folder listings from HTML index pages,
// the newest version folder, one file downloaded, checked against its published SHA-256 and put
// in place with an ".old" backup. Plain functions without state of their own; any thread, several
// at once. Every request has its own whole-request limit besides the caller's context.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace tavlo::desktop {

// Options of a client for the download server and the tag service: a whole-request limit.
base::http::ClientOptions WithLimit(std::chrono::seconds whole_request);

// The base of plugin and skill lists and installs: TAVLO_DOWNLOAD_BASE trimmed and without
// trailing "/", else the built-in harness base. Everything else uses the built-in bases.
std::string DownloadBase();

// The failure of every listing and version look-up below an empty base (a build that names no
// download server, and no TAVLO_DOWNLOAD_BASE): nothing is requested.
inline constexpr char kNoDownloadServerText[] = "未配置下载服务器";
// The platform folder below a base ("linux" in this build).
std::string VyxhPlatformDir();

struct DlListing {
  std::vector<std::string> names;  // in page order, duplicates kept
  bool found = false;              // false: the server answered 404
};
// GET url (a folder URL ending "/"; 20 s, at most 4 MiB of the page read). 404 is no error;
// another status fails with "URL: HTTP N"; transport errors come back unchanged. A URL without a
// server (made over an empty base, so beginning "/") fails with kNoDownloadServerText.
base::Result<DlListing> ListDlDir(const base::Context& ctx, const std::string& url);

// The newest version folder of <base>/<platform>/, exactly as listed (20 s); an empty base fails
// with kNoDownloadServerText.
base::Result<std::string> LatestDlVersion(const std::string& base);

// Whether a file without any published checksum is refused (executables, archives) or accepted
// with a log line (skill texts).
enum class Checksum { kRequired, kOptional };

// Downloads url (120 s) into a ".tavlo-dl-" temporary of dest's folder (made 0755), checks it,
// gives it mode 0755 and installs it over dest. On failure the temporary is gone and dest keeps
// its previous file unless the final renames failed.
base::Status DownloadFile(const base::Context& ctx, const std::string& url, const std::string& dest,
                          Checksum checksum);

// Checks a local file against the checksum published for url.
base::Status VerifyDlChecksum(const base::Context& ctx, const std::string& path, const std::string& url,
                              Checksum checksum);
// The checksum published for url: its ".sha256" file, else its line of "SHA256SUMS" in the same
// folder (15 s and 1 MiB each); empty when none.
std::string ExpectedDlChecksum(const base::Context& ctx, const std::string& url);
// 64 lower-case hex digits from the first token of text, or empty.
std::string ParseShaLine(std::string_view text);
base::Result<std::string> FileSha256(const std::string& path);

// Renames the finished file tmp over dest, the previous dest moved to UniqueOldPath(dest) first
// and removed after (20 attempts 500 ms apart), then CleanStaleOlds(dest).
base::Status InstallDownload(const std::string& tmp, const std::string& dest);
// dest + ".old", else the first free dest + ".old.N" (N from 2). The search is bounded, so a
// folder that cannot be examined still ends it.
std::string UniqueOldPath(const std::string& dest);
// Removes the non-folder entries of dest's folder whose names begin with dest's name + ".old".
void CleanStaleOlds(const std::string& dest);

}  // namespace tavlo::desktop
