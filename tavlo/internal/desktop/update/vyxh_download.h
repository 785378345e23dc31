// The managed copy of vyxh: "bin/vyxh" of the desktop configuration folder, downloaded from the
// harness release tree (built-in base only) when no harness is found, and replaced by a harness
// update. After a download the plugins already in the plugins folder follow the same release.
// Any thread; the download's progress may be read from another thread while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavlo::desktop {

// bin/vyxh of the desktop configuration folder.
base::Result<std::string> ManagedVyxhPath();

struct VyxhDownloadPlan {
  std::string platform_dir;
  std::string version;  // the newest version folder, as listed
  std::string dest;     // ManagedVyxhPath()
  std::string url;      // <harness base>/<platform>/<version>/vyxh
};
// Fails with "检查下载服务器失败: ..." when the newest release cannot be had.
base::Result<VyxhDownloadPlan> PlanVyxhDownload();

// One streamed download of a vyxh executable.
class VyxhDownload {
 public:
  explicit VyxhDownload(std::string version = "") : version_(std::move(version)) {}

  // Streams url into dest + ".part" (one client with a 15-minute limit, 128 KiB at a time), checks
  // it against its published checksum (required; 20 s for the lookups), installs it over dest
  // with an ".old" backup and gives it mode 0755. Any failure removes the part file and leaves
  // dest as it was, unless the final renames failed. "下载返回 N" for a status other than 200.
  base::Status Run(const base::Context& ctx, const std::string& url, const std::string& dest);

  // 0..100: bytes so far * 100 / announced length (0 while no length is known), 100 at the end.
  int64_t Percent() const { return percent_.load(); }
  // The announced length, or -1.
  int64_t Total() const { return total_.load(); }
  const std::string& Version() const { return version_; }

 private:
  std::atomic<int64_t> percent_{0};
  std::atomic<int64_t> total_{-1};
  std::string version_;
};

// The silent download at start: plan, download (logged), plugin sync; the installed path. Ending
// ctx gives up the download and the sync (the application quits).
base::Result<std::string> EnsureVyxhDownload(const base::Context& ctx = base::Context::Background());

// Brings the plugins of the plugins folder that the release lists (by exact name) to that
// release; others are left alone. The outcome shows only in log lines. At most 300 s, and no
// longer than ctx.
void SyncPluginsForVyxh(const std::string& platform_dir, const std::string& version,
                        const base::Context& ctx = base::Context::Background());

// A backup name: ends in ".old" or holds ".old.".
bool IsStaleOldName(const std::string& name);

}  // namespace tavlo::desktop
