/*
 * Reads the index pages of a download server, picks the newest release and puts a downloaded file
 * in place once its checksum agrees. Fetch supplies small pages in memory: ListDirEntries turns
 * them into links, Check walks base, platform and version folders through ListDir, and
 * VerifyChecksum reads the manifest with it. Install streams its file to disk instead and calls
 * VerifyChecksum just before the rename. The HTTP client, the idle limit and the running version
 * are shared by the process, the last two each under its own mutex. The idle limit is read once,
 * when the client is first used, so it has to be set before that.
 */
#include "vyx-harness/selfupdate/selfupdate.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/sha256_stream.h"
#include "base/text.h"
#include "base/http_client.h"

#ifndef VYX_VERSION
// Used when the build defines no version of its own.
#define VYX_VERSION "dev"
#endif

namespace vyx::selfupdate {
namespace {

constexpr size_t kIndexLimit = size_t(4) << 20;
constexpr size_t kManifestLimit = size_t(1) << 20;
// Upper bound of one write, and so of the step between two progress reports.
constexpr size_t kChunk = 64 * 1024;
// A download server that sends nothing, before its status line or mid-file, would otherwise hold
// the command for ever.
constexpr std::chrono::milliseconds kIdleLimit{60000};

base::Mutex idle_mu;
std::chrono::milliseconds idle_limit VYX_GUARDED_BY(idle_mu) = kIdleLimit;

base::Mutex version_mu;
// Hands out a reference to the shared string, so callers must hold version_mu for as long as they
// use it. As a local static it is initialised at the first call, whatever the order of other
// static objects.
std::string& VersionSlot() {
  static std::string v = VYX_VERSION;
  return v;
}

// GET url, keeping at most `limit` bytes of the body; the status is returned beside it.
struct Page {
  // 0 means that no header callback has recorded a status yet.
  int status = 0;
  std::string body;
};
// A status other than 200 is not an error here: the page comes back with its status and an empty
// body, and the caller decides what a 404 means.
base::Result<Page> Fetch(const base::Context& ctx, const std::string& url, size_t limit) {
  base::http::Request req;
  req.url = url;
  Page page;
  auto resp = HttpClient().Stream(
      ctx, req,
      [&](int status, const base::http::Headers&) {
        page.status = status;
        return status == 200;
      },
      [&](std::string_view chunk) {
        // Cuts the last chunk to the room left: with a limit of 10 and 8 bytes held, a chunk of 5
        // adds 2 and reading stops. The size therefore cannot pass the limit, and the subtraction
        // cannot wrap.
        page.body.append(chunk.substr(0, limit - page.body.size()));
        return page.body.size() < limit;
      });
  // The caller's time limit ends a silent server's request with the context's text alone: the
  // address says which server kept it waiting.
  if (!resp && resp.error().Is(base::ErrorKind::kDeadlineExceeded)) {
    return base::Err(base::Wrap(resp.error(), "{}", base::http::RedactUrl(url)));
  }
  if (!resp) return base::Err(resp.error());
  if (page.status == 0) page.status = resp->status;
  return page;
}

// Numeric part and pre-release identifiers of a version name.
struct SplitName {
  // "0.0.1-alpha.41" gives nums {0, 0, 1} and pre {"alpha", "41"}.
  std::vector<int64_t> nums;
  std::vector<std::string> pre;
};

std::optional<int64_t> ParseIdent(const std::string& s) {
  // Eighteen digits at most always fit in an int64_t, so the loop below cannot overflow. A longer
  // run of digits does not count as a number.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

SplitName SplitVersion(const std::string& name) {
  SplitName out;
  std::string numeric = name, pre;
  // Splits at the first dash only, so "1.0-rc-1" has the single identifier "rc-1". With nothing
  // after the dash the name counts as a full release.
  if (size_t dash = name.find('-'); dash != std::string::npos) {
    numeric = name.substr(0, dash);
    pre = name.substr(dash + 1);
  }
  // A piece that is not a plain number counts as 0, so odd folder names still get a place in the
  // order: "1.x.3" reads as 1, 0, 3.
  for (const auto& piece : base::Split(numeric, ".")) out.nums.push_back(ParseIdent(piece).value_or(0));
  if (!pre.empty()) out.pre = base::Split(pre, ".");
  return out;
}

// A checksum line counts with exactly two fields: a 64-character digest and a name ("*" allowed).
std::optional<std::string> ManifestDigest(const std::string& manifest, const std::string& file) {
  // The first line that fits wins. A line with the right name but a digest of another length is
  // passed over and the search goes on.
  for (const auto& raw : base::Split(manifest, "\n")) {
    std::vector<std::string> fields = base::Fields(raw);
    if (fields.size() != 2) continue;
    std::string name = fields[1];
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    // Lower case lets a manifest written in capitals match the computed digest.
    if (name == file && fields[0].size() == 64) return base::ToLowerAscii(fields[0]);
  }
  return std::nullopt;
}

// The downloaded file must match its manifest entry; without a readable entry nothing downloaded
// is trusted.
base::Status VerifyChecksum(const base::Context& ctx, const std::string& url, const std::string& file) {
  // Manifest and entry name both come from the address, not from the local file:
  // ".../plugins/vyx-a" leads to ".../plugins/SHA256SUMS" and the entry "vyx-a". The local file
  // still has its temporary name at this point.
  size_t slash = url.rfind('/');
  if (slash == std::string::npos) return base::Errf("no checksum manifest for {}", base::http::RedactUrl(url));
  std::string manifest_url = url.substr(0, slash + 1) + "SHA256SUMS";
  std::string name = url.substr(slash + 1);
  auto page = Fetch(ctx, manifest_url, kManifestLimit);
  if (!page) {
    return base::Err(base::Wrap(page.error(), "read checksum manifest {}", base::http::RedactUrl(manifest_url)));
  }
  if (page->status != 200) {
    return base::Errf("read checksum manifest {}: HTTP {}", base::http::RedactUrl(manifest_url), page->status);
  }
  auto want = ManifestDigest(page->body, name);
  if (!want) return base::Errf("no checksum for {} in {}", name, base::http::RedactUrl(manifest_url));
  // Hashes the file as it lies on disk, the very one the caller is about to rename into place.
  VYX_ASSIGN_OR_RETURN(std::string got, base::Sha256FileHex(file));
  if (got != *want) return base::Errf("checksum mismatch for {}: manifest {}, downloaded {}", name, *want, got);
  return base::Ok();
}

}  // namespace

// Built by the first call, under the language's guarantee that a local static is initialised once
// even with several threads, and kept until the process ends.
const base::http::Client& HttpClient() {
  static const base::http::Client* client = [] {
    base::http::ClientOptions options;
    base::MutexLock lock(idle_mu);
    // Silence counts from the request until the headers are in, and from the last data after.
    options.response_header_timeout = idle_limit;
    options.idle_timeout = idle_limit;
    return new base::http::Client(options);
  }();
  return *client;
}

// Has no effect on a client that already exists, as the options were copied from the limit when it
// was built.
void SetIdleLimit(std::chrono::milliseconds limit) {
  base::MutexLock lock(idle_mu);
  idle_limit = limit;
}

std::string Base() {
  const char* env = std::getenv("VYX_DOWNLOAD_BASE");
  std::string base = env ? env : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (env && *env) return base;
  return kBuiltinBase;
}

std::string RunningVersion() {
  // The return value is copied while the lock is held, so a later SetRunningVersion cannot change
  // it under the caller.
  base::MutexLock lock(version_mu);
  return VersionSlot();
}

void SetRunningVersion(std::string version) {
  base::MutexLock lock(version_mu);
  VersionSlot() = std::move(version);
}

const base::Error& ErrNotFound() {
  static const base::Error* err = new base::Error("404 not found", base::ErrorKind::kNotFound);
  return *err;
}

base::Result<std::vector<DirEntry>> ListDirEntries(const base::Context& ctx, const std::string& url) {
  VYX_ASSIGN_OR_RETURN(Page page, Fetch(ctx, url, kIndexLimit));
  // Kept apart from other statuses so that callers can take a missing folder as "nothing there"
  // and still report a failing server.
  if (page.status == 404) return base::Err(ErrNotFound());
  if (page.status != 200) return base::Errf("{}: HTTP {}", base::http::RedactUrl(url), page.status);
  std::vector<DirEntry> out;
  for (auto& link : base::release::IndexLinks(page.body)) out.push_back(DirEntry{std::move(link.name), link.is_dir});
  return out;
}

// Keeps the page order but drops is_dir, so a folder and a file can no longer be told apart by the
// result.
base::Result<std::vector<std::string>> ListDir(const base::Context& ctx, const std::string& url) {
  VYX_ASSIGN_OR_RETURN(auto entries, ListDirEntries(ctx, url));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  return names;
}

// The numbers decide first, then having a pre-release part or not, then its identifiers from left
// to right. So 0.0.1-alpha.41 < 0.0.1-beta < 0.0.1 < 0.0.2-alpha.
int CompareVersions(const std::string& a, const std::string& b) {
  SplitName x = SplitVersion(a), y = SplitVersion(b);
  for (size_t i = 0; i < std::max(x.nums.size(), y.nums.size()); ++i) {
    // Missing places count as 0, which makes "1.0" and "1.0.0" equal.
    int64_t p = i < x.nums.size() ? x.nums[i] : 0;
    int64_t q = i < y.nums.size() ? y.nums[i] : 0;
    if (p != q) return p > q ? 1 : -1;
  }
  // With equal numbers a pre-release is older than the release it leads to: 1.0.0-beta < 1.0.0.
  if (x.pre.empty() || y.pre.empty()) {
    if (x.pre.empty() && y.pre.empty()) return 0;
    return x.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < std::max(x.pre.size(), y.pre.size()); ++i) {
    // All identifiers so far were equal, so the shorter list is the older: alpha < alpha.1.
    if (i >= x.pre.size()) return -1;
    if (i >= y.pre.size()) return 1;
    const std::string &p = x.pre[i], &q = y.pre[i];
    if (p == q) continue;
    auto pn = ParseIdent(p), qn = ParseIdent(q);
    // Compares as numbers, since as text "9" would come after "41". Different spellings of one
    // value, such as "01" and "1", count as equal and the next identifier decides.
    if (pn && qn) {
      if (*pn != *qn) return *pn > *qn ? 1 : -1;
      continue;
    }
    // A number is older than a word: alpha.1 < alpha.beta.
    if (pn) return -1;
    if (qn) return 1;
    return p < q ? -1 : 1;
  }
  return 0;
}

// Goes down one folder level at a time and stops at the first version, newest first, that lists
// the executable. A 404 for the base or the platform folder means no release, while other failures
// there are returned.
base::Result<std::optional<Release>> Check(const base::Context& ctx, const std::string& base_arg) {
  const std::string base = base_arg.empty() ? Base() : base_arg;
  auto top = ListDir(ctx, base + "/");
  if (!top) {
    if (top.error().Is(ErrNotFound())) return std::optional<Release>();
    return base::Err(top.error());
  }
  // The base index already shows whether this platform has a folder, which saves a request for one
  // that is not there.
  if (std::find(top->begin(), top->end(), kPlatformDir) == top->end()) return std::optional<Release>();
  const std::string platform = base + "/" + kPlatformDir + "/";
  auto versions = ListDir(ctx, platform);
  if (!versions) {
    if (versions.error().Is(ErrNotFound())) return std::optional<Release>();
    return base::Err(versions.error());
  }
  // Names that compare equal keep their page order.
  std::stable_sort(versions->begin(), versions->end(),
                   [](const std::string& a, const std::string& b) { return CompareVersions(a, b) > 0; });
  for (const auto& v : *versions) {
    auto files = ListDir(ctx, platform + v + "/");
    // A version folder that cannot be listed is passed over, so an older release can still be
    // found.
    if (!files) continue;
    if (std::find(files->begin(), files->end(), "vyxh") != files->end()) {
      return std::optional<Release>(Release{v, platform + v + "/vyxh"});
    }
  }
  return std::optional<Release>();
}

// The order of the steps protects the target: write a temporary beside it, check the length,
// close, set the mode, verify the checksum, and only then rename. Until that last step a failure
// leaves the old file as it was.
base::Status Install(const base::Context& ctx, const std::string& url, const std::string& target,
                     const Progress& progress) {
  mode_t mode = 0755;
  // A link is replaced by the rename below, so the mode of whatever it points to does not count.
  if (struct stat st; ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;

  std::string tmp;
  int fd = -1;
  // Runs on every return and goes by two markers: fd is -1 when nothing is open, and tmp is empty
  // when there is no file to remove. The code below has to keep both up to date.
  base::ScopeExit cleanup([&] {
    if (fd >= 0) ::close(fd);
    if (!tmp.empty()) ::unlink(tmp.c_str());
  });

  int status = 0;
  int64_t total = -1, written = 0;
  std::optional<base::Error> failure;
  base::http::Request req;
  req.url = url;
  auto resp = HttpClient().Stream(
      ctx, req,
      [&](int st, const base::http::Headers& headers) {
        status = st;
        // Refused before any file is created, so an error page is not written to disk.
        if (st != 200) return false;
        std::string len = base::http::HeaderValue(headers, "Content-Length");
        if (!len.empty()) {
          char* end = nullptr;
          long long v = std::strtoll(len.c_str(), &end, 10);
          // Accepts the length only when the whole value is a number of 0 or more. Otherwise total
          // stays -1, and the check for a short body is skipped.
          if (end && *end == '\0' && v >= 0) total = v;
        }
        std::string name = base::BaseName(target);
        std::string dir = base::DirName(target);
        // What an update killed half-way left beside the program goes before this one adds its own.
        base::RemoveStaleTemporaries(dir, [&](std::string_view of) { return of == name; });
        // In the target's own folder, since a rename replaces a file in one step only within one
        // file system.
        std::string candidate = base::JoinPath(dir, "." + name + ".new-" + base::RandomHex(8));
        // O_EXCL fails if the name is already taken, even by a link, instead of writing into it.
        // Mode 0600 keeps the unfinished file to its owner until the final mode is set.
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
          failure = base::Error(fmt::format("open {}: {}", candidate, ::strerror(errno)));
          return false;
        }
        // Set only once the file has been created, so the cleanup does not remove something this
        // call did not make.
        tmp = candidate;
        return true;
      },
      [&](std::string_view data) {
        while (!data.empty()) {
          // A block of 150000 bytes is written as 65536, 65536 and 18928, with a progress report
          // after each.
          std::string_view piece = data.substr(0, kChunk);
          data.remove_prefix(piece.size());
          while (!piece.empty()) {
            // A write may take fewer bytes than asked for, so the loop goes on with the rest; an
            // interrupted call is simply repeated.
            ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
              failure = base::Error(fmt::format("write {}: {}", tmp, ::strerror(errno)));
              return false;
            }
            piece.remove_prefix(size_t(n));
            written += n;
          }
          if (progress) progress(written, total);
        }
        return true;
      });
  // Looked at before the stream's own result: when a callback stopped the transfer, the local
  // cause says more.
  if (failure) return base::Err(*failure);
  if (!resp) return base::Err(resp.error());
  if (status == 0) status = resp->status;
  if (status != 200) return base::Errf("{}: HTTP {}", base::http::RedactUrl(url), status);
  // The body ended before the announced length was reached.
  if (total >= 0 && written < total) return base::Errf("unexpected EOF");

  int closing = fd;
  // Cleared before the close, so the cleanup cannot close the number a second time; another thread
  // may have been given it by then.
  fd = -1;
  // The result counts because some write errors are reported only at close.
  if (::close(closing) != 0) return base::Errf("close {}: {}", tmp, ::strerror(errno));
  // Unlike the mode given to open, this one is not reduced by the umask.
  if (::chmod(tmp.c_str(), mode) != 0) return base::Errf("chmod {}: {}", tmp, ::strerror(errno));
  VYX_RETURN_IF_ERROR(VerifyChecksum(ctx, url, tmp));
  // Replaces the directory entry in one step: others see the old file or the new one, and a
  // program running from the old file keeps it.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return base::Errf("rename {} {}: {}", tmp, target, ::strerror(errno));
  }
  // The temporary name no longer exists, so the cleanup has nothing left to remove.
  tmp.clear();
  return base::Ok();
}

}  // namespace vyx::selfupdate
