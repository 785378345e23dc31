// The QR-code login of the bot and the saved login state. The login asks the service for a code,
// shows the link to its page, polls the code's status while the user scans and confirms on the
// phone (typing a pairing number when asked), and ends with a bot token. Everything it prints goes
// through the given printer (standard output: the user's terminal, or the daemon's log).
//
// The state file weixin_state.json in the settings home holds the token, base URL, ids and the
// poll cursor. It is replaced atomically (mode 0600), so a crash while the cursor is saved cannot
// leave a half-written file that would read as an empty state and lose the login.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vyx-harness/weixin/client.h"

namespace vyx::weixin {

// A message that answers inbound messages (or tells their sender), recorded before it is sent.
struct Outgoing {
  std::string to;                        // "to_user_id"
  std::string context_token;             // "context_token"
  std::string client_id;                 // "client_id"
  std::string text;                      // "text"
  std::vector<std::string> message_ids;  // "message_ids": the inbound messages it settles
  // "fallback": what tells the sender instead when this cannot go ("": nothing; it is tried until
  // it goes). Absent in files of earlier versions.
  std::optional<std::string> fallback;

  bool operator==(const Outgoing&) const = default;
};

struct State {
  std::string bot_token;        // "bot_token"
  std::string base_url;         // "baseurl"
  std::string ilink_bot_id;     // "ilink_bot_id"
  std::string ilink_user_id;    // "ilink_user_id"
  std::string get_updates_buf;  // "get_updates_buf"
  // Ids of the inbound messages dealt with lately, oldest first (ledger.h): those the saved cursor
  // has passed, and those it has not (the service delivers these again after a restart).
  std::vector<std::string> handled_ids;  // "handled_message_ids"
  std::vector<std::string> held_ids;     // "held_message_ids"
  // Answers promised and not yet known to be sent.
  std::vector<Outgoing> outbox;  // "outbox"

  bool operator==(const State&) const = default;
};

// The state file: its name, and its path in the settings home.
inline constexpr std::string_view kStateFileName = "weixin_state.json";
std::string StateFile();
// A missing, unreadable or unparsable file gives an empty state; a key (or a list entry) of the
// wrong type is skipped. Never fails.
State LoadState();
// The five login and cursor keys always, the handled and held ids and the outbox when not empty; indented
// by two blanks, no final line end; the settings home is made first.
base::Status SaveState(const State& state);

// What one status reply says.
struct LoginStatus {
  std::string bot_token;
  std::string base_url;
  std::string ilink_bot_id;
  std::string ilink_user_id;
  bool bound = false;
  bool scanned = false;
  bool need_verify_code = false;
  bool verify_blocked = false;
  bool expired = false;
  std::string redirect_host;

  bool operator==(const LoginStatus&) const = default;
};

LoginStatus ParseLoginStatus(const base::Json& reply);

// Where a login writes its lines, and the typed lines it reads (null: nothing can be typed).
using Printer = std::function<void(std::string_view)>;
struct LoginIO {
  Printer print;
  base::Chan<std::string>* lines = nullptr;
};

// Waits for one code until it is confirmed, bound, blocked, expired, or the limit passes (an empty
// status). A redirect moves the client's polling; a redirect host that would carry the login in
// the clear to another machine ends the login with an error.
base::Result<LoginStatus> WaitLoginConfirmation(Client& client, const base::Context& ctx, const std::string& code,
                                                std::chrono::milliseconds limit, const LoginIO& io);
// Up to three codes within the whole login's limit; a status with a token or a bound status ends
// it without error.
base::Result<LoginStatus> LoginWithQRCode(Client& client, const base::Context& ctx,
                                          const std::vector<std::string>& local_tokens, const LoginIO& io);
// The login in the user's terminal (and at the daemon's start): a client on the built-in base
// URL, typed lines from standard input, the state saved on success.
base::Status LoginInteractive(const base::Context& ctx);

// Reads standard input line by line and hands every trimmed non-empty line to lines, each hand-over
// waiting until it is taken or ctx ends; returns at the end of input or of ctx.
void ReadStdinLines(const base::Context& ctx, base::Chan<std::string>& lines);

// A base URL or redirect host fit to carry the bot token: https, or http to a loopback host. The
// refusal names the URL.
base::Status CheckTokenURL(std::string_view url);

}  // namespace vyx::weixin
