/*
 * Supervises one local server process: it reads the address and data folder from the settings,
 * finds or downloads the executable, runs it through a Proc and reports its status and token. A
 * start passes through StartUnless, which holds mu_ from the settings read to the end of the
 * readiness wait, so Status and Access wait for it. Stop therefore ends the start's context under
 * give_up_mu_ before it asks for mu_. EnsureRunning is the way back after a server goes away; it
 * relies on ran_ and a restart window instead of mu_.
 */
#include "tavlo/internal/desktop/server/server_manager.h"

#include <sys/stat.h>

#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/net_addr.h"
#include "tavlo/internal/desktop/bind.h"
#include "tavlo/internal/desktop/config/app_config.h"
#include "tavlo/internal/desktop/update/version_order.h"
#include "tavlo/internal/desktop/update/vyxh_download.h"
#include "tavlo/pkg/vyxhserver/resolve.h"

namespace tavlo::desktop {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr char kDefaultAddr[] = "127.0.0.1:7400";
constexpr auto kReadyTimeout = 30s;
constexpr auto kRestartWindow = 5s;

}  // namespace

ServerManager& GetServerManager() {
  // Allocated and not deleted, so no destructor runs at exit while a detached restart thread may
  // still use the manager.
  static ServerManager* manager = new ServerManager();
  return *manager;
}

base::Result<ServerManager::Dirs> ServerManager::GetDirs() {
  VYX_ASSIGN_OR_RETURN(appcfg::Config cfg, AppConfig().Load());
  Dirs d;
  d.addr = cfg.server_addr.empty() ? kDefaultAddr : cfg.server_addr;
  d.vyxh_binary = cfg.vyxh_binary;
  VYX_ASSIGN_OR_RETURN(d.config_dir, appcfg::DefaultDir());
  d.data_dir = base::JoinPath(d.config_dir, "server-data");
  // AccessLocked also comes through here, so even a status query before the first start creates
  // the data folder.
  VYX_RETURN_IF_ERROR(base::MkdirAll(d.data_dir, 0755));
  return d;
}

vyxhserver::Access ServerManager::AccessLocked() {
  if (current_) {
    vyxhserver::Access a = current_->Access();
    // A start that failed before it reached a process (no settings, no harness) is newer than
    // what the earlier process says of itself.
    if (!own_error_.empty()) a.status.last_error = own_error_;
    return a;
  }
  vyxhserver::Access a;
  // With no Proc yet, the settings are read afresh to show the address as configured, not yet
  // resolved. If they cannot be read, only the error below is filled in.
  if (auto d = GetDirs()) {
    a.status.addr = d->addr;
    a.status.data_dir = d->data_dir;
  }
  a.status.last_error = last_error_;
  return a;
}

vyxhserver::Status ServerManager::Status() { return Access().status; }

vyxhserver::Access ServerManager::Access() {
  base::MutexLock lock(mu_);
  return AccessLocked();
}

namespace {

// Why a configured harness executable could not be used, naming it.
std::string UnusableConfigured(const std::string& configured) {
  // A name without a slash is a command looked up on PATH; stat would wrongly look for it in the
  // working directory.
  if (configured.find('/') == std::string::npos) return fmt::format("配置的 {} 不在命令搜索路径(PATH)上", configured);
  struct stat st;
  if (::stat(configured.c_str(), &st) != 0) return fmt::format("配置的路径 {} 不存在", configured);
  if (S_ISDIR(st.st_mode)) return fmt::format("配置的路径 {} 是一个文件夹", configured);
  return fmt::format("配置的路径 {} 不可执行", configured);
}

}  // namespace

std::string NoVyxhText(const std::string& config_dir, const std::string& configured) {
  const std::string file = base::JoinPath(config_dir, "config.json");
  if (configured.empty() || configured == "vyxh") {
    return fmt::format("找不到 vyxh 二进制(未捆绑且未安装;请在 {} 的 vyxhBinary 一项填写它的路径)", file);
  }
  return fmt::format("找不到 vyxh 二进制:{}(见 {} 的 vyxhBinary 一项),其它位置也没有可用的 vyxh",
                     UnusableConfigured(configured), file);
}

bool VyxhBinNewer(const std::string& a, const std::string& b) {
  std::string va = VyxhBinaryVersion(a);
  // An unknown version on either side counts as not newer, and so does an equal one, so FindVyxh
  // then keeps the managed copy.
  if (va.empty()) return false;
  std::string vb = VyxhBinaryVersion(b);
  if (vb.empty()) return false;
  return CompareVyxhVersion(va, vb) > 0;
}

std::string ServerManager::FindVyxh() {
  auto cfg = AppConfig().Load();
  std::string configured = cfg ? cfg->vyxh_binary : appcfg::Default().vyxh_binary;
  // "vyxh" is the default: the usual places are searched.
  if (!configured.empty() && configured != "vyxh") return vyxhserver::ResolveVyxhBin(configured);
  std::string found = vyxhserver::ResolveVyxhBin("");
  auto managed = ManagedVyxhPath();
  if (!managed) return found;
  struct stat st;
  // The managed copy counts only as a non-directory with some execute bit: 0755 & 0111 is nonzero,
  // while 0644 & 0111 is 0 and falls back to the installed one.
  if (::stat(managed->c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return found;
  if (!found.empty() && found != *managed && VyxhBinNewer(found, *managed)) {
    base::Log("[servermanager] vyxh 解析:{} 版本更新,优先于托管副本 {}", found, *managed);
    return found;
  }
  return *managed;
}

std::string ServerManager::ResolveVyxh() { return ResolveVyxhUnless(Starts()); }

// Takes no lock itself. Through ResolveVyxh a download leaves Status free to answer; through
// StartUnless it runs with mu_ held.
std::string ServerManager::ResolveVyxhUnless(const base::Context& give_up) {
  if (std::string found = FindVyxh(); !found.empty()) return found;
  if (give_up.IsDone()) return "";
  auto downloaded = EnsureVyxhDownload(give_up);
  if (!downloaded) {
    base::Log("[servermanager] vyxh 自动下载未完成: {}", downloaded.error().Message());
    return "";
  }
  return *downloaded;
}

void ServerManager::EnsureVyxh() { (void)ResolveVyxh(); }

base::Context ServerManager::Starts() {
  base::MutexLock lock(give_up_mu_);
  return starts_.first;
}

// The context is fetched before the wait for mu_, so a Stop that arrives during that wait ends
// this start too.
vyxhserver::Status ServerManager::Start() { return StartUnless(Starts()); }

vyxhserver::Status ServerManager::StartUnless(const base::Context& give_up) {
  base::MutexLock lock(mu_);
  // A stop or the quit came while this start waited for the lock: nothing starts.
  if (give_up.IsDone()) return AccessLocked().status;
  auto dirs = GetDirs();
  if (!dirs) {
    // Both are set because AccessLocked reads own_error_ when a Proc exists and last_error_ when
    // there is none.
    last_error_ = own_error_ = dirs.error().Message();
    return AccessLocked().status;
  }
  std::string bin = ResolveVyxhUnless(give_up);
  // ... or while it looked for the harness or downloaded it.
  if (give_up.IsDone()) return AccessLocked().status;
  if (bin.empty()) {
    last_error_ = own_error_ = NoVyxhText(dirs->config_dir, dirs->vyxh_binary);
    return AccessLocked().status;
  }
  // GetDirs made this folder already, but a download may have run since; a folder removed
  // meanwhile is made again.
  if (auto made = base::MkdirAll(dirs->data_dir, 0755); !made) {
    last_error_ = own_error_ = made.error().Message();
    return AccessLocked().status;
  }
  // Looked up once: the server is told the number, and the desktop dials that same number.
  auto addr = base::ResolveAddr(dirs->addr);
  if (!addr) {
    last_error_ = own_error_ = fmt::format("vyxh server 地址 {} 无法使用: {}", dirs->addr, addr.error().Message());
    return AccessLocked().status;
  }
  if (current_) {
    vyxhserver::Status st = current_->Status();
    // The comparison uses the resolved address, as that is what the Proc was given. The executable
    // is not compared, so a changed binary takes effect only once the running server has stopped.
    if (st.running && st.addr == *addr && st.data_dir == dirs->data_dir) {
      own_error_.clear();
      current_->Touch();
      ran_ = true;
      return st;
    }
    // A server on another address or data folder would otherwise run on unowned.
    if (st.running) current_->Stop();
  }
  current_ = vyxhserver::Proc::New({bin, *addr, dirs->data_dir, kReadyTimeout, "", {}});
  own_error_.clear();
  vyxhserver::Status st = current_->Start(give_up);
  last_error_ = st.last_error;
  // Set on success and not cleared on failure: after a failed restart EnsureRunning may try again
  // once its window has passed.
  if (st.running) ran_ = true;
  return st;
}

void ServerManager::GiveUpStarts(bool for_good) {
  base::MutexLock lock(give_up_mu_);
  // The old context is ended before it is replaced; starts already holding it see the end. Once
  // closed_ is set the ended context stays in place, so StartUnless returns early for later
  // starts, and the GiveUpStarts(false) inside Stop does not reopen it.
  starts_.second();
  if (for_good) closed_ = true;
  // Starts asked for from here on go ahead, unless the application quits.
  if (!closed_) starts_ = base::WithCancel(base::Context::Background());
}

void ServerManager::Open() {
  base::MutexLock lock(give_up_mu_);
  // Replacing a context that is still live would leave the starts holding it beyond the reach of
  // GiveUpStarts.
  if (!closed_) return;
  closed_ = false;
  starts_ = base::WithCancel(base::Context::Background());
}

vyxhserver::Status ServerManager::Stop() {
  // Must come before the lock: a start in its readiness wait holds mu_ for up to 30 s and lets go
  // early only when its context ends.
  GiveUpStarts(false);
  base::MutexLock lock(mu_);
  // Cleared under the lock, since a start that was just finishing may have set it to true.
  ran_ = false;
  if (!current_) return AccessLocked().status;
  own_error_.clear();
  vyxhserver::Status st = current_->Stop();
  last_error_ = st.last_error;
  return st;
}

void ServerManager::ServiceShutdown() {
  base::Log("[servermanager] 退出:回收托管 vyxh server");
  // The quit waits for no readiness, and nothing starts a server after it.
  GiveUpStarts(true);
  Stop();
}

void ServerManager::EnsureRunning() {
  // Read without mu_, which a start may hold for its whole readiness wait.
  if (!ran_) return;
  {
    base::MutexLock lock(restart_mu_);
    // The window counts from the beginning of the last attempt. With one begun at 0 s, a call at 3
    // s is dropped and one at 6 s goes ahead, unless that attempt is still running.
    if (restart_busy_ || (restart_at_ && Clock::now() - *restart_at_ < kRestartWindow)) return;
    restart_busy_ = true;
    restart_at_ = Clock::now();
  }
  // Start can block for long, so it runs on its own thread, and restart_mu_ is taken again only to
  // clear the busy flag.
  std::thread([this] {
    Start();
    base::MutexLock lock(restart_mu_);
    restart_busy_ = false;
  }).detach();
}

platform::Service ServerManager::AsService() {
  platform::Service s;
  s.name = "ServerManager";
  s.shutdown = [this] {
    ServiceShutdown();
    return base::Ok();
  };
  // Access is not bound, which keeps the server's token out of the methods offered to the page.
  s.methods = {
      Bind("Start", this, &ServerManager::Start),
      Bind("Stop", this, &ServerManager::Stop),
      Bind("Status", this, &ServerManager::Status),
      Bind("EnsureVyxh", this, &ServerManager::EnsureVyxh),
  };
  return s;
}

}  // namespace tavlo::desktop
