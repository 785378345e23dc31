// The client of WeChat's bot service (the iLink bot API): JSON over HTTPS below a base URL. One
// Client serves a login attempt, or the whole daemon: the poll loop, every sender's turn, the
// steering confirmations and the questions use it at once. Every call has its own request, context
// and request identity; only the poll loop's re-login replaces the token and base URL, and it does
// so as one pair (Endpoint) under the client's lock.
//
// The bot token is a secret: it goes out only in the "Authorization" header, only over https or
// plain http to a loopback host, and never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/mutex.h"

namespace vyx::weixin {

// The durations of the channel, in one place so that tests can shorten them (SetTuning before
// anything of the channel runs; the daemon's tests set the idle time in milliseconds through
// VYX_WEIXIN_IDLE_MS).
struct Tuning {
  using ms = std::chrono::milliseconds;
  ms http_limit{60000};         // every bot call, the whole exchange
  ms poll{60000};               // "getupdates"
  ms send{120000};              // "sendmessage"
  ms send_retry{1000};          // before the second try of a failed reply, doubled for each next
  ms notice{60000};             // start and stop notices, QR code
  ms status_poll{40000};        // one QR status call
  ms status_pause{1000};        // between QR status polls
  ms verify_wait{120000};       // typing a pairing number
  ms login_total{480000};       // a whole login, all codes
  ms reuse_probe{40000};        // the start-up check of a saved token
  ms retry_pause{5000};         // after a failed poll
  ms stop_notice{10000};        // the stop notice at the daemon's end
  ms farewell{3000};            // what senders are told, or sent, after the daemon's stop came
  ms batch_window{2000};        // pieces of one batch
  ms turn_limit{30 * 60000};    // one turn
  ms notice_gap{60000};         // refusal notices to one sender
  ms answer_wait{15 * 60000};   // one question
  ms media_limit{60000};        // one media download
  ms idle{10 * 60000};          // a sender without a piece, before its harness and task are given back
};
Tuning CurrentTuning();
void SetTuning(const Tuning& tuning);

// The bot service's base URL, the media CDN's base and the allowed media domain: built in, each
// overridable from the environment (VYX_WEIXIN_BASE, VYX_WEIXIN_CDN_BASE, VYX_WEIXIN_CDN_DOMAIN)
// for tests against fakes.
std::string DefaultBaseURL();
std::string CDNBaseURL();
std::string CDNDomain();

// A call that reached the service and failed by the success rule or its status.
struct APIError {
  std::string method;
  std::string path;
  int http = 0;
  std::optional<int64_t> ret;
  std::optional<int64_t> errcode;
  std::string msg;
  std::string raw;

  // "METHOD PATH HTTP STATUS ret=R errcode=E: MESSAGE"; a code the service did not send is left
  // out with its name.
  std::string Text() const;
  // ret or errcode is -14: the token is stale and a new login is needed.
  bool IsStaleToken() const;
};

// The APIError carried by err, or nullptr for transport and other failures.
const APIError* AsAPIError(const base::Error& err);
// A failure that the same call may not meet again: the connection's (reset, time-out), a server
// error or overload status, or a reply cut short. A refusal the service answered is not.
bool MayBeTransient(const base::Error& err);

// The longest text of an inbound message that is read: a longer one makes its message unusable.
inline constexpr size_t kMaxTextBytes = size_t(1) << 20;
// Replies are read up to this size; a longer one is cut there.
inline constexpr size_t kMaxReplyBytes = size_t(32) << 20;

// The reply's value as an integer when it is a JSON number (truncated toward zero; beyond the range
// of 64 bits, the nearest end of it).
std::optional<int64_t> JsonInteger(const base::Json& value);
// The value as a text when it is one, else "".
std::string JsonText(const base::Json& object, std::string_view key);

// The token and base URL that calls use, as one pair.
struct Endpoint {
  std::string token;
  std::string base_url;
};

// The "base_info" record of every call that carries the token.
base::OrderedJson BaseInfo();

// "zaruzade-weixin:<unix ms>-<at least four lower-case hex digits below ffff>".
std::string GenerateClientID();
// Standard base64 of the decimal text of a random unsigned 32-bit number.
std::string RandomUin();

class Client {
 public:
  explicit Client(Endpoint endpoint);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Endpoint Current() const;
  void SetEndpoint(Endpoint endpoint);
  std::string BaseURL() const;
  void SetBaseURL(std::string base_url);

  // base_url without its trailing "/" characters, "/", path without its leading ones.
  static std::string JoinURL(std::string_view base_url, std::string_view path);
  std::string Url(std::string_view path) const;

  // One call: the reply as a JSON object, an APIError (in the error's payload) when the service
  // answered a failure, or the transport's error as it is. with_token adds the bearer token when
  // there is one; text, when given, takes the reply's body as it came.
  base::Result<base::Json> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                              const base::OrderedJson* body, bool with_token, std::chrono::milliseconds deadline,
                              std::string* text = nullptr) const;

  // A poll's reply as it came, each text in it cut after kMaxTextBytes (where: cuts, offsets into
  // body) and the whole after the reply limit (full): one message the channel cannot use costs that
  // message, not the page (ReadPage in ledger.h takes it apart).
  struct Updates {
    std::string body;
    std::vector<size_t> cuts;
    bool full = false;
  };
  // The poll: {"get_updates_buf", "base_info"} with the token. Fails as Do does, judged by the
  // reply's members other than "msgs", which are read one by one.
  base::Result<Updates> GetUpdates(const base::Context& ctx, const std::string& cursor,
                                   std::chrono::milliseconds deadline) const;
  // One text to a user, as one item, with the conversation's context token. The service applies a
  // client id once: every try of one message carries the same one (a fresh one when empty).
  base::Status SendMessage(const base::Context& ctx, const std::string& to, const std::string& context_token,
                           const std::string& text, const std::string& client_id = "") const;
  // "ilink/bot/msg/notifystart" or "ilink/bot/msg/notifystop".
  base::Status NotifyLifecycle(const base::Context& ctx, std::string_view path) const;

  // The login calls: a new code (value and the link to its page, which may be empty), and one
  // status poll of a code with the pairing number when one was typed.
  struct QRCode {
    std::string code;
    std::string image_content;
  };
  // The members of a page but its messages, each read on its own (one that cannot be is left out).
  static base::Json PageHead(const base::LooseObject& page);

  base::Result<QRCode> FetchLoginQRCode(const base::Context& ctx, const std::vector<std::string>& local_tokens) const;
  base::Result<base::Json> PollLoginStatus(const base::Context& ctx, const std::string& code,
                                           const std::string& verify_code) const;

 private:
  base::http::Request MakeRequest(std::string_view method, std::string_view path, const base::OrderedJson* body,
                                  bool with_token) const;
  // The call's outcome from its status and reply (nullopt: not a JSON object): ok, or its APIError.
  static base::Status Judge(const base::http::Request& req, std::string_view path, int status,
                            const std::optional<base::Json>& reply, std::string raw);

  base::http::Client http_;
  mutable base::Mutex mu_;
  Endpoint endpoint_ VYX_GUARDED_BY(mu_);
};

}  // namespace vyx::weixin
