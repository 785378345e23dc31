// `vyxh server`: the responses server on its address until SIGINT or SIGTERM, then an ordered stop.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/flag.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/net_addr.h"
#include "base/text.h"
#include "vyx-harness/app/interrupt.h"
#include "vyx-harness/cli.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/server/http_surface.h"
#include "vyx-harness/server/server.h"

namespace vyx::cli {
namespace {

// The variables docs/server.md documents, under the flag listing of -h.
constexpr char kEnvironmentHelp[] =
    "环境变量:\n"
    "  VYX_HOME\n    \t设置目录(默认 ~/.vyx);数据目录缺省为其下 server\n"
    "  VYX_SERVER_ACCESS_LOG\n    \toff(不分大小写)关闭标准错误上的访问日志行\n"
    "  VYX_TURN_WEBHOOK_URL\n    \t后台回合结束时接收 POST 的 URL\n"
    "  VYX_TURN_WEBHOOK_SECRET\n    \t设置时以 HMAC-SHA256(十六进制)签名 webhook 正文\n"
    "详见 docs/server.md\n";

constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr auto kSettleLimit = std::chrono::seconds(30);

// Every stream holds a client connection and a provider connection: the soft limit of open files
// goes up to the hard one.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);  // the server also runs with the lower limit
}

}  // namespace

void RunServerCmd(const std::vector<std::string>& words) {
  base::FlagSet flags("server");
  std::string* addr = flags.String("addr", "127.0.0.1:7400", "监听地址(默认仅环回)");
  std::string* data = flags.String("data", "", "数据目录(默认 ~/.vyx/server)");
  std::string* token = flags.String("token", "", "Bearer 令牌(默认读/生成 <data>/token)");
  std::string* cert = flags.String("tls-cert", "", "TLS 证书 PEM(启用 HTTPS)");
  std::string* key = flags.String("tls-key", "", "TLS 私钥 PEM(启用 HTTPS)");
  base::FlagSet::ParseResult parsed = flags.Parse(words);
  if (parsed.outcome != base::FlagSet::Outcome::kOk) {
    std::string out = parsed.outcome == base::FlagSet::Outcome::kError ? parsed.message + "\n" : "";
    out += flags.Usage() + kEnvironmentHelp;
    std::fputs(out.c_str(), stderr);
    Exit(parsed.outcome == base::FlagSet::Outcome::kHelp ? 0 : 2);
  }
  if (!flags.Args().empty()) {
    std::fputs("用法: vyxh server [-addr 127.0.0.1:7400] [-data 目录] [-token 令牌] [-tls-cert 证书 -tls-key 私钥]\n",
               stderr);
    Exit(2);
  }
  if (cert->empty() != key->empty()) Fatal("-tls-cert 与 -tls-key 必须成对使用");
  if (data->empty()) *data = config::Home() + "/server";

  // The user's own token lives in the settings home, out of the data folder that holds the
  // conversations' workspaces: what commands can reach there never widens a policy.
  if (auto st = base::MkdirAll(config::Home(), 0700); !st) Fatal(st.error());
  auto admin = server::LoadOrCreateToken(server::AdminTokenPath());
  if (!admin) Fatal(admin.error());
  // An address that cannot be listened on is refused before the data folder is made.
  auto where = base::http::SplitHostPort(*addr);
  if (!where) Fatal("listen " + where.error().Message());
  // A name is looked up once: the server listens on that number, and the banner shows it for
  // clients to dial, since a proof of this server names the number it was asked at.
  auto host = base::ResolveHost(where->host);
  if (!host) Fatal("listen " + *addr + ": " + host.error().Message());
  auto srv = server::Server::New(*data, *token, *admin);
  if (!srv) Fatal(srv.error());
  RaiseOpenFileLimit();

  // SIGINT and SIGTERM are one cancellation; later ones are absorbed until the stop is done.
  auto watch = app::InterruptWatch::Start({SIGINT, SIGTERM});
  base::Context stop = watch->Context();

  base::http::ServerOptions options;
  options.router = (*srv)->Handler();
  options.access_log = server::AccessLog();
  options.body_error = server::BodyError;
  options.header_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(600);
  options.idle_timeout = std::chrono::seconds(120);
  options.drain_timeout = kDrainLimit;
  // A streamed turn follows its request: ending streams at the stop would cancel turns.
  options.end_streams_on_stop = false;
  options.tls_cert_file = *cert;
  options.tls_key_file = *key;
  base::http::Server http(options);

  auto bound = http.Start(*host, where->port);
  if (!bound) {
    (*srv)->Abandon();
    Fatal(bound.error());
  }
  // Only a server that listens says it started; port 0 (any free port) shows the one bound.
  std::string shown = host->empty() ? ":" + std::to_string(*bound) : base::AddrText(*host, *bound).value_or(*addr);
  std::string banner = fmt::format("🚀 vyxh server 已启动: {}://{}/v1/responses\n", cert->empty() ? "http" : "https",
                                   shown);
  if (token->empty()) banner += fmt::format("   令牌: {}\n", (*srv)->DataDir() + "/token");
  banner += fmt::format("   数据: {}(会话/存档/快照)\n", (*srv)->DataDir());
  banner += "   接入: OpenAI Responses 形状,ORS 2026-04-24 合规;vyxh 扩展见 docs/server.md\n";
  std::fputs(banner.c_str(), stdout);
  std::fflush(stdout);

  stop.Wait();
  // Running turns stop as at the user's Stop, so each saves what it holds instead of being cut
  // off at the exit. The listener closes at once; requests in flight get the drain limit while
  // turns settle, and a settled turn's stream still writes its terminal event before the exit.
  (*srv)->CancelTurns();
  std::thread draining([&http] { http.Stop(); });
  (*srv)->WaitSettled(kSettleLimit);
  (void)(*srv)->WaitStreamsEnded(kDrainLimit);
  draining.join();
  (*srv)->DropAll();
  std::fputs("vyxh server 已停止\n", stdout);
  // The watch stays until the exit: a signal that comes now is absorbed, and never ends with
  // SIGTERM's status a process that has already stopped in order.
  Exit(0);
}

}  // namespace vyx::cli
