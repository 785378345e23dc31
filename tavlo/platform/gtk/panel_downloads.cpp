#include "tavlo/platform/gtk/panel_downloads.h"

#include <stdlib.h>

#include "base/fs.h"
#include "base/log.h"
#include "tavlo/platform/panel_download.h"

namespace tavlo::platform::gtk {
namespace {

struct Setup {
  std::string staging;
  std::vector<std::string> private_folders;
};

// One download's own state, kept on its WebKitDownload.
struct Pending {
  const Setup* setup = nullptr;
  std::string dir;  // its folder in staging, once its destination is decided
  std::string name;
  bool failed = false;
};
constexpr char kPendingKey[] = "tavlo-panel-download";

Pending& PendingOf(WebKitDownload* download) {
  return *static_cast<Pending*>(g_object_get_data(G_OBJECT(download), kPendingKey));
}

// Read at each download: the user may have changed it meanwhile.
std::string UserDownloadFolder() {
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return DownloadFolder(xdg != nullptr ? xdg : "", g_get_home_dir());
}

gboolean Decide(WebKitDownload* download, gchar* suggested, gpointer) {
  Pending& p = PendingOf(download);
  std::string dir = p.setup->staging + "/XXXXXX";
  if (!base::MkdirAll(p.setup->staging, 0700) || ::mkdtemp(dir.data()) == nullptr) {
    base::Log("[browser] 下载未保存:无法创建暂存目录 {}", p.setup->staging);
    webkit_download_cancel(download);
    return TRUE;
  }
  p.dir = dir;
  p.name = DownloadName(suggested != nullptr ? suggested : "");
  gchar* uri = g_filename_to_uri(base::JoinPath(p.dir, p.name).c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void Failed(WebKitDownload* download, GError* error, gpointer) {
  PendingOf(download).failed = true;
  base::Log("[browser] 下载失败: {}", error != nullptr ? error->message : "");
}

// Also after a failure, which comes first.
void Finished(WebKitDownload* download, gpointer) {
  Pending& p = PendingOf(download);
  if (p.dir.empty()) return;
  if (!p.failed) {
    auto placed = PlaceDownload(base::JoinPath(p.dir, p.name), UserDownloadFolder(), p.name, p.setup->private_folders);
    if (placed) {
      base::Log("[browser] 下载已保存: {}", *placed);
    } else {
      base::Log("[browser] 下载未保存: {}", placed.error().Message());
    }
  }
  (void)base::RemoveAll(p.dir);  // what is left there is nobody's
}

void Started(WebKitWebContext*, WebKitDownload* download, gpointer setup) {
  g_object_set_data_full(G_OBJECT(download), kPendingKey, new Pending{static_cast<const Setup*>(setup), "", "", false},
                         [](gpointer p) { delete static_cast<Pending*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(Decide), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(Failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(Finished), nullptr);
}

}  // namespace

void KeepDownloadsApart(WebKitWebContext* context, const std::string& staging, std::vector<std::string> private_folders) {
  (void)base::RemoveAll(staging);  // left by a run that ended during a download
  // As long as the context: the process.
  auto* setup = new Setup{staging, std::move(private_folders)};
  g_signal_connect(context, "download-started", G_CALLBACK(Started), setup);
}

}  // namespace tavlo::platform::gtk
