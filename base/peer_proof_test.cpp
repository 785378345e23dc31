#include "base/peer_proof.h"

#include <gtest/gtest.h>

#include "base/http_server.h"
#include "base/json.h"
#include "base/net_addr.h"
#include "base/text.h"
#include "testing/relay_listener.h"

namespace base {
namespace {

const std::string kSecret(48, 'a');

// A server that proves kSecret at GET /proof, on host.
class ProvingServer {
 public:
  explicit ProvingServer(const std::string& host = "127.0.0.1") {
    http::ServerOptions o;
    o.router = [](const http::ServerRequest&) {
      return http::Route{[](const http::ServerRequest& req, http::ServerResponse& res) {
                           auto proof = ProofFor(req, kSecret);
                           if (!proof) res.status = 400;
                           res.SetJson(WriteJson(Json{{kProofMember, proof.value_or("")}}), res.status);
                         },
                         0,
                         {}};
    };
    server_ = std::make_unique<http::Server>(std::move(o));
    auto port = server_->Start(host, 0);
    EXPECT_TRUE(port) << port.error().Message();
    url_ = "http://" + host + ":" + std::to_string(port.value_or(0));
  }
  const std::string& Url() const { return url_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::string url_;
};

http::Client Plain() {
  http::ClientOptions o;
  o.proxy_from_env = false;
  return http::Client(o);
}

TEST(PeerProof, TheServerProvesTheSecretAtTheAddressDialed) {
  ProvingServer server;
  EXPECT_TRUE(ProvePeer(Plain(), Context::Background(), server.Url() + "/proof", kSecret));
  auto other = ProvePeer(Plain(), Context::Background(), server.Url() + "/proof", std::string(48, 'b'));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().As<UnprovenPeer>(), nullptr) << other.error().Message();
}

// The server names its own end of the connection, not the client's: a client on another loopback
// address (its connection comes from 127.0.0.1 to a server on 127.0.0.2) has it proven.
TEST(PeerProof, TheProofNamesTheServersEndNotTheClients) {
  ProvingServer server("127.0.0.2");
  EXPECT_TRUE(ProvePeer(Plain(), Context::Background(), server.Url() + "/proof", kSecret));
}

// A program on another port, on another loopback address, or on the other loopback family's
// address (where a name such as localhost may lead a client), passes the question on to the real
// server: the answer names the server's own address, not the one dialed, so the relay is not
// believed.
TEST(PeerProof, AProofPassedOnFromAnotherAddressFails) {
  ProvingServer server;
  std::vector<std::string> hosts = {"127.0.0.1", "127.0.0.2"};
  if (OwnAddress("::1")) hosts.push_back("::1");
  for (const auto& host : hosts) {
    testutil::RelayListener relay(host, server.Url());
    ASSERT_TRUE(relay.Ok());
    auto relayed = ProvePeer(Plain(), Context::Background(), relay.Url() + "/proof", kSecret);
    ASSERT_FALSE(relayed) << host;
    EXPECT_NE(relayed.error().As<UnprovenPeer>(), nullptr) << relayed.error().Message();
    EXPECT_EQ(relay.Received().size(), 1u) << host;  // it did pass the question on
    EXPECT_FALSE(relay.Saw(kSecret));
  }
}

// A name is not asked: a proof answers for one number, and the requests after it must dial that
// same number.
TEST(PeerProof, OnlyANumericAddressIsAsked) {
  auto named = ProvePeer(Plain(), Context::Background(), "http://localhost:1/proof", kSecret);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().As<UnprovenPeer>(), nullptr);
  EXPECT_EQ(named.error().Message(), "a peer proves itself only at an IP address, not at localhost:1");
}

TEST(PeerProof, TheDigestNamesTheAddress) {
  const std::string challenge(32, 'c');
  EXPECT_NE(PeerProof(kSecret, "127.0.0.1:1", challenge), PeerProof(kSecret, "127.0.0.1:2", challenge));
  EXPECT_NE(PeerProof(kSecret, "127.0.0.1:1", challenge), PeerProof(kSecret, "[::1]:1", challenge));
  EXPECT_EQ(PeerProof(kSecret, "127.0.0.1:1", std::string(31, 'c')), std::nullopt);
  http::ServerRequest over_no_socket;
  over_no_socket.query = {{kProofChallengeParam, challenge}};
  EXPECT_EQ(ProofFor(over_no_socket, kSecret), std::nullopt);
}

}  // namespace
}  // namespace base
