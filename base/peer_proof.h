// Proof that a loopback peer holds a shared secret before the secret is sent to it: the asking side
// sends a fresh random challenge (no secret), the peer answers with a keyed digest of it and of the
// address the question reached (its own end of the connection), and the asking side compares in
// constant time with the digest for the address it dialed. Whoever merely listens on the address
// cannot answer; nor can a program on another address or port that passes the question on to the
// peer, since the peer's answer names its own address. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_server.h"

namespace base {

// The query parameter that carries the challenge, and the answer's JSON member.
inline constexpr char kProofChallengeParam[] = "challenge";
inline constexpr char kProofMember[] = "proof";

// The answer to a challenge asked at address ("IP:PORT" or "[IPv6]:PORT" as AddrText writes it):
// 64 lower-case hex of HMAC-SHA256 keyed with the secret over "vyx peer proof", a line feed, the
// address, a line feed and the challenge; nullopt for a challenge that is not 32 to 256 hex
// characters.
std::optional<std::string> PeerProof(std::string_view secret, std::string_view address, std::string_view challenge);

// The server's answer to the challenge of a request (its kProofChallengeParam) for the address the
// request reached; nullopt for a challenge of another shape or a request that came over no socket.
std::optional<std::string> ProofFor(const http::ServerRequest& req, std::string_view secret);

// The payload of the error of a peer that answered but not with the right proof.
struct UnprovenPeer {};

// Asks the peer at url (GET url?challenge=...) to prove it holds the secret, at the address url
// names: its host must be an IP address (resolve a name once, then dial the number). A transport
// failure comes back as the client's error; an answer that is not the right proof for that address
// (any status, body or digest) fails with an UnprovenPeer payload. Nothing of the secret leaves.
Status ProvePeer(const http::Client& client, const Context& ctx, const std::string& url, std::string_view secret);

}  // namespace base
