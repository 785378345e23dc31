/*
 * Finds the newest harness release, streams its executable into a part file, checks and installs
 * it, then brings plugins already present to the same release. EnsureVyxhDownload chains the
 * steps: PlanVyxhDownload settles version, URL and destination, VyxhDownload::Run fetches and
 * installs, and SyncPluginsForVyxh follows. An error in the first two is returned to the caller,
 * while plugin errors end in the log. Run publishes its progress through two atomics, so another
 * thread can read them during the transfer.
 */
#include "tavlo/internal/desktop/update/vyxh_download.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "tavlo/internal/appcfg/config.h"
#include "tavlo/internal/desktop/config/vyxh_home.h"
#include "tavlo/internal/desktop/update/download_server.h"
#include "tavlo/internal/desktop/update/version.h"

namespace tavlo::desktop {

using namespace std::chrono_literals;

namespace {

constexpr size_t kChunk = 128 * 1024;

// Made on the first call and never destroyed, so a transfer still running while the process exits
// keeps a valid client.
const base::http::Client& DownloadClient() {
  static const auto* client = new base::http::Client(WithLimit(900s));
  return *client;
}

// The plugin files of the folder that a release may replace, in name order.
std::vector<std::string> SyncCandidates(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened counts as one without candidates, so the sync then ends without
  // a request.
  if (!d) return out;
  base::ScopeExit close_dir([d] { ::closedir(d); });
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The dot test also drops "." and "..". Backups are skipped so that a release never overwrites
    // them.
    if (name.empty() || name[0] == '.' || base::HasSuffix(name, ".md") || IsStaleOldName(name)) continue;
    struct stat st;
    // Flag 0 follows symbolic links: a link to a file is a candidate, a link to a folder or to
    // nothing is not.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool IsStaleOldName(const std::string& name) {
  return base::HasSuffix(name, ".old") || name.find(".old.") != std::string::npos;
}

base::Result<std::string> ManagedVyxhPath() {
  VYX_ASSIGN_OR_RETURN(std::string dir, appcfg::DefaultDir());
  return base::JoinPath(dir, "bin/vyxh");
}

base::Result<VyxhDownloadPlan> PlanVyxhDownload() {
  const std::string base = BuiltinSites().harness_base;
  auto version = LatestDlVersion(base);
  if (!version) return base::Err(base::Wrap(version.error(), "检查下载服务器失败"));
  VYX_ASSIGN_OR_RETURN(std::string dest, ManagedVyxhPath());
  VyxhDownloadPlan plan;
  plan.platform_dir = VyxhPlatformDir();
  plan.version = *version;
  plan.dest = dest;
  plan.url = base + "/" + plan.platform_dir + "/" + plan.version + "/vyxh";
  return plan;
}

base::Status VyxhDownload::Run(const base::Context& ctx, const std::string& url, const std::string& dest) {
  VYX_RETURN_IF_ERROR(base::MkdirAll(base::DirName(dest), 0755));
  // Beside dest, hence in the same folder, so that it can be renamed into place.
  const std::string part = dest + ".part";
  int fd = -1;
  bool created = false;
  // Runs on every return. The two variables say what is still owed: fd >= 0 means an open file,
  // created means a part file to remove. The code below clears each one once that duty has ended.
  base::ScopeExit cleanup([&] {
    if (fd >= 0) ::close(fd);
    if (created) ::unlink(part.c_str());
  });
  int status = 0;
  int64_t written = 0;
  // Holds an error met inside a callback. It is checked before resp, so a full disk is reported as
  // such and not as a broken-off transfer.
  std::optional<base::Error> failure;
  base::http::Request req;
  req.url = url;
  auto resp = DownloadClient().Stream(
      ctx, req,
      [&](int st, const base::http::Headers& headers) {
        status = st;
        // Refused before the file is opened, so the body of an error page never lands in a part
        // file.
        if (st != 200) return false;
        std::string len = base::http::HeaderValue(headers, "Content-Length");
        char* end = nullptr;
        long long n = len.empty() ? -1 : std::strtoll(len.c_str(), &end, 10);
        // The whole header must be a number: "1000" gives 1000, while "12x", a negative value or
        // no header gives -1.
        total_ = (end && *end == '\0' && n >= 0) ? n : -1;
        // O_TRUNC discards what an earlier run left behind; O_NOFOLLOW makes the open fail when
        // the part name is a symbolic link.
        fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
          failure = base::PathError("open", part, errno);
          return false;
        }
        created = true;
        return true;
      },
      [&](std::string_view data) {
        // Large pieces are split so that the percentage moves in between: 300 KiB is written as
        // 128, 128 and 44 KiB.
        while (!data.empty()) {
          std::string_view chunk = data.substr(0, kChunk);
          data.remove_prefix(chunk.size());
          if (auto st = base::WriteAll(fd, chunk, part); !st) {
            failure = st.error();
            return false;
          }
          written += int64_t(chunk.size());
          // With 128 KiB of 512 KiB written this gives 25. The test for total > 0 also keeps an
          // announced length of 0 from dividing by zero.
          if (int64_t total = total_; total > 0) percent_ = std::min<int64_t>(written * 100 / total, 100);
        }
        return true;
      });
  if (failure) return base::Err(*failure);
  if (!resp) return base::Err(resp.error());
  if (status == 0) status = resp->status;
  if (status != 200) return base::Errf("下载返回 {}", status);
  int closing = fd;
  // Cleared before the close, so that cleanup does not close the same number again when close
  // reports an error.
  fd = -1;
  if (::close(closing) != 0) return base::Err(base::PathError("close", part, errno));
  {
    auto [check_ctx, cancel] = base::WithTimeout(ctx, 20s);
    auto verified = VerifyDlChecksum(check_ctx, part, url, Checksum::kRequired);
    // Called ahead of the error check so that the timeout context ends on both paths.
    cancel();
    VYX_RETURN_IF_ERROR(verified);
  }
  VYX_RETURN_IF_ERROR(InstallDownload(part, dest));
  // The part file has become dest; only a failed install leaves it for cleanup to remove.
  created = false;
  if (::chmod(dest.c_str(), 0755) != 0) return base::Err(base::PathError("chmod", dest, errno));
  percent_ = 100;
  return base::Ok();
}

base::Result<std::string> EnsureVyxhDownload(const base::Context& ctx) {
  VYX_ASSIGN_OR_RETURN(VyxhDownloadPlan plan, PlanVyxhDownload());
  base::Log("[vyxhdownload] 未检测到 vyxh,自动下载 vyxh {} → {}", plan.version, plan.dest);
  VyxhDownload download(plan.version);
  VYX_RETURN_IF_ERROR(download.Run(ctx, plan.url, plan.dest));
  SyncPluginsForVyxh(plan.platform_dir, plan.version, ctx);
  base::Log("[vyxhdownload] vyxh {} 下载完成", plan.version);
  return plan.dest;
}

void SyncPluginsForVyxh(const std::string& platform_dir, const std::string& version, const base::Context& parent) {
  const std::string dir = VyxPluginsDir();
  std::vector<std::string> candidates = SyncCandidates(dir);
  if (candidates.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(parent, 300s);
  base::ScopeExit done([&cancel] { cancel(); });
  const std::string release = BuiltinSites().harness_base + "/" + platform_dir + "/" + version + "/plugins/";
  auto listing = ListDlDir(ctx, release);
  // Two cases share this branch: the listing failed, which logs its error, or the release has no
  // plugins folder, which logs "<nil>".
  if (!listing || !listing->found) {
    base::Log("[updater] 同步插件:{}/{} 无插件产物,跳过({})", platform_dir, version,
              listing ? "<nil>" : listing.error().Message());
    return;
  }
  int replaced = 0;
  for (const auto& name : candidates) {
    if (std::find(listing->names.begin(), listing->names.end(), name) == listing->names.end()) continue;
    auto st = DownloadFile(ctx, release + name, base::JoinPath(dir, name), Checksum::kRequired);
    if (!st) {
      base::Log("[updater] 同步插件 {} 失败: {}", name, st.error().Message());
      // One plugin's failure does not hold up the others.
      continue;
    }
    ++replaced;
  }
  if (replaced > 0) base::Log("[updater] 已随 vyxh {} 同步更新 {} 个插件", version, replaced);
}

}  // namespace tavlo::desktop
