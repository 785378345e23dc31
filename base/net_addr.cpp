/*
 * Reduces the spellings of an IP address to one text, and from that works out what a server
 * listens on and what a client dials. Input goes through ParseIp into an Ip and comes back out
 * through Text, which is what makes two spellings compare equal. The resolving functions ask the
 * system resolver only when the host is not already numeric; the dialing functions never look a
 * name up. No state is kept between calls.
 */
#include "base/net_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/http_server.h"
#include "base/unique_fd.h"

namespace base {

namespace {

// An IP address taken apart; a v4-mapped v6 address counts as the v4 one.
struct Ip {
  int family = 0;  // AF_INET or AF_INET6
  in_addr v4{};
  in6_addr v6{};
};

std::optional<Ip> ParseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  Ip ip;
  if (::inet_pton(AF_INET, s.c_str(), &ip.v4) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &ip.v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&ip.v6)) {
    ip.family = AF_INET;
    std::memcpy(&ip.v4, &ip.v6.s6_addr[12], 4);
    return ip;
  }
  ip.family = AF_INET6;
  return ip;
}

std::string Text(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.family == AF_INET) {
    ::inet_ntop(AF_INET, &ip.v4, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &ip.v6, buf, sizeof buf);
  }
  return buf;
}

bool Unspecified(const Ip& ip) {
  return ip.family == AF_INET ? ip.v4.s_addr == INADDR_ANY : IN6_IS_ADDR_UNSPECIFIED(&ip.v6);
}

// A socket of this machine can bind the address (port 0: nothing is held once it closes).
bool Bindable(const Ip& ip) {
  // Without support for the family no socket opens, so its addresses count as not bindable.
  UniqueFd fd(::socket(ip.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (ip.family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = ip.v4;
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = ip.v6;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

std::optional<std::string> AddrText(std::string_view ip, int port) {
  auto parsed = ParseIp(ip);
  // Port 0 passes; -1 and 65536 do not.
  if (!parsed || port < 0 || port > 65535) return std::nullopt;
  std::string host = Text(*parsed);
  return parsed->family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

bool OwnAddress(std::string_view text) {
  auto ip = ParseIp(text);
  return ip && (Unspecified(*ip) || Bindable(*ip));
}

std::string FirstOwnAddress(const std::vector<std::string>& ips) {
  for (const auto& ip : ips) {
    if (OwnAddress(ip)) return ip;
  }
  return ips.empty() ? "" : ips.front();
}

Result<std::string> ResolveHost(std::string_view host) {
  if (host.empty()) return std::string();
  if (auto ip = ParseIp(host)) return Text(*ip);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type asked for, the resolver does not repeat each address for stream, datagram
  // and raw.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string name(host);
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Errf("lookup {}: {}", name, ::gai_strerror(rc));
  std::vector<std::string> ips;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* where = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && ::inet_ntop(a->ai_family, where, buf, sizeof buf)) {
      // buf was just written by inet_ntop, so it parses; the round trip turns an IPv4-mapped
      // answer into plain IPv4.
      ips.push_back(Text(*ParseIp(buf)));
    }
  }
  ::freeaddrinfo(found);
  if (ips.empty()) return Errf("lookup {}: no address", name);
  return FirstOwnAddress(ips);
}

std::string DialHost(std::string_view host) {
  if (host.empty()) return "127.0.0.1";
  auto ip = ParseIp(host);
  if (!ip || !Unspecified(*ip)) return std::string(host);
  return ip->family == AF_INET ? "127.0.0.1" : "::1";
}

Result<std::string> ResolveAddr(std::string_view addr) {
  VYX_ASSIGN_OR_RETURN(http::HostPort where, http::SplitHostPort(addr));
  VYX_ASSIGN_OR_RETURN(std::string ip, ResolveHost(where.host));
  // ResolveHost gives an empty text only for an empty host, so the colon alone keeps the meaning
  // of every interface.
  if (ip.empty()) return ":" + std::to_string(where.port);
  return *AddrText(ip, where.port);
}

std::string DialAddr(std::string_view listen) {
  auto where = http::SplitHostPort(listen);
  if (!where) return std::string(listen);
  return AddrText(DialHost(where->host), where->port).value_or(std::string(listen));
}

}  // namespace base
