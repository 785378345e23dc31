/*
 * Finds versions on a download server and installs files from it. LatestDlVersion picks the
 * highest version name from a directory listing. DownloadFile streams a file into a temporary one
 * beside its destination, has its SHA-256 compared with the sum the server publishes, and only
 * then puts it in place by renaming. InstallDownload moves the previous file aside first and
 * retries for a while when a rename fails. The HTTP clients are shared by all calls and never
 * destroyed.
 */
#include "tavlo/internal/desktop/update/download_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/release_index.h"
#include "base/scope_exit.h"
#include "base/sha256_stream.h"
#include "base/text.h"
#include "tavlo/internal/desktop/update/version.h"
#include "tavlo/internal/desktop/update/version_order.h"

namespace tavlo::desktop {

using namespace std::chrono_literals;

namespace {

constexpr size_t kListingLimit = size_t(4) << 20;
constexpr size_t kChecksumLimit = size_t(1) << 20;
// Twenty attempts with a pause before each but the first make 9.5 seconds of waiting at most.
constexpr int kInstallAttempts = 20;
constexpr auto kInstallPause = 500ms;
constexpr int kOldPathTries = 1000;

}  // namespace

base::http::ClientOptions WithLimit(std::chrono::seconds whole_request) {
  base::http::ClientOptions o;
  o.overall_timeout = whole_request;
  return o;
}

namespace {

// One client per kind of request, each with its whole-request limit.
const base::http::Client& ListingClient() {
  static const auto* client = new base::http::Client(WithLimit(20s));
  return *client;
}
const base::http::Client& ChecksumClient() {
  static const auto* client = new base::http::Client(WithLimit(15s));
  return *client;
}
// The 120 seconds cover the whole transfer, body included, not just the time until the server
// answers.
const base::http::Client& FileClient() {
  static const auto* client = new base::http::Client(WithLimit(120s));
  return *client;
}

struct Page {
  int status = 0;
  std::string body;
};
// A result with any HTTP status counts as success here, so callers must check the status
// themselves; an error means the request as such failed.
base::Result<Page> Fetch(const base::Context& ctx, const base::http::Client& client, const std::string& url,
                         size_t limit) {
  base::http::Request req;
  req.url = url;
  VYX_ASSIGN_OR_RETURN(base::http::Response resp, client.DoCapped(ctx, req, limit));
  return Page{resp.status, std::move(resp.body)};
}

std::string FileNameOf(const std::string& url) {
  size_t slash = url.rfind('/');
  return slash == std::string::npos ? "" : url.substr(slash + 1);
}

// Looks at the name itself without following links, so a dangling symbolic link counts as
// existing. False alone does not prove that the name is free: the cause in err must be ENOENT for
// that.
bool Exists(const std::string& path, int* err = nullptr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (err) *err = errno;
  return false;
}

}  // namespace

// Trailing slashes go because callers append "/" and a path. A variable that is unset, blank or
// made of slashes only falls back to the built-in address.
std::string DownloadBase() {
  const char* env = std::getenv("TAVLO_DOWNLOAD_BASE");
  std::string base = base::TrimSpace(env ? env : "");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? BuiltinSites().harness_base : base;
}

std::string VyxhPlatformDir() { return base::release::kPlatformDir; }

base::Result<DlListing> ListDlDir(const base::Context& ctx, const std::string& url) {
  // With an empty base, the address built from it begins with "/", which is how a missing server
  // setting is recognised here.
  if (base::HasPrefix(url, "/")) return base::Errf("{}", kNoDownloadServerText);
  VYX_ASSIGN_OR_RETURN(Page page, Fetch(ctx, ListingClient(), url, kListingLimit));
  // A missing directory is an answer and not an error: found stays false and the caller decides
  // what that means.
  if (page.status == 404) return DlListing{};
  if (page.status != 200) return base::Errf("{}: HTTP {}", base::http::RedactUrl(url), page.status);
  DlListing out;
  out.found = true;
  for (auto& link : base::release::IndexLinks(page.body)) out.names.push_back(std::move(link.name));
  return out;
}

base::Result<std::string> LatestDlVersion(const std::string& base) {
  // Accepts names such as "1.4.0" and "v1.4.0" and passes over "latest" or "SHA256SUMS", which do
  // not start with a digit after the optional v.
  static const RE2* version_dir = new RE2("^v?[0-9][^/]*$");
  if (base.empty()) return base::Errf("{}", kNoDownloadServerText);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto listing = ListDlDir(ctx, base + "/" + VyxhPlatformDir() + "/");
  cancel();
  if (!listing) return base::Err(base::Wrap(listing.error(), "访问下载服务器失败"));
  if (!listing->found) return base::Errf("下载服务器返回 404");
  std::optional<std::string> best;
  for (const auto& name : listing->names) {
    if (!RE2::FullMatch(name, *version_dir)) continue;
    // On equal versions the name listed first stays.
    if (!best || CompareVersion(name, *best) > 0) best = name;
  }
  if (!best) return base::Errf("下载服务器目录页无版本条目");
  return *best;
}

// Takes the first word of a checksum line, so both a bare sum and a sum followed by a file name
// work. It must be 64 hex digits, the length of a SHA-256, and comes back in lower case; an empty
// result means there is no usable sum.
std::string ParseShaLine(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  std::string_view token(trimmed);
  token = token.substr(0, token.find_first_of(" \t"));
  if (token.size() != 64) return "";
  std::string s = base::ToLowerAscii(token);
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return s;
}

base::Result<std::string> FileSha256(const std::string& path) { return base::Sha256FileHex(path); }

// Asks for the file's own ".sha256" first and falls back to SHA256SUMS in the same folder, also
// when the first holds no valid sum. A failed request, a missing file and an unreadable sum all
// end as an empty string, which VerifyDlChecksum judges by its mode.
std::string ExpectedDlChecksum(const base::Context& ctx, const std::string& url) {
  size_t slash = url.rfind('/');
  if (slash == std::string::npos) return "";
  const std::string file = url.substr(slash + 1);
  const auto& client = ChecksumClient();
  if (auto own = Fetch(ctx, client, url + ".sha256", kChecksumLimit); own && own->status == 200) {
    if (std::string sum = ParseShaLine(own->body); !sum.empty()) return sum;
  }
  auto sums = Fetch(ctx, client, url.substr(0, slash + 1) + "SHA256SUMS", kChecksumLimit);
  if (!sums || sums->status != 200) return "";
  for (const auto& line : base::Split(sums->body, "\n")) {
    // Cuts the line at its first space. For "<sum>  *tavlo.zip" the rest is trimmed to
    // "*tavlo.zip", and the star, which marks binary mode in such lists, is dropped before the
    // names are compared.
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string name = base::TrimSpace(std::string_view(line).substr(space + 1));
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    if (name != file) continue;
    if (std::string sum = ParseShaLine(line.substr(0, space)); !sum.empty()) return sum;
  }
  return "";
}

base::Status VerifyDlChecksum(const base::Context& ctx, const std::string& path, const std::string& url,
                              Checksum checksum) {
  const std::string name = FileNameOf(url);
  const std::string want = ExpectedDlChecksum(ctx, url);
  if (want.empty()) {
    // Code from the server runs on this machine: without a published checksum it is refused.
    if (checksum == Checksum::kRequired) return base::Errf("{} 同目录无校验文件(.sha256/SHA256SUMS),拒绝安装", name);
    base::Log("[download] {} 同目录无校验文件(.sha256/SHA256SUMS),跳过完整性校验", name);
    return base::Ok();
  }
  VYX_ASSIGN_OR_RETURN(std::string got, FileSha256(path));
  if (got != want) return base::Errf("{} 完整性校验失败(校验面 {},实得 {})", name, want, got);
  return base::Ok();
}

// Tries dest.old, then dest.old.2 up to dest.old.999. A name is taken only when lstat says ENOENT;
// one that cannot be examined, for lack of permission say, is treated as occupied so that nothing
// there is overwritten.
std::string UniqueOldPath(const std::string& dest) {
  std::string candidate = dest + ".old";
  int err = 0;
  if (!Exists(candidate, &err) && err == ENOENT) return candidate;
  for (int n = 2; n < kOldPathTries; ++n) {
    candidate = fmt::format("{}.old.{}", dest, n);
    if (!Exists(candidate, &err) && err == ENOENT) return candidate;
  }
  // Nothing could be examined: a random name is free in all likelihood and still a stale backup.
  return dest + ".old." + base::RandomHex(8);
}

void CleanStaleOlds(const std::string& dest) {
  const std::string dir = base::DirName(dest);
  // This prefix covers each form UniqueOldPath produces, numbered and random ones included.
  const std::string prefix = base::BaseName(dest) + ".old";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  base::ScopeExit close_dir([d] { ::closedir(d); });
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!base::HasPrefix(name, prefix)) continue;
    struct stat st;
    // Folders are left alone. Links are judged as links, so the link is removed and not what it
    // points to.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
}

// Both paths must be on one file system, since rename cannot cross to another; DownloadFile sees
// to that by creating its temporary file in the destination's folder.
base::Status InstallDownload(const std::string& tmp, const std::string& dest) {
  const std::string backup = UniqueOldPath(dest);
  int last_err = 0;
  for (int attempt = 0; attempt < kInstallAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kInstallPause);
    // If the second rename failed last time, dest is already gone, so this step is skipped and the
    // earlier backup stays untouched while the second is retried.
    if (Exists(dest) && ::rename(dest.c_str(), backup.c_str()) != 0) {
      last_err = errno;
      continue;
    }
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      last_err = errno;
      continue;
    }
    (void)::unlink(backup.c_str());
    CleanStaleOlds(dest);
    return base::Ok();
  }
  return base::Err(base::Wrap(base::PathError("rename", tmp, last_err), "落盘 {} 失败(文件被占用?)", dest));
}

base::Status DownloadFile(const base::Context& ctx, const std::string& url, const std::string& dest,
                          Checksum checksum) {
  const std::string dir = base::DirName(dest);
  std::string tmp;
  int fd = -1;
  // Closes and deletes the temporary file on every early return. The code below sets fd to -1 and
  // empties tmp once they are no longer the guard's business.
  base::ScopeExit cleanup([&] {
    if (fd >= 0) ::close(fd);
    if (!tmp.empty()) ::unlink(tmp.c_str());
  });
  int status = 0;
  std::optional<base::Error> failure;
  base::http::Request req;
  req.url = url;
  auto resp = FileClient().Stream(
      ctx, req,
      [&](int st, const base::http::Headers&) {
        status = st;
        // Stops before anything is created, so an error page never reaches the disk.
        if (st != 200) return false;
        if (auto made = base::MkdirAll(dir, 0755); !made) {
          failure = made.error();
          return false;
        }
        std::string candidate = base::JoinPath(dir, ".tavlo-dl-" + base::RandomHex(8));
        // O_EXCL makes the open fail if the name exists, so no other file is written over. The
        // file stays private to this user until it has been verified.
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
          failure = base::PathError("open", candidate, errno);
          return false;
        }
        // Set only after the open succeeded, so the guard cannot delete a file that was not
        // created here.
        tmp = candidate;
        return true;
      },
      [&](std::string_view data) {
        if (auto st = base::WriteAll(fd, data, tmp); !st) {
          failure = st.error();
          return false;
        }
        return true;
      });
  // Checked before the stream's own result, because a callback that stopped the transfer knows the
  // actual cause, such as a full disk.
  if (failure) return base::Err(*failure);
  if (!resp) return base::Err(resp.error());
  if (status == 0) status = resp->status;
  if (status != 200) return base::Errf("下载 {}: HTTP {}", base::http::RedactUrl(url), status);
  int closing = fd;
  // Reset before the close, so the guard does not close the same number again even when this close
  // fails.
  fd = -1;
  if (::close(closing) != 0) return base::Err(base::PathError("close", tmp, errno));
  // Verified under the temporary name, before the file becomes executable or replaces the old one,
  // so a mismatch leaves dest as it was.
  VYX_RETURN_IF_ERROR(VerifyDlChecksum(ctx, tmp, url, checksum));
  if (::chmod(tmp.c_str(), 0755) != 0) return base::Err(base::PathError("chmod", tmp, errno));
  VYX_RETURN_IF_ERROR(InstallDownload(tmp, dest));
  // The name no longer exists after the rename, so the guard is left with nothing to delete.
  tmp.clear();
  return base::Ok();
}

}  // namespace tavlo::desktop
