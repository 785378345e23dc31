#include "base/net_addr.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(NetAddr, AddrTextIsOneTextPerAddress) {
  struct Case {
    std::string ip;
    int port;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", 7400, "127.0.0.1:7400"},
           {"::1", 7400, "[::1]:7400"},
           {"[::1]", 1, "[::1]:1"},
           {"0:0:0:0:0:0:0:1", 1, "[::1]:1"},
           {"::ffff:127.0.0.1", 9, "127.0.0.1:9"},  // how an IPv6 socket sees an IPv4 client
           {"FE80::A", 9, "[fe80::a]:9"},
           {"localhost", 9, std::nullopt},
           {"127.0.0.1", 65536, std::nullopt},
           {"", 9, std::nullopt},
       }) {
    EXPECT_EQ(AddrText(c.ip, c.port), c.want) << c.ip;
  }
}

// A name stands for the first of the resolver's answers that is this machine's own: with
// "localhost" answering both loopback families, the server and its clients, which use this one
// lookup, listen and dial alike, whichever family the list begins with. (192.0.2.0/24 is reserved
// for documentation: no machine holds it.)
TEST(NetAddr, ANameIsResolvedOnceToAnOwnAddress) {
  EXPECT_EQ(FirstOwnAddress({"192.0.2.7", "127.0.0.1", "::1"}), "127.0.0.1");
  // A family this machine does not have counts as no address of its own.
  EXPECT_EQ(FirstOwnAddress({"::1", "127.0.0.1"}), OwnAddress("::1") ? "::1" : "127.0.0.1");
  EXPECT_EQ(FirstOwnAddress({"192.0.2.7", "192.0.2.8"}), "192.0.2.7");
  EXPECT_EQ(FirstOwnAddress({}), "");

  auto local = ResolveHost("localhost");
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_TRUE(*local == "127.0.0.1" || *local == "::1") << *local;
  EXPECT_EQ(*ResolveHost("[::1]"), "::1");
  EXPECT_EQ(*ResolveHost("::ffff:127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(*ResolveHost(""), "");

  EXPECT_EQ(*ResolveAddr("localhost:7400"), *AddrText(*local, 7400));
  EXPECT_EQ(*ResolveAddr("[::1]:7400"), "[::1]:7400");
  EXPECT_EQ(*ResolveAddr(":7400"), ":7400");
  EXPECT_FALSE(ResolveAddr("localhost"));
}

TEST(NetAddr, OwnAddressesAndWhatIsDialed) {
  for (const char* ip : {"127.0.0.1", "127.3.4.5", "0.0.0.0", "::"}) EXPECT_TRUE(OwnAddress(ip)) << ip;
  for (const char* ip : {"192.0.2.7", "2001:db8::1", "localhost", ""}) EXPECT_FALSE(OwnAddress(ip)) << ip;

  EXPECT_EQ(DialAddr("127.0.0.1:7400"), "127.0.0.1:7400");
  EXPECT_EQ(DialAddr("0.0.0.0:7400"), "127.0.0.1:7400");
  EXPECT_EQ(DialAddr(":7400"), "127.0.0.1:7400");
  EXPECT_EQ(DialAddr("[::]:7400"), "[::1]:7400");
  EXPECT_EQ(DialAddr("[::1]:7400"), "[::1]:7400");
  EXPECT_EQ(DialAddr("nonsense"), "nonsense");
}

}  // namespace
}  // namespace base
