/*
 * Tests inbound media from key decoding up to whole messages. Keys, padding and URL checks are
 * tested by direct calls, while downloads run against a fake service that the MediaTest fixture
 * makes known through two environment variables. Encrypted samples are built here with OpenSSL
 * instead of project helpers, so encryption and decryption do not share a wrapper. Many error
 * texts are compared whole, so rewording a message in the media code means changing it here too.
 */
#include "vyx-harness/weixin/media.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <memory>

#include "base/crypto.h"
#include "base/text.h"
#include "testing/fakes/fake_weixin.h"

namespace vyx::weixin {
namespace {

using nlohmann::json;

// Sixteen characters, the key size of AES-128. They are all hex digits as well, but DecodeAESKey
// looks at the length first and takes them as raw bytes.
const std::string kKey = "0123456789abcdef";
// A PNG signature followed by an IHDR chunk start: sniffs as image/png.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, 'p');

// AES-128-ECB with PKCS#7 padding, as the service encrypts its media.
std::string Encrypt(const std::string& plain, const std::string& key) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Padding adds 1 to 16 bytes, so 16 spare bytes are enough: 5 bytes grow to 16, and 16 grow to
  // 32.
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // Writes the padded last block behind the n bytes already out. For "hello" the update emits
  // nothing, so n is 0 and m is 16.
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Whole blocks encrypted without padding, so the test picks the last bytes itself.
std::string EncryptRaw(const std::string& plain, const std::string& key) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(plain.size(), '\0');
  int n = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  // Without padding the output is as long as the input, and the update emits every whole block, so
  // no final call is needed. `plain` must be a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  return out;
}

TEST(MediaKeysTest, KeysAndPadding) {
  EXPECT_EQ(*DecodeAESKey(base::Base64Encode(kKey)), kKey);
  // The hex form is 32 characters long and must lead to the same 16 bytes.
  EXPECT_EQ(*DecodeAESKey(base::Base64Encode(base::HexEncode(kKey))), kKey);
  auto k24 = DecodeAESKey(base::Base64Encode(std::string(24, 'k')));
  ASSERT_FALSE(k24);
  EXPECT_EQ(k24.error().Message(), "aes_key 解码后为 24 字节（期望 16 字节或 32 位 hex）");
  // The right length with one wrong digit: the message then reports 32 bytes, which tells this
  // case from a wrong length.
  auto notHex = DecodeAESKey(base::Base64Encode(std::string(31, 'a') + "g"));
  ASSERT_FALSE(notHex);
  EXPECT_EQ(notHex.error().Message(), "aes_key 解码后为 32 字节（期望 16 字节或 32 位 hex）");
  auto bad = DecodeAESKey("***");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "aes_key base64 解码: ")) << bad.error().Message();

  EXPECT_EQ(*AesECBDecrypt(Encrypt("hello", kKey), kKey), "hello");
  // A plaintext that fills its block gets a whole block of padding, so all 16 bytes of value 16
  // must be stripped.
  EXPECT_EQ(*AesECBDecrypt(Encrypt(std::string(16, 'x'), kKey), kKey), std::string(16, 'x'));
  struct Case {
    std::string data;
    std::string want;
  };
  // The first two cases break the block length. The next two end in 0 and 17, just outside the
  // range 1 to 16. The last ends in 3, but the byte before it is 2. The zero is appended as a char
  // because a "\0" literal would add nothing.
  for (const auto& c : std::vector<Case>{
           {"", "密文长度 0 不是 16 的倍数"},
           {std::string(17, 'a'), "密文长度 17 不是 16 的倍数"},
           {EncryptRaw(std::string(15, 'a') + '\0', kKey), "非法 PKCS7 填充值 0"},
           {EncryptRaw(std::string(15, 'a') + '\x11', kKey), "非法 PKCS7 填充值 17"},
           {EncryptRaw(std::string(13, 'a') + "\x03\x02\x03", kKey), "PKCS7 填充不一致"},
       }) {
    auto r = AesECBDecrypt(c.data, kKey);
    // Stops here on success, since the next line reads the error.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Ok()) << fake_.StartError();
    setenv("VYX_WEIXIN_CDN_BASE", fake_.BaseUrl().c_str(), 1);
    // The host alone, because CheckCDNURL compares the host without its port.
    setenv("VYX_WEIXIN_CDN_DOMAIN", "127.0.0.1", 1);
  }
  // The environment belongs to the whole process, so values left set would reach later tests.
  void TearDown() override {
    unsetenv("VYX_WEIXIN_CDN_BASE");
    unsetenv("VYX_WEIXIN_CDN_DOMAIN");
  }
  fakes::FakeWeixin fake_;
  base::Context bg_ = base::Context::Background();
};

// Needs no fake service, as CheckCDNURL only parses and compares; the test therefore sets the
// domain itself.
TEST(MediaURLTest, OnlyTheServiceDomain) {
  setenv("VYX_WEIXIN_CDN_DOMAIN", "weixin.qq.com", 1);
  struct Case {
    std::string url, error;
  };
  // An empty error means the URL is accepted. The refused hosts cover an unrelated name, the
  // domain without a dot before it, other letter case, and the domain as a mere prefix of a longer
  // host.
  for (const auto& c : std::vector<Case>{
           {"https://weixin.qq.com/x", ""},
           {"https://cdn.weixin.qq.com:8443/c2c/download?a=1", ""},
           {"http://a.b.weixin.qq.com/x", ""},
           {"https://evil.example/x", "拒绝非微信 CDN 域的媒体下载: evil.example"},
           {"https://evilweixin.qq.com/x", "拒绝非微信 CDN 域的媒体下载: evilweixin.qq.com"},
           {"https://CDN.WEIXIN.QQ.COM/x", "拒绝非微信 CDN 域的媒体下载: CDN.WEIXIN.QQ.COM"},
           {"https://weixin.qq.com.evil.example/x", "拒绝非微信 CDN 域的媒体下载: weixin.qq.com.evil.example"},
           {"ftp://cdn.weixin.qq.com/x", "拒绝非 http(s) 的媒体 URL: \"ftp\""},
       }) {
    auto st = CheckCDNURL(c.url);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.url;
  }
  auto unparsable = CheckCDNURL("no url");
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(base::HasPrefix(unparsable.error().Message(), "媒体 URL 解析失败: "));
  unsetenv("VYX_WEIXIN_CDN_DOMAIN");
}

TEST_F(MediaTest, ImagesWithTheirKeys) {
  std::string hex_key = "00112233445566778899aabbccddeeff";
  std::string hex_raw = *base::HexDecode(hex_key);
  // Registered under the escaped form, so the image is found only if the parameter "P 1&" was
  // escaped on the way.
  fake_.Media("/c2c/download?encrypted_query_param=P+1%26", {{"b64", base::Base64Encode(Encrypt(kPng, hex_raw))}});
  // The two keys differ and the image is encrypted with the hex one, so success shows that
  // "aeskey" replaced the reference's key.
  json item = {{"media", {{"encrypt_query_param", "P 1&"}, {"aes_key", base::Base64Encode(kKey)}}}, {"aeskey", hex_key}};
  auto img = FetchImage(bg_, item);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->mime, "image/png");
  EXPECT_EQ(img->b64, base::Base64Encode(kPng));

  // An "aeskey" that is not 32 hex digits leaves the reference's key in force.
  fake_.Media("/k2", {{"b64", base::Base64Encode(Encrypt(kPng, kKey))}});
  // One value is too short at 30 digits; the other has 32 characters but ends in "g".
  for (std::string aeskey : {hex_key.substr(2), std::string(31, '0') + "g"}) {
    json other = {{"media", {{"full_url", fake_.Url("/k2")}, {"aes_key", base::Base64Encode(kKey)}}}, {"aeskey", aeskey}};
    auto r = FetchImage(bg_, other);
    ASSERT_TRUE(r) << aeskey << ": " << r.error().Message();
  }
  // Without a key the bytes are used as they are; bytes that are no image are refused.
  fake_.Media("/plain", {{"b64", base::Base64Encode(kPng)}});
  EXPECT_TRUE(FetchImage(bg_, json{{"media", {{"full_url", fake_.Url("/plain")}}}}));
  fake_.Media("/text", {{"b64", base::Base64Encode("just words")}});
  auto text = FetchImage(bg_, json{{"media", {{"full_url", fake_.Url("/text")}}}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "解密后内容不是图片 (text/plain; charset=utf-8)");
  // A media value of the wrong type is reported just like a missing one.
  EXPECT_EQ(FetchImage(bg_, json{{"media", "x"}}).error().Message(), "image_item 缺少 media 字段");
  EXPECT_EQ(FetchFile(bg_, json::object()).error().Message(), "file_item 缺少 media 字段");
  // A key alone does not make a reference: there is nothing to download.
  EXPECT_EQ(FetchFile(bg_, json{{"media", {{"aes_key", "k"}}}}).error().Message(),
            "media 缺少 full_url / encrypt_query_param");
}

TEST_F(MediaTest, RedirectsAreCheckedAndCounted) {
  fake_.Media("/final", {{"b64", base::Base64Encode("file bytes")}});
  // Four hops are followed (a relative one among them).
  fake_.Media("/r1", {{"location", fake_.Url("/r2")}});
  // A leading slash keeps the scheme, host and port of the current URL.
  fake_.Media("/r2", {{"location", "/r3"}});
  // Resolved against the folder of "/r3", which is "/", so it leads to "/r4".
  fake_.Media("/r3", {{"location", "r4"}, {"status", 307}});
  fake_.Media("/r4", {{"location", fake_.Url("/final")}});
  // The redirects arrive at hop counts 0 to 3, and "/final" answers at 4, where only a further
  // redirect would fail.
  EXPECT_EQ(*HttpGet(bg_, fake_.Url("/r1")), "file bytes");
  // One more in front makes five, the first count to be refused.
  fake_.Media("/r0", {{"location", fake_.Url("/r1")}});
  auto five = HttpGet(bg_, fake_.Url("/r0"));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Message(), "媒体下载重定向过多（5 跳）");
  fake_.Media("/away", {{"location", "http://evil.example/x"}});
  // The target is refused before any request goes to it. The prefix shows that the error passed
  // through DownloadRef.
  auto away = DownloadRef(bg_, CDNRef{"", "", fake_.Url("/away")});
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().Message(), "CDN 下载: 拒绝非微信 CDN 域的媒体下载: evil.example");
  auto missing = DownloadRef(bg_, CDNRef{"", "", fake_.Url("/none")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "CDN 下载: HTTP 404");
}

TEST_F(MediaTest, SizeLimit) {
  // Exactly the limit must pass whole, and one byte more must fail, which pins the boundary from
  // both sides.
  fake_.Media("/full", {{"size", kMaxMediaBytes}});
  auto full = HttpGet(bg_, fake_.Url("/full"));
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->size(), kMaxMediaBytes);
  fake_.Media("/over", {{"size", kMaxMediaBytes + 1}});
  auto over = HttpGet(bg_, fake_.Url("/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "媒体文件超过大小上限 100 MB");
}

TEST_F(MediaTest, ExtractKeepsEveryFileAndNamesWhatFailed) {
  fake_.Media("/a", {{"b64", base::Base64Encode(Encrypt("first", kKey))}});
  fake_.Media("/b", {{"b64", base::Base64Encode("second")}});
  fake_.Media("/img", {{"b64", base::Base64Encode(kPng)}});
  json file_a = {{"type", 4},
                 {"file_item",
                  {{"media", {{"full_url", fake_.Url("/a")}, {"aes_key", base::Base64Encode(kKey)}}}, {"file_name", "a.txt"}}}};
  json refused = {{"type", 2}, {"image_item", {{"media", {{"full_url", "https://evil.example/i"}}}}}};
  // A type written as 2.0 must still count as an image.
  json image = {{"type", 2.0}, {"image_item", {{"media", {{"full_url", fake_.Url("/img")}}}}}};
  json file_b = {{"type", 4}, {"file_item", {{"media", {{"full_url", fake_.Url("/b")}}}, {"file_name", "b.txt"}}}};
  // The name holds a folder and a line break, to show what the label makes of them.
  json missing = {{"type", 4}, {"file_item", {{"media", {{"full_url", fake_.Url("/none")}}}, {"file_name", "x/c\n.pdf"}}}};
  // Seven items: one image, two files, three losses and a string that is skipped without a loss.
  // The failures stand between good items, so stopping at the first one would lose "b.txt".
  json msg = {{"item_list", json::array({file_a, refused, image, json{{"type", 4}}, "not an object", file_b, missing})}};
  InboundMedia media = ExtractMedia(bg_, msg);
  EXPECT_EQ(media.images.size(), 1u);
  ASSERT_EQ(media.files.size(), 2u);
  EXPECT_EQ(media.files[0].name, "a.txt");
  EXPECT_EQ(media.files[0].data, "first");
  EXPECT_EQ(media.files[1].name, "b.txt");
  EXPECT_EQ(media.files[1].data, "second");
  ASSERT_EQ(media.lost.size(), 3u);
  EXPECT_EQ(media.lost[0].what, "图片");
  EXPECT_EQ(media.lost[0].why, "拒绝非微信 CDN 域的媒体下载: evil.example");
  // This item has no file_item, hence no name to put in the label.
  EXPECT_EQ(media.lost[1].what, "文件");
  // The folder is dropped, while the line break stays in the label.
  EXPECT_EQ(media.lost[2].what, "文件「c\n.pdf」");
  EXPECT_EQ(media.lost[2].why, "CDN 下载: HTTP 404");
  // An item_list that is no array gives an empty result, not a loss.
  EXPECT_TRUE(ExtractMedia(bg_, json{{"item_list", "x"}}).lost.empty());
}

}  // namespace
}  // namespace vyx::weixin
