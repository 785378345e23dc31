/*
 * Both ends build the same keyed digest in PeerProof, so its input layout must match byte for byte
 * between them. ProofFor feeds it the local end of the request's connection, while ProvePeer feeds
 * it the host and port parsed from the URL it dials. A relay at another address therefore brings
 * back a digest that fails the final comparison.
 */
#include "base/peer_proof.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/net_addr.h"
#include "base/url.h"

namespace base {

namespace {

// Kept apart from any other digest made with the same secret.
constexpr std::string_view kLabel = "vyx peer proof\n";

// True for an empty string too; the length check in PeerProof turns that away.
bool IsHex(std::string_view s) { return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos; }

Error Unproven(std::string why) {
  return Error("peer did not prove it holds the secret: " + std::move(why)).WithPayload(UnprovenPeer{});
}

}  // namespace

std::optional<std::string> PeerProof(std::string_view secret, std::string_view address, std::string_view challenge) {
  // Hex alone also keeps line feeds out of the challenge, so it cannot blur the separators of the
  // digest's input.
  if (challenge.size() < 32 || challenge.size() > 256 || !IsHex(challenge)) return std::nullopt;
  return HexEncode(HmacSha256(secret, std::string(kLabel) + std::string(address) + "\n" + std::string(challenge)));
}

std::optional<std::string> ProofFor(const http::ServerRequest& req, std::string_view secret) {
  auto address = AddrText(req.local_addr, req.local_port);
  if (!address) return std::nullopt;
  return PeerProof(secret, *address, req.Query(kProofChallengeParam));
}

Status ProvePeer(const http::Client& client, const Context& ctx, const std::string& url, std::string_view secret) {
  VYX_ASSIGN_OR_RETURN(Url where, ParseUrl(url));
  auto address = AddrText(where.host, where.PortOr());
  if (!address) return Errf("a peer proves itself only at an IP address, not at {}", where.HostPort());
  const std::string challenge = RandomHex(32);
  http::Request req;
  // A url ending in "/p?a=1" goes on with "&challenge=...", one ending in "/p" with
  // "?challenge=...".
  req.url = url + (url.find('?') == std::string::npos ? "?" : "&") + kProofChallengeParam + "=" + challenge;
  auto res = client.DoCapped(ctx, req, 4096);
  if (!res) return Err(res.error());
  if (res->status != 200) return Err(Unproven(fmt::format("HTTP {}", res->status)));
  auto doc = ParseJson(res->body);
  // Points into doc, and stays null for unparsable JSON, a non-object, or a missing or non-string
  // member.
  const Json* proof = nullptr;
  if (doc && doc->is_object()) {
    auto it = doc->find(kProofMember);
    if (it != doc->end() && it->is_string()) proof = &*it;
  }
  if (proof == nullptr) return Err(Unproven("no proof in the answer"));
  // Dereferencing PeerProof's result relies on the challenge made above having the length and hex
  // form it accepts.
  if (!ConstantTimeEqual(proof->get_ref<const std::string&>(), *PeerProof(secret, *address, challenge))) {
    return Err(Unproven("wrong proof (another program, or one that passes the question on from another address)"));
  }
  return {};
}

}  // namespace base
