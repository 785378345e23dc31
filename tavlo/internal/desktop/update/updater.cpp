/*
 * Finds out whether a newer desktop or harness is on offer and shapes the answer as JSON for the
 * page. Check collects the installed versions, looks up the newest folder of each component,
 * compares the two and asks for a release note only when there is an update. The two look-ups are
 * independent: a failed one is logged and leaves its latest version empty. The hooks tie the
 * updater to the running application and the server manager.
 */
#include "tavlo/internal/desktop/update/updater.h"

#include <chrono>
#include <thread>

#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"
#include "tavlo/internal/appcfg/config.h"
#include "tavlo/internal/desktop/bind.h"
#include "tavlo/internal/desktop/config/app_config.h"
#include "tavlo/internal/desktop/server/server_manager.h"
#include "tavlo/internal/desktop/update/download_server.h"
#include "tavlo/internal/desktop/update/version.h"
#include "tavlo/internal/desktop/update/version_order.h"
#include "tavlo/platform/program_files.h"

namespace tavlo::desktop {

using namespace std::chrono_literals;

namespace {

constexpr size_t kNoteLimit = 64 * 1024;
constexpr size_t kTagLimit = size_t(1) << 20;

// Made at the first use and never deleted, so a thread still fetching a note at exit does not lose
// its client.
const base::http::Client& NoteClient() {
  static const auto* client = new base::http::Client(WithLimit(6s));
  return *client;
}

// The body of a 200 answer, at most limit bytes; nullopt otherwise.
std::optional<std::string> Get(const std::string& url, size_t limit) {
  base::http::Request req;
  req.url = url;
  auto resp = NoteClient().DoCapped(base::Context::Background(), req, limit);
  // A transport error and a status such as 404 look alike to callers: a note that cannot be had is
  // left blank and does not fail the check.
  if (!resp || resp->status != 200) return std::nullopt;
  return std::move(resp->body);
}

base::OrderedJson CompJson(const UpdateCompDTO& c) {
  base::OrderedJson j;
  j["current"] = c.current;
  j["latest"] = c.latest;
  j["update"] = c.update;
  return j;
}

}  // namespace

base::OrderedJson UpdateInfoDTO::ToJson() const {
  base::OrderedJson j;
  j["tavlo"] = CompJson(tavlo);
  j["vyxh"] = CompJson(vyxh);
  j["vyxhManaged"] = vyxh_managed;
  j["tavloNote"] = tavlo_note;
  j["vyxhNote"] = vyxh_note;
  j["checkedAt"] = checked_at;
  j["configured"] = configured;
  return j;
}

base::OrderedJson UpdateProgressDTO::ToJson() const {
  base::OrderedJson j;
  j["which"] = which;
  j["phase"] = phase;
  j["pct"] = pct;
  j["msg"] = msg;
  return j;
}

// The application is looked up when a hook runs, not here, so the hooks may be built before it
// exists; without one, emit and quit do nothing.
UpdaterHooks DefaultUpdaterHooks() {
  UpdaterHooks h;
  h.emit = [](const UpdateProgressDTO& p) {
    if (platform::Application* app = platform::Current()) app->Emit(kUpdateProgressEvent, p.ToJson());
  };
  h.stop_server = [] { (void)GetServerManager().Stop(); };
  h.start_server = [] { (void)GetServerManager().Start(); };
  h.quit = [] {
    if (platform::Application* app = platform::Current()) app->InvokeSync([app] { app->Quit(); });
  };
  h.executable = [] { return platform::DesktopProgram(); };
  return h;
}

Updater& GetUpdater() {
  static Updater* updater = new Updater();
  return *updater;
}

std::string FetchTavloNote(const std::string& version) {
  auto body = Get(BuiltinSites().desktop_base + "/" + VyxhPlatformDir() + "/" + version + "/notes.txt", kNoteLimit);
  return body ? base::TrimSpace(*body) : "";
}

// For "1.4.0" the tags "v1.4.0" and "1.4.0" are tried in turn, each within the 6 s limit. Within a
// tag the first non-blank text wins: its message, then the commit's title, then the commit's
// message.
std::string FetchVyxhNote(const std::string& version) {
  for (const std::string& tag : {"v" + version, version}) {
    auto body = Get(BuiltinSites().tag_host + "/api/v4/projects/21/repository/tags/" + tag, kTagLimit);
    if (!body) continue;
    auto record = base::ParseJson(*body);
    if (!record || !record->is_object()) continue;
    auto text = [](const base::Json& obj, const char* key) -> std::string {
      auto it = obj.find(key);
      return it != obj.end() && it->is_string() ? base::TrimSpace(it->get<std::string>()) : "";
    };
    base::Json commit = record->value("commit", base::Json::object());
    // The default above serves only an absent key; a commit that is null or a string still arrives
    // here and is replaced.
    if (!commit.is_object()) commit = base::Json::object();
    for (const std::string& note : {text(*record, "message"), text(commit, "title"), text(commit, "message")}) {
      if (!note.empty()) return note;
    }
  }
  return "";
}

UpdateInfoDTO Updater::Check() const {
  UpdateInfoDTO info;
  info.checked_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const ReleaseSites sites = BuiltinSites();
  const std::string app = AppVersion();
  info.tavlo.current = app;
  appcfg::Config cfg = AppConfig().Load().value_or(appcfg::Default());
  // Only a local server with the default binary counts as managed. A configured path such as
  // "/opt/vyxh" is the user's own copy, and no update is offered for it.
  info.vyxh_managed = cfg.server_mode != "remote" && (cfg.vyxh_binary.empty() || cfg.vyxh_binary == "vyxh");
  if (std::string path = GetServerManager().FindVyxh(); !path.empty()) info.vyxh.current = VyxhBinaryVersion(path);
  // No download server in this build: nothing to ask, and no failure to log every hour.
  if (sites.desktop_base.empty() && sites.harness_base.empty()) {
    info.configured = false;
    return info;
  }
  if (auto latest = LatestDlVersion(sites.desktop_base); !latest) {
    base::Log("[updater] 检查 tavlo 更新失败: {}", latest.error().Message());
  } else {
    info.tavlo.latest = *latest;
    // A "dev" build is never offered an update, and an equal or older server version gives none
    // either, though latest is still filled in.
    info.tavlo.update = app != "dev" && CompareVersion(*latest, app) == 1;
    if (info.tavlo.update) info.tavlo_note = FetchTavloNote(*latest);
  }

  if (auto latest = LatestDlVersion(sites.harness_base); !latest) {
    base::Log("[updater] 检查 vyxh 更新失败: {}", latest.error().Message());
  } else {
    info.vyxh.latest = *latest;
    // A harness that was not found has an empty current version and so gets no update.
    info.vyxh.update =
        info.vyxh_managed && !info.vyxh.current.empty() && CompareVyxhVersion(*latest, info.vyxh.current) == 1;
    if (info.vyxh.update) info.vyxh_note = FetchVyxhNote(*latest);
  }
  return info;
}

// The answer may be outdated once the lock is released, so it reserves nothing for the caller.
bool Updater::Busy() const {
  base::MutexLock lock(mu_);
  return busy_;
}

void Updater::ServiceStartup() {
  // Detached because the clean-up first waits out its delay, which must not hold up the start. The
  // Updater has to outlive this thread.
  std::thread([this] { CleanupUpdateLeftovers(); }).detach();
}

platform::Service Updater::AsService() {
  platform::Service s;
  s.name = "Updater";
  s.startup = [this] {
    ServiceStartup();
    return base::Ok();
  };
  s.methods = {
      Bind("Check", this, &Updater::Check),
      Bind("Apply", this, &Updater::Apply),
  };
  return s;
}

}  // namespace tavlo::desktop
