// Updater, the bound service of updates: Check tells the page what is newer on the download
// server (built-in bases only) with release notes; Apply carries out one update in the background
// (the harness's managed copy, or the desktop itself with a relaunch) and reports it through the
// desktop event "tavlo:update-progress". At start it clears what an earlier update left behind.
//
// Thread safety: any thread. One lock guards the busy flag; an update runs on a task of its own
// and its download on a second one. Check may run during an update.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "tavlo/platform/application.h"

namespace tavlo::desktop {

struct UpdateCompDTO {
  std::string current;
  std::string latest;  // empty when the server could not be read
  bool update = false;
};

struct UpdateInfoDTO {
  UpdateCompDTO tavlo;
  UpdateCompDTO vyxh;
  bool vyxh_managed = false;
  std::string tavlo_note;
  std::string vyxh_note;
  int64_t checked_at = 0;  // Unix milliseconds
  // False in a build without a download server: nothing was asked, and the page says so.
  bool configured = true;
  // {"tavlo", "vyxh", "vyxhManaged", "tavloNote", "vyxhNote", "checkedAt", "configured"}
  base::OrderedJson ToJson() const;
};

struct UpdateProgressDTO {
  std::string which;  // "tavlo" or "vyxh"
  std::string phase;  // "download", "install", "restart", "done", "error"
  int64_t pct = 0;
  std::string msg;
  base::OrderedJson ToJson() const;  // {"which", "phase", "pct", "msg"}
};

inline constexpr char kUpdateProgressEvent[] = "tavlo:update-progress";

// What an update touches outside itself; the defaults act on the running desktop.
struct UpdaterHooks {
  std::function<void(const UpdateProgressDTO&)> emit;  // the page's event
  std::function<void()> stop_server;                   // Stop of ServerManager
  std::function<void()> start_server;                  // Start of ServerManager
  std::function<void()> quit;                          // destroy the application on the main thread
  std::function<base::Result<std::string>()> executable;  // the running program's file
  std::chrono::milliseconds cleanup_delay{5000};
  std::chrono::milliseconds relaunch_delay{500};
};
UpdaterHooks DefaultUpdaterHooks();

class Updater {
 public:
  explicit Updater(UpdaterHooks hooks = DefaultUpdaterHooks()) : hooks_(std::move(hooks)) {}
  // Waits for the task of the last update (its events included).
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Never fails: what cannot be read stays empty, with a log line.
  UpdateInfoDTO Check() const;
  // Starts the update of "vyxh" or "tavlo" and returns at once; refuses another target
  // ("未知更新目标 %q") and a second update while one runs ("已有更新正在进行").
  base::Status Apply(const std::string& which);
  bool Busy() const;

  // Starts the clean-up of an earlier update's leftovers on a task of its own.
  void ServiceStartup();
  // After the delay, unless an update runs: the backup of the running program and the "update"
  // folder of the configuration folder are removed.
  void CleanupUpdateLeftovers();

  // Check and Apply as bound methods, and the start-up.
  platform::Service AsService();

 private:
  void Emit(const std::string& which, const std::string& phase, int64_t pct, const std::string& msg) const;
  base::Status Download(const std::string& which, const std::string& url, const std::string& dest) const;
  base::Result<std::string> ApplyVyxh() const;
  base::Result<std::string> ApplyTavlo() const;
  base::Status StartNewVersion(const std::string& exe) const;

  const UpdaterHooks hooks_;
  mutable base::Mutex mu_;
  bool busy_ VYX_GUARDED_BY(mu_) = false;
  // The last update's task; only the Apply that set busy touches it.
  std::thread task_;
};

// The process-wide service; it lives as long as the process (its tasks use it).
Updater& GetUpdater();

// The release note of a desktop version ("notes.txt", 6 s, 64 KiB), or empty.
std::string FetchTavloNote(const std::string& version);
// The release note of a harness version from the tag service (tag "v" + version, then version), or
// empty.
std::string FetchVyxhNote(const std::string& version);

}  // namespace tavlo::desktop
