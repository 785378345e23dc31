#include "tavlo/internal/desktop/server/proxy.h"

#include <memory>

#include "base/fs.h"
#include "base/json.h"
#include "base/net_addr.h"
#include "base/text.h"
#include "base/url.h"
#include "tavlo/internal/desktop/config/app_config.h"
#include "tavlo/internal/desktop/config/vyxh_home.h"
#include "tavlo/internal/desktop/files/local_file.h"
#include "tavlo/internal/desktop/server/server_manager.h"
#include "tavlo/internal/desktop/voice/speech_relay.h"
#include "tavlo/platform/runtime.h"

namespace tavlo::desktop {

namespace http = base::http;

namespace {

http::Route Forbidden() {
  return http::Route{[](const http::ServerRequest&, http::ServerResponse& res) {
                       res.status = 403;
                       res.body = "forbidden host\n";
                     },
                     0, {}};
}

// An Origin header, when sent, must name the request's own host and port.
bool OriginMatchesHost(const http::ServerRequest& head) {
  bool sent = std::any_of(head.headers.begin(), head.headers.end(),
                          [](const auto& h) { return base::ToLowerAscii(h.first) == "origin"; });
  if (!sent) return true;
  auto origin = base::ParseUrl(head.Header("Origin"));
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) return false;  // "null" too
  std::string host, port;
  base::SplitHostHeader(head.Header("Host"), &host, &port);
  if (base::ToLowerAscii(origin->host) != base::ToLowerAscii(host)) return false;
  int host_port = port.empty() ? (origin->scheme == "https" ? 443 : 80) : std::atoi(port.c_str());
  return origin->PortOr() == host_port;
}

bool UnderApi(std::string_view path) { return path.starts_with(kApiPrefix); }

base::Json Object() { return base::Json::object(); }

}  // namespace

bool LocalHostAllowed(std::string_view value) {
  std::string lower = base::ToLowerAscii(value);
  std::string host = lower, port;
  auto split = http::SplitHostPort(lower);
  if (split) host = split->host;
  return host.empty() || host == "127.0.0.1" || host == "localhost" || host.ends_with(".localhost");
}

http::Router GuardLocalHost(http::Router inner) {
  return [inner = std::move(inner)](const http::ServerRequest& head) {
    if (!LocalHostAllowed(head.Header("Host")) || !OriginMatchesHost(head)) return Forbidden();
    return inner(head);
  };
}

http::Router LoopbackHostGuard(http::Router inner) {
  return [inner = std::move(inner)](const http::ServerRequest& head) {
    if ((UnderApi(head.path) || platform::IsRuntimePath(head.path)) && !LocalHostAllowed(head.Header("Host"))) {
      return Forbidden();
    }
    return inner(head);
  };
}

void ServeManagedToken(const http::ServerRequest&, http::ServerResponse& res) {
  auto loaded = AppConfigStore().Load();
  appcfg::Config cfg = loaded ? *loaded : appcfg::Default();
  base::Json out = Object();  // keys sorted
  if (cfg.server_mode == "managed") {
    vyxhserver::Status status = GetServerManager().Status();
    out["addr"] = status.addr;
    out["mode"] = cfg.server_mode;
    out["running"] = status.running;
    out["token"] = "";  // the proxy adds it: the page never holds it
  } else {
    out["mode"] = cfg.server_mode;
    out["token"] = cfg.remote_token;
  }
  res.SetJson(base::WriteJson(out) + "\n");
}

base::Result<vyxhserver::Upstream> RemoteUpstream(std::string url) {
  while (url.ends_with("/")) url.pop_back();
  vyxhserver::Upstream up;
  up.target = url;
  VYX_ASSIGN_OR_RETURN(base::Url where, base::ParseUrl(url));
  // Over https the server's certificate answers for it; elsewhere only the network path does.
  if (where.scheme != "http") return up;
  auto ip = base::ResolveHost(where.host);
  if (!ip) {
    up.down = true;
    up.down_reason = fmt::format("远程 vyxh server 地址 {} 无法解析: {}", where.host, ip.error().Message());
    return up;
  }
  // The number looked up is what is dialed: a name looked up again could lead elsewhere (to this
  // machine) by then. The server still hears the name it was given.
  up.target = "http://" + base::AddrText(base::DialHost(*ip), where.PortOr()).value_or(where.HostPort());
  if (!base::AddrText(where.host, 0)) up.host = where.HostPort();
  // This machine's own address, where any local program can listen while the user's server is
  // down: the server there proves the page's token first.
  up.prove = base::OwnAddress(*ip);
  return up;
}

base::Result<vyxhserver::Upstream> DesktopProxy(const http::ServerRequest&) {
  auto loaded = AppConfigStore().Load();
  appcfg::Config cfg = loaded ? *loaded : appcfg::Default();
  if (cfg.server_mode == "remote" && !cfg.remote_url.empty()) return RemoteUpstream(cfg.remote_url);
  ServerManager& manager = GetServerManager();
  vyxhserver::Access access = manager.Access();
  const vyxhserver::Status& status = access.status;
  vyxhserver::Upstream up;
  up.target = "http://" + base::DialAddr(status.addr);
  if (!status.running) {
    // Nothing goes to the address meanwhile: another program may have taken it.
    manager.EnsureRunning();
    up.down = true;
    // Without a known failure the 502 stays bare, which the page takes for a server starting again.
    up.down_reason = status.last_error;
    return up;
  }
  up.token = access.token;
  // An adopted server whose process could not be found: its end would go unnoticed, so whatever
  // answers there proves the token before each request.
  up.prove = status.pid == 0;
  // The page is the user: its changes carry the user's own token, which the server keeps in the
  // settings home, out of reach of the commands it runs.
  auto admin = base::ReadFile(base::JoinPath(VyxHome(), "server-admin-token"), 1 << 10);
  up.admin_token = admin ? base::TrimSpace(*admin) : "";
  return up;
}

http::Router RootHandler(http::Router assets) {
  auto fixed = [](http::Handler handler) {
    return [handler = std::move(handler)](const http::ServerRequest&) { return http::Route{handler, 0, {}}; };
  };
  auto token = GuardLocalHost(fixed(ServeManagedToken));
  auto local_file = GuardLocalHost(fixed(ServeLocalFile));
  auto speech = GuardLocalHost([](const http::ServerRequest& head) { return SpeechRoute(head).value_or(http::Route{}); });
  vyxhserver::ProxyOptions options;
  options.prefix = std::string(kApiPrefix);
  options.resolve = DesktopProxy;
  options.max_body_bytes = vyxhserver::kDefaultProxyBodyBytes;
  // The subtree and the bare prefix are two proxies of the same kind, sharing the forwarding clients.
  auto proxy = GuardLocalHost(vyxhserver::NewProxy(options));
  auto bare_proxy = GuardLocalHost(vyxhserver::NewProxy(options));
  return [=](const http::ServerRequest& head) -> http::Route {
    const std::string& path = head.path;
    if (path == "/tavlo-api/token") return token(head);
    if (path == "/tavlo-api/local-file") return local_file(head);
    if (SpeechRoute(head)) return speech(head);
    if (path.starts_with("/tavlo-api/")) return proxy(head);
    if (path == kApiPrefix) return bare_proxy(head);
    return assets(head);
  };
}

}  // namespace tavlo::desktop
