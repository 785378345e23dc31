/*
 * Signs the bot in by QR code and keeps the result in a JSON file. LoginInteractive loads the
 * saved state, starts a thread that feeds typed lines into a channel, and calls LoginWithQRCode,
 * which fetches a code and hands it to WaitLoginConfirmation. That loop polls, has
 * ParseLoginStatus turn each reply into flags and fields, and acts on them. A redirect host and a
 * returned base URL must both pass CheckTokenURL before they are used. The state is written only
 * once a token has arrived, so a failed login leaves the old file as it was.
 */
#include "vyx-harness/weixin/login.h"


#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/config/file.h"

namespace vyx::weixin {
namespace {

constexpr int kMaxCodes = 3;

using Clock = std::chrono::steady_clock;

// Compares text only; no name is looked up. Short forms are refused: "127.1" splits into two
// parts, not four.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  std::vector<std::string> parts = base::Split(host, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255) {
      return false;
    }
  }
  return true;
}

std::string Line(std::string_view text) { return std::string(text) + "\n"; }

// The elements of object[key] when it is an array, else none.
const base::Json& Members(const base::Json& object, const char* key) {
  // Static because the function returns a reference: the empty array has to outlive the call. In
  // the other case the reference points into object, which the caller must keep alive.
  static const base::Json none = base::Json::array();
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : none;
}

}  // namespace

std::string StateFile() { return base::JoinPath(config::Home(), std::string(kStateFileName)); }

State LoadState() {
  State s;
  auto data = base::ReadFile(StateFile());
  if (!data) return s;
  auto parsed = base::ParseJson(*data);
  if (!parsed || !parsed->is_object()) return s;
  s.bot_token = JsonText(*parsed, "bot_token");
  s.base_url = JsonText(*parsed, "baseurl");
  s.ilink_bot_id = JsonText(*parsed, "ilink_bot_id");
  s.ilink_user_id = JsonText(*parsed, "ilink_user_id");
  s.get_updates_buf = JsonText(*parsed, "get_updates_buf");
  // Each pair holds a key and a pointer to a list in s, so one loop fills both lists and keeps the
  // file's order, oldest first.
  for (const auto& [key, ids] : {std::pair{"handled_message_ids", &s.handled_ids}, {"held_message_ids", &s.held_ids}}) {
    for (const auto& id : Members(*parsed, key)) {
      if (id.is_string()) ids->push_back(id.get<std::string>());
    }
  }
  for (const auto& entry : Members(*parsed, "outbox")) {
    if (!entry.is_object()) continue;
    Outgoing out{JsonText(entry, "to_user_id"), JsonText(entry, "context_token"), JsonText(entry, "client_id"),
                 JsonText(entry, "text"), {}, {}};
    for (const auto& id : Members(entry, "message_ids")) {
      if (id.is_string()) out.message_ids.push_back(id.get<std::string>());
    }
    // An empty string still sets the optional, while a missing key leaves it unset. SaveState
    // writes the key only when it is set, so the difference survives loading and saving.
    if (auto fallback = entry.find("fallback"); fallback != entry.end() && fallback->is_string()) {
      out.fallback = fallback->get<std::string>();
    }
    s.outbox.push_back(std::move(out));
  }
  return s;
}

base::Status SaveState(const State& state) {
  if (auto st = base::MkdirAll(config::Home(), 0755); !st) return st;
  // The ordered type writes keys in the order they are assigned below, so moving an assignment
  // changes the file's layout.
  base::OrderedJson j = base::OrderedJson::object();
  j["bot_token"] = state.bot_token;
  j["baseurl"] = state.base_url;
  j["ilink_bot_id"] = state.ilink_bot_id;
  j["ilink_user_id"] = state.ilink_user_id;
  j["get_updates_buf"] = state.get_updates_buf;
  if (!state.handled_ids.empty()) j["handled_message_ids"] = state.handled_ids;
  if (!state.held_ids.empty()) j["held_message_ids"] = state.held_ids;
  if (!state.outbox.empty()) {
    base::OrderedJson outbox = base::OrderedJson::array();
    for (const auto& out : state.outbox) {
      base::OrderedJson entry = base::OrderedJson::object();
      entry["to_user_id"] = out.to;
      entry["context_token"] = out.context_token;
      entry["client_id"] = out.client_id;
      entry["text"] = out.text;
      entry["message_ids"] = out.message_ids;
      if (out.fallback) entry["fallback"] = *out.fallback;
      outbox.push_back(std::move(entry));
    }
    j["outbox"] = std::move(outbox);
  }
  base::JsonStyle style;
  style.indent = 2;
  return base::WriteFileAtomic(StateFile(), base::WriteJson(j, style), 0600);
}

// The first matching branch wins, so their order is the priority. A reply with a bot_token counts
// as confirmed whatever its status, even beside a true binded_redirect. A status with no branch,
// such as "wait", leaves every field at its default, which the poll loop takes as a reason to go
// on waiting.
LoginStatus ParseLoginStatus(const base::Json& reply) {
  LoginStatus s;
  std::string status = JsonText(reply, "status");
  // Only a JSON true counts; a missing key, a number or the string "true" reads as false.
  auto flag = [&](const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_boolean() && it->get<bool>();
  };
  if (status == "confirmed" || !JsonText(reply, "bot_token").empty()) {
    s.bot_token = JsonText(reply, "bot_token");
    s.base_url = JsonText(reply, "baseurl");
    if (s.base_url.empty()) s.base_url = JsonText(reply, "base_url");
    s.ilink_bot_id = JsonText(reply, "ilink_bot_id");
    s.ilink_user_id = JsonText(reply, "ilink_user_id");
  } else if (status == "binded_redirect" || flag("binded_redirect")) {
    s.bound = true;
  } else if (status == "expired") {
    s.expired = true;
  } else if (status == "scaned_but_redirect") {
    std::string host = JsonText(reply, "redirect_host");
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (!host.empty()) s.redirect_host = base::HasPrefix(host, "http") ? host : "https://" + host;
  } else if (status == "scaned") {
    s.scanned = true;
  } else if (status == "need_verifycode" || status == "verify_code_blocked" || flag("need_verifycode")) {
    // The blocked status wins over a need_verifycode flag in the same reply, so the user is not
    // asked for another number on a blocked code.
    if (status == "verify_code_blocked") {
      s.verify_blocked = true;
    } else {
      s.need_verify_code = true;
    }
  }
  return s;
}

// Decides on the parsed scheme and host, so text that merely starts like a good URL does not pass.
// A URL that cannot be parsed is refused too.
base::Status CheckTokenURL(std::string_view url) {
  auto refuse = [&] {
    return base::Err(base::Error(
        fmt::format("拒绝不安全的服务地址 {}: bot token 只经 https(或本机 http)发送", app::Neutralize(url))));
  };
  auto u = base::ParseUrl(url);
  if (!u) return refuse();
  if (u->scheme == "https") return base::Ok();
  if (u->scheme == "http" && IsLoopbackHost(u->host)) return base::Ok();
  return refuse();
}

// An empty status also stands for an ended context, a confirmed reply without a bot id and a
// pairing number not typed in time. Failed polls are retried; only a refused redirect host gives
// an error.
base::Result<LoginStatus> WaitLoginConfirmation(Client& client, const base::Context& ctx, const std::string& code,
                                                std::chrono::milliseconds limit, const LoginIO& io) {
  const Tuning tune = CurrentTuning();
  // The limit is looked at between polls, and a negative one means no poll is made.
  const auto deadline = Clock::now() + limit;
  // Once typed, the number goes along with every later poll of this code, until another prompt
  // replaces it.
  std::string verify;
  bool shown_scanned = false;
  while (Clock::now() <= deadline) {
    auto reply = client.PollLoginStatus(ctx, code, verify);
    if (!reply) {
      // Tested before printing, so a cancelled login is not shown as a failed poll.
      if (ctx.IsDone()) return LoginStatus{};
      io.print(app::Neutralize(fmt::format("轮询扫码状态失败: {},稍后重试\n", reply.error().Message())));
      if (!base::SleepFor(ctx, tune.status_pause)) return LoginStatus{};
      continue;
    }
    LoginStatus s = ParseLoginStatus(*reply);
    if (!s.bot_token.empty()) {
      if (!s.ilink_bot_id.empty()) return s;
      io.print(Line("confirmed 响应缺少 ilink_bot_id,登录状态异常"));
      return LoginStatus{};
    }
    if (s.bound || s.expired || s.verify_blocked) return s;
    if (!s.redirect_host.empty()) {
      // The confirmed reply with the token comes back over this host.
      if (auto st = CheckTokenURL(s.redirect_host); !st) return base::Err(st.error());
      // Reached only after the check, so a refused host never becomes the client's base URL. The
      // next poll follows without a pause.
      client.SetBaseURL(s.redirect_host);
      io.print(app::Neutralize(fmt::format("扫码轮询切换到新节点: {}\n", s.redirect_host)));
      continue;
    }
    // The service may repeat this status while the user confirms; the line is printed for the
    // first one only.
    if (s.scanned && !shown_scanned) {
      shown_scanned = true;
      io.print(Line("✅ 已扫码,请在手机上确认…"));
    }
    if (s.need_verify_code) {
      io.print("请输入手机微信显示的数字配对码: ");
      auto [wait_ctx, cancel] = base::WithTimeout(ctx, tune.verify_wait);
      // This error stands when there is no channel, so that case ends in the same timeout branch
      // as a number never typed.
      base::Result<std::string> line = base::Err(base::Error::DeadlineExceeded());
      if (io.lines != nullptr) {
        line = io.lines->Recv(wait_ctx);
      } else {
        (void)base::SleepFor(wait_ctx, tune.verify_wait);  // nothing can be typed: the wait runs out
      }
      cancel();
      if (line) {
        verify = base::TrimSpace(*line);
        continue;
      }
      // Receiving fails both when ctx ends and when verify_wait runs out; only the second is
      // reported as a timeout.
      if (ctx.IsDone()) return LoginStatus{};
      io.print(Line("配对码输入超时"));
      return LoginStatus{};
    }
    if (!base::SleepFor(ctx, tune.status_pause)) return LoginStatus{};
  }
  return LoginStatus{};
}

base::Result<LoginStatus> LoginWithQRCode(Client& client, const base::Context& ctx,
                                          const std::vector<std::string>& local_tokens, const LoginIO& io) {
  const auto deadline = Clock::now() + CurrentTuning().login_total;
  for (int n = 1; n <= kMaxCodes; ++n) {
    // An ended context comes back from the wait as an empty status, so this test keeps the next
    // round from fetching another code.
    if (auto st = ctx.Check(); !st) return base::Err(st.error());
    auto qr = client.FetchLoginQRCode(ctx, local_tokens);
    if (!qr) return base::Err(base::Error::WithCause("获取二维码失败: " + qr.error().Message(), qr.error()));
    std::string text = "\n════════ 微信 ClawBot 扫码登录 ════════\n";
    if (!qr->image_content.empty()) {
      text += fmt::format("  浏览器打开以下链接,用微信扫页面上的二维码:\n\n  {}\n\n", qr->image_content);
    } else {
      text += fmt::format("  扫码凭据: {}\n\n", qr->code);
    }
    text += "  (微信 → 我 → 设置 → 插件 → 开启 ClawBot)\n";
    text += fmt::format("  第 {}/{} 个二维码,等待扫码…\n\n", n, kMaxCodes);
    io.print(app::Neutralize(text));
    // All codes share one deadline. With 20 s in total and 8 s gone, the second code gets at most
    // 12 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto s = WaitLoginConfirmation(client, ctx, qr->code, left, io);
    if (!s) return s;
    // A bound status has no token but still ends the login; the caller has to tell the two apart.
    if (!s->bot_token.empty() || s->bound) return s;
    io.print(Line(s->verify_blocked ? "多次输入配对码错误,正在刷新二维码…" : "二维码已过期或超时,正在重新生成…"));
  }
  return base::Err(base::Error("二维码多次失效或登录超时,请稍后重试"));
}

void ReadStdinLines(const base::Context& ctx, base::Chan<std::string>& lines) {
  for (;;) {
    auto line = app::Stdin().ReadLine(ctx);
    if (!line) {
      // An over-long line is dropped; the next one is read.
      if (line.error().Is(base::ErrorKind::kInvalidArgument)) continue;
      return;
    }
    std::string t = base::TrimSpace(*line);
    if (t.empty()) continue;
    // The hand-over can block as well, so it takes ctx too: stopping the reader also frees it from
    // a full channel.
    if (!lines.Send(ctx, std::move(t))) return;
  }
}

base::Status LoginInteractive(const base::Context& ctx) {
  Client client(Endpoint{"", DefaultBaseURL()});
  State state = LoadState();
  // Room for one line lets the user type before the prompt. The reader thread holds a reference to
  // this channel, so it must be joined before the function returns.
  base::Chan<std::string> lines(1);
  auto [read_ctx, stop_reading] = base::WithCancel(ctx);
  std::thread reader([&lines, read_ctx = read_ctx] { ReadStdinLines(read_ctx, lines); });
  std::vector<std::string> local;
  if (!state.bot_token.empty()) local.push_back(state.bot_token);
  auto result = LoginWithQRCode(client, ctx, local, LoginIO{app::Out, &lines});
  // A read ends with its context, so the reader never stays blocked on standard input.
  stop_reading();
  reader.join();
  if (!result) return base::Err(result.error());
  // A result without an error holds either a token or the bound flag, so no token means bound
  // here.
  if (result->bot_token.empty()) {
    return base::Err(base::Error("服务端提示此端已连接过,但本地没有可复用的 token,请重新运行"));
  }
  // Checked before state is changed or saved, so a refusal keeps the earlier login on disk.
  if (!result->base_url.empty()) {
    if (auto st = CheckTokenURL(result->base_url); !st) return st;
  }
  // The loaded state is updated in place, which carries the handled ids, held ids and outbox over
  // into the new file. The poll cursor is cleared.
  state.bot_token = result->bot_token;
  if (!result->base_url.empty()) state.base_url = result->base_url;
  state.ilink_bot_id = result->ilink_bot_id;
  state.ilink_user_id = result->ilink_user_id;
  state.get_updates_buf.clear();
  if (auto st = SaveState(state); !st) return st;
  app::Out(app::Neutralize(fmt::format("🎉 微信 ClawBot 连接成功!baseurl={}\n", state.base_url)));
  return base::Ok();
}

}  // namespace vyx::weixin
