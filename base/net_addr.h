// Numeric TCP addresses, one text per address, so that the two ends of a connection name it alike:
// a server proves the address it serves, a client checks it against the address it dialed. A name
// is looked up once here, and the server and its clients then use the number. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// "IP:PORT", or "[IPv6]:PORT", with the address in its canonical text (an IPv4-mapped IPv6
// address as IPv4); nullopt when ip (brackets allowed) is no IP address or port is out of range.
std::optional<std::string> AddrText(std::string_view ip, int port);

// The IP address host stands for, looked up once: an IP address (brackets allowed) in its
// canonical text; a name through the system's resolver, whose answers are taken in their order:
// the first that is this machine's own (OwnAddress), else the first. An empty host stays empty
// (every interface). A name without answers fails ("lookup NAME: reason").
Result<std::string> ResolveHost(std::string_view host);

// Of IP addresses in order, the first that is this machine's own, else the first; "" for none.
std::string FirstOwnAddress(const std::vector<std::string>& ips);

// Whether an IP address is one of this machine's: unspecified, or one a socket of this machine can
// bind (loopback, an address of one of its interfaces). Another local program can listen there.
bool OwnAddress(std::string_view ip);

// The host a client dials to reach a server that listens on host: the loopback address of its
// family for an unspecified address ("0.0.0.0", "::") or every interface (""); else host itself.
std::string DialHost(std::string_view host);

// A listening address "host:port" ("[IPv6]:port", ":port") with its host resolved once
// (ResolveHost): "IP:PORT", "[IPv6]:PORT", or ":PORT" for every interface.
Result<std::string> ResolveAddr(std::string_view addr);
// What a client dials to reach a server listening on a numeric address (DialHost): "IP:PORT" or
// "[IPv6]:PORT"; an address of another shape comes back as it is.
std::string DialAddr(std::string_view listen);

}  // namespace base
