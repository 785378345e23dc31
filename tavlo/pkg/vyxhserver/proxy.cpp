#include "tavlo/pkg/vyxhserver/proxy.h"

#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/http_relay.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/peer_proof.h"
#include "base/text.h"
#include "base/url.h"

namespace tavlo::vyxhserver {
namespace {

namespace http = base::http;

bool EqualFold(std::string_view a, std::string_view b) {
  return base::ToLowerAscii(a) == base::ToLowerAscii(b);
}

// The positive length a request announces; 0 for none (a chunked body).
size_t KnownLength(const http::ServerRequest& req) {
  std::string text = req.Header("Content-Length");
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// Headers that belong to one connection, plus those named in its "Connection" header; the
// lengths and framing are the forwarding layer's own on each side.
bool HopByHop(std::string_view name, const http::Headers& headers) {
  static constexpr std::string_view kNames[] = {
      "Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
      "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
      "Upgrade",             "Content-Length",   "Host",       "Expect"};
  for (auto known : kNames) {
    if (EqualFold(name, known)) return true;
  }
  for (const auto& [key, value] : headers) {
    if (!EqualFold(key, "Connection")) continue;
    for (const auto& token : base::Split(value, ",")) {
      if (EqualFold(base::TrimSpace(token), name)) return true;
    }
  }
  return false;
}

// "scheme://host[:port]" of a target, with anything after the authority dropped.
base::Result<std::string> Origin(std::string_view target) {
  VYX_ASSIGN_OR_RETURN(base::Url url, base::ParseUrl(target));
  if (url.scheme != "http" && url.scheme != "https") {
    return base::Errf("parse {}: unsupported protocol scheme", base::Quote(http::RedactUrl(target)));
  }
  if (!url.userinfo.empty()) return base::Errf("parse {}: user part in target", base::Quote(http::RedactUrl(target)));
  return url.scheme + "://" + url.HostPort();
}

// One forwarding client per target and token, kept for the life of the process.
std::shared_ptr<const http::Client> ClientFor(const std::string& origin, const std::string& token) {
  static base::Mutex mu;
  static std::map<std::string, std::shared_ptr<const http::Client>> clients;
  base::MutexLock lock(mu);
  auto& slot = clients[origin + "|" + token];
  if (!slot) {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(0);
    options.tls_timeout = std::chrono::milliseconds(0);
    options.max_redirects = 0;  // a redirect goes back to the page as it is
    options.proxy_from_env = false;
    options.decode_compression = false;
    slot = std::make_shared<const http::Client>(options);
  }
  return slot;
}

void PlainError(http::ServerResponse& res, int status, std::string text) {
  res.status = status;
  res.body = std::move(text) + "\n";
}

http::Request Outgoing(const http::ServerRequest& req, const std::string& prefix,
                       const std::string& origin, const Upstream& up) {
  std::string_view raw = req.RawPath();
  std::string_view rest = raw;
  if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  std::string path = rest.empty() ? "/" : std::string(rest);
  http::Request out;
  out.method = req.method;
  out.url = origin + path + req.target.substr(raw.size());
  for (const auto& [name, value] : req.headers) {
    if (HopByHop(name, req.headers) || base::ToLowerAscii(name).starts_with("x-forwarded-")) {
      continue;
    }
    if (!up.token.empty() && EqualFold(name, "Authorization")) continue;
    if (EqualFold(name, kAdminHeader)) continue;
    out.headers.emplace_back(name, value);
  }
  if (!up.admin_token.empty()) out.headers.emplace_back(kAdminHeader, up.admin_token);
  out.headers.emplace_back("X-Forwarded-For", req.remote_addr);
  out.headers.emplace_back("X-Forwarded-Host", req.Header("Host"));
  out.headers.emplace_back("X-Forwarded-Proto", "http");
  if (!up.token.empty()) out.headers.emplace_back("Authorization", "Bearer " + up.token);
  if (!up.host.empty()) out.headers.emplace_back("Host", up.host);
  out.body = req.body;
  return out;
}

// A body of known length goes on as it arrives, in the transfer's own pieces.
std::optional<http::BodySource> Upload(const http::ServerRequest& req) {
  if (!req.body_reader) return std::nullopt;
  auto reader = req.body_reader;
  auto left = std::make_shared<std::string>();
  http::BodySource source;
  source.length = reader->Length();
  source.read = [reader, left](char* buf, size_t n) -> base::Result<size_t> {
    if (left->empty()) {
      VYX_ASSIGN_OR_RETURN(*left, reader->Next());
      if (left->empty()) return size_t(0);
    }
    size_t take = std::min(n, left->size());
    std::memcpy(buf, left->data(), take);
    left->erase(0, take);
    return take;
  };
  return source;
}

// A 502 that tells the page why (nothing when there is no reason).
void Unavailable(http::ServerResponse& res, const std::string& reason) {
  res.status = 502;
  if (reason.empty()) return;
  res.content_type = "application/json";
  res.body = base::WriteJson(base::Json{{"error", {{"type", "server_unavailable"}, {"message", reason}}}}) + "\n";
}

// Proofs go straight to the address, never through a proxy, and wait little: the peer is local.
const http::Client& ProofClient() {
  static const http::Client* client = [] {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(2);
    o.overall_timeout = std::chrono::seconds(5);
    o.max_redirects = 0;
    o.proxy_from_env = false;
    return new http::Client(o);
  }();
  return *client;
}

// The token the listener at origin must prove before the request goes there: the upstream's own
// (the page's Authorization is then dropped), else the page's one "Authorization: Bearer TOKEN",
// the token exactly as sent; "" when the request carries neither. Any other Authorization of the
// page's (another scheme, "bearer", more than one) no proof vouches for: an error.
base::Result<std::string> TokenToProve(const http::ServerRequest& req, const Upstream& up) {
  if (!up.token.empty()) return up.token;
  constexpr std::string_view kScheme = "Bearer ";
  std::vector<std::string_view> sent;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Authorization")) sent.push_back(value);
  }
  if (sent.empty()) return std::string();
  if (sent.size() == 1 && sent[0].starts_with(kScheme) && sent[0].size() > kScheme.size()) {
    return std::string(sent[0].substr(kScheme.size()));
  }
  return base::Errf("the page's Authorization is not one bearer token");
}

// Why the request may not go to origin, whose listener must first prove the token the request
// carries; nullopt when it did, or there is none.
std::optional<std::string> Unproven(const http::ServerRequest& req, const std::string& origin, const Upstream& up) {
  auto token = TokenToProve(req, up);
  if (!token) {
    base::Log("[proxy] {}: {}", origin, token.error().Message());
    return fmt::format("页面的 Authorization 不是单个 Bearer 令牌,{} 上的程序无法先证明自己,请求没有发给它", origin);
  }
  if (token->empty()) return std::nullopt;
  auto proven = base::ProvePeer(ProofClient(), req.ctx, origin + "/v1/health/proof", *token);
  if (proven) return std::nullopt;
  base::Log("[proxy] {}: {}", origin, proven.error().Message());
  // No answer at all (nothing listens, or a listener that never answers) is a server not up.
  if (proven.error().As<base::UnprovenPeer>() == nullptr) return "";
  return fmt::format("{} 上的程序未能证明自己是这里的 vyxh server(或令牌不对),请求与令牌没有发给它", origin);
}

void Forward(const ProxyOptions& opt, size_t limit, const http::ServerRequest& req,
             http::ServerResponse& res) {
  if (KnownLength(req) == 0 && req.body.size() > limit) {
    PlainError(res, 413, "read request body: http: request body too large");
    return;
  }
  auto up = opt.resolve(req);
  base::Result<std::string> origin =
      up.has_value() ? Origin(up->target) : base::Result<std::string>(base::Err(up.error()));
  if (!origin.has_value()) {
    base::Log("[proxy] 上游解析失败: {}", origin.error().Message());
    PlainError(res, 502, "bad upstream");
    return;
  }
  if (up->down) {
    base::Log("[proxy] {} {}: 上游未运行,不转发 {}", req.method, http::RedactUrl(req.RawPath()), up->down_reason);
    return Unavailable(res, up->down_reason);
  }
  if (up->prove) {
    if (auto why = Unproven(req, *origin, *up)) return Unavailable(res, *why);
  }
  auto client = ClientFor(*origin, up->token);
  auto head = http::RelayAnswer(req.ctx, client, Outgoing(req, opt.prefix, *origin, *up), res, 0, Upload(req));
  if (!head) {
    base::Log("[proxy] {} {}: {}", req.method, http::RedactUrl(req.RawPath()), head.error().Message());
    return Unavailable(res, up->down_reason);
  }
  for (const auto& [name, value] : head->headers) {
    if (!HopByHop(name, head->headers)) res.headers.emplace_back(name, value);
  }
  // An upstream length goes back as it is (so a body that ends short arrives cut), except where
  // no body follows.
  uint64_t length = 0;
  std::string announced = http::HeaderValue(head->headers, "Content-Length");
  bool bodiless = head->status < 200 || head->status == 204 || head->status == 304;
  if (!bodiless && http::HeaderValue(head->headers, "Transfer-Encoding").empty() && !announced.empty() &&
      std::from_chars(announced.data(), announced.data() + announced.size(), length).ec == std::errc()) {
    res.stream_length = length;
  }
}

}  // namespace

ProxyRoute NewProxy(ProxyOptions options) {
  size_t limit = options.max_body_bytes == 0 ? kDefaultProxyBodyBytes : options.max_body_bytes;
  auto opt = std::make_shared<const ProxyOptions>(std::move(options));
  return [opt, limit](const http::ServerRequest& head) {
    http::Route route;
    route.handler = [opt, limit](const http::ServerRequest& req, http::ServerResponse& res) {
      Forward(*opt, limit, req, res);
    };
    // A body of known length is the client's to send and has no cap: it is streamed on as it
    // arrives; a chunked one is read up to one byte past the limit, which tells it is too large.
    size_t known = KnownLength(head);
    route.stream_body = known > 0;
    route.body_limit = known > 0 ? 0 : limit + 1;
    return route;
  };
}

}  // namespace tavlo::vyxhserver
