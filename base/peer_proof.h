// Proof that a loopback peer holds a shared secret before the secret is sent to it: the asking side
// sends a fresh random challenge (no secret), the peer answers with a keyed digest of it, and the
// asking side compares in constant time. Whoever merely listens on the address cannot answer, so it
// never receives the secret. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace base {

// The query parameter that carries the challenge, and the answer's JSON member.
inline constexpr char kProofChallengeParam[] = "challenge";
inline constexpr char kProofMember[] = "proof";

// The answer to a challenge: 64 lower-case hex of HMAC-SHA256 keyed with the secret; nullopt for
// a challenge that is not 32 to 256 hex characters.
std::optional<std::string> PeerProof(std::string_view secret, std::string_view challenge);

// The payload of the error of a peer that answered but not with the right proof.
struct UnprovenPeer {};

// Asks the peer at url (GET url?challenge=...) to prove it holds the secret. A transport failure
// comes back as the client's error; an answer that is not the right proof (any status, body or
// digest) fails with an UnprovenPeer payload. Nothing of the secret leaves.
Status ProvePeer(const http::Client& client, const Context& ctx, const std::string& url, std::string_view secret);

}  // namespace base
