// `vyxh connect weixin` and `vyxh disconnect weixin`, and the daemon between them. The launcher
// logs in (in the user's terminal, when needed), claims weixin.pid, starts the daemon in a session
// of its own with its output appended to weixin.log, and reports success only when the daemon is
// still alive a second later. The daemon polls the bot service, hands the messages of allowed
// senders to their agents (routing.h), logs in again when the token goes stale, and ends on SIGINT
// or SIGTERM: the poll stops, every agent's harness is stopped and closed, the stop notice is sent
// and "已断开微信 ClawBot 连接" is its last line. Disconnect stops it with SIGTERM, then SIGKILL after
// 10 s. All of it runs on the main task.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "vyx-harness/config/settings.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/weixin/client.h"
#include "vyx-harness/weixin/login.h"

namespace vyx::weixin {

// The commands; they end the process themselves on usage errors (status 2) and failures (status 1)
// and return when they are done.
void Connect(const std::vector<std::string>& args);
void Disconnect(const std::vector<std::string>& args);

// The daemon's body: returns when ctx ends (nil) or when a re-login fails.
base::Status Run(const base::Context& ctx, const std::string& system_prompt, const std::string& workspace);

// The poll loop on the daemon's client (its endpoint is replaced by a re-login) and saved state.
// It first sends what the last run promised and may not have sent (ledger.h).
base::Status MessageLoop(const base::Context& ctx, const std::shared_ptr<Client>& bot, State state,
                         std::shared_ptr<llm::Client> model, const std::string& system_prompt,
                         const std::string& workspace, const config::Settings& channel,
                         const std::vector<std::string>& allow);

// One poll with the saved cursor: false only for a stale token or HTTP 401.
bool TryGetUpdates(const base::Context& ctx, const Client& bot, const State& state);

// "new" or "reuse": asks only when standard input and output are both terminals.
std::string AskReuse(const base::Context& ctx);

// The running daemon's process id, or 0: the one of the pid file, else the one written in the
// serving lock while it is held. A process counts only when its command line carries
// "connect weixin --daemon", so a stale pid file (a reboot, a reused pid) names nobody.
pid_t WeixinDaemonPID();
// Creates the pid file exclusively (mode 0600), replacing a stale one.
base::Result<base::UniqueFd> ClaimPidFile(const std::string& path);
// Waits for the launchers' lock ("weixin.pid.lock" beside the pid file, kept) and holds it while
// the returned descriptor is open.
base::Result<base::UniqueFd> TakeLauncherTurn();
// The lock a daemon holds while it serves ("weixin.lock" in the settings home, kept, its pid
// written in it): a second daemon on the same settings home would answer every message again.
// Tries for up to 2 s (a launcher's or disconnect's look holds it for a moment); when another
// process still holds it the error says so and how to restart.
base::Result<base::UniqueFd> ClaimServing();
void RemoveDaemonFiles();

// The paths in the settings home.
std::string PidFile();
std::string ServingLock();
std::string LogFile();

// "abcd…wxyz" for a token longer than 8 bytes, else "***".
std::string MaskToken(const std::string& token);

}  // namespace vyx::weixin
