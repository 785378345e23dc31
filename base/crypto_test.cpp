/*
 * Pins the random source, the codecs, the digests and the AES block decryption to known vectors
 * and to input that must be refused. Each test calls the free functions directly and shares no
 * state with the others, so their order is free.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(CryptoTest, RandomIsFreshAndSized) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  std::set<std::string> seen;
  // Each draw has 128 bits, so a repeat among 100 is practically impossible and the set must keep
  // all of them.
  for (int i = 0; i < 100; ++i) {
    std::string h = RandomHex(16);
    ASSERT_EQ(h.size(), 32u);
    ASSERT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(CryptoTest, Hex) {
  // The explicit length matters: built from the bare literal, the string would end at its leading
  // NUL and be empty.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(*HexDecode("0001abFF"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(*HexDecode(""), "");
  // "abc" fails on its odd length; "0x00" has an even one and fails on the x, so no prefix is
  // skipped.
  for (std::string_view bad : {"abc", "0g", "zz", " 0", "0x00"}) {
    auto r = HexDecode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidArgument));
  }
  EXPECT_EQ(HexDecode("abc").error().Message(), "encoding/hex: odd length hex string");
}

TEST(CryptoTest, Base64) {
  // RFC 4648 test vectors.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the one vector here that
  // reaches both + and /.
  for (const auto& [raw, enc] : vectors) {
    EXPECT_EQ(Base64Encode(raw), enc);
    EXPECT_EQ(*Base64Decode(enc), raw) << enc;
  }
  EXPECT_EQ(*Base64Decode("Zm8"), "fo");  // padding optional
  EXPECT_EQ(*Base64Decode("Zg"), "f");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
  // A lone last character carries six bits, too few for a byte. Line breaks are skipped above, but
  // a space is not.
  for (std::string_view bad : {"Z", "Zm9vY", "Zg=", "Zg===", "Zm 9v", "Zm9v-_", "=Zg=", "Zg==Zg=="}) {
    auto r = Base64Decode(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

TEST(CryptoTest, DigestsAndCompare) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacSha256("", "").size(), 32u);

  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(CryptoTest, Aes128DecryptBlocks) {
  // FIPS-197 appendix C.1, and the same block twice (each block on its own).
  std::string key = *HexDecode("000102030405060708090a0b0c0d0e0f");
  std::string cipher = *HexDecode("69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(HexEncode(*Aes128DecryptBlocks(key, cipher)), "00112233445566778899aabbccddeeff");
  // Equal cipher blocks give equal plain blocks, which chaining would prevent.
  EXPECT_EQ(HexEncode(*Aes128DecryptBlocks(key, cipher + cipher)),
            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_EQ(*Aes128DecryptBlocks(key, ""), "");
  EXPECT_FALSE(Aes128DecryptBlocks(key, cipher.substr(1)));
  EXPECT_FALSE(Aes128DecryptBlocks(key.substr(1), cipher));
}

}  // namespace
}  // namespace base
