/*
 * Turns the item list of an inbound message into plain image and file bytes. ExtractMedia walks
 * the items and hands images to FetchImage and files to FetchFile; both read a CDNRef from the
 * item's media object and pass it to DownloadRef, which checks the URL, fetches it through HttpGet
 * and decrypts the body if there is a key. Errors travel up as results and turn into Lost entries
 * only at the top, so the loop goes on to the next item.
 */
#include "vyx-harness/weixin/media.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/sniff.h"
#include "base/text.h"
#include "base/url.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/term/clip.h"
#include "vyx-harness/weixin/client.h"

namespace vyx::weixin {
namespace {

// How much of a file's name its sender is shown when it is lost.
constexpr int kLabelRunes = 40;

// C++ runs the initializer of this static once, even when several threads arrive together.
const base::http::Client& MediaClient() {
  // Redirects are followed here, hop by hop, after each target passed the check.
  static const base::http::Client client([] {
    base::http::ClientOptions o;
    // With zero, a 3xx answer comes back to HttpGet, which needs its Location header to check the
    // target.
    o.max_redirects = 0;
    return o;
  }());
  return client;
}

// An empty string passes too, so callers test the length first.
bool IsHex(std::string_view s) { return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos; }

// Null means no object or no such key. A key that holds JSON null still gives a pointer, so
// callers test the type as well. The pointer refers into `object` and must not outlive it.
const base::Json* Member(const base::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The target of a redirect from `from`: an absolute URL as it is, otherwise resolved against the
// scheme, host and folder of `from`.
std::string ResolveLocation(const base::Url& from, const std::string& location) {
  if (base::ParseUrl(location)) return location;
  std::string origin = from.scheme + "://" + from.HostPort();
  // This test must precede the one for a single "/", which would also match "//host/x" and keep it
  // on the old host.
  if (base::HasPrefix(location, "//")) return from.scheme + ":" + location;
  if (base::HasPrefix(location, "/")) return origin + location;
  // From "/a/b" the folder is "/a/", so "c" becomes "/a/c". Without any slash, npos + 1 wraps to 0
  // and the folder is empty, hence the next line.
  std::string dir = from.path.substr(0, from.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + location;
}

}  // namespace

base::Status CheckCDNURL(std::string_view url) {
  auto u = base::ParseUrl(url);
  if (!u) return base::Err(base::Error::WithCause("媒体 URL 解析失败: " + u.error().Message(), u.error()));
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Err(base::Error(fmt::format("拒绝非 http(s) 的媒体 URL: {}", base::Quote(u->scheme))));
  }
  const std::string domain = CDNDomain();
  const std::string& host = u->host;
  // The added dot makes the suffix match whole labels: for the domain weixin.qq.com,
  // cdn.weixin.qq.com passes and evilweixin.qq.com does not.
  if (host != domain && !base::HasSuffix(host, "." + domain)) {
    return base::Err(base::Error(fmt::format("拒绝非微信 CDN 域的媒体下载: {}", host)));
  }
  return base::Ok();
}

// The first URL is not checked here: callers run CheckCDNURL on it beforehand, as DownloadRef
// does.
base::Result<std::string> HttpGet(const base::Context& ctx, const std::string& url) {
  // Made before the loop, so all hops share one deadline.
  auto [get_ctx, cancel] = base::WithTimeout(ctx, CurrentTuning().media_limit);
  std::string current = url;
  for (int hops = 0;; ++hops) {
    base::http::Request req;
    req.url = current;
    auto resp = MediaClient().DoCapped(get_ctx, req, kMaxMediaBytes);
    if (!resp) return base::Err(resp.error());
    std::string location = base::http::HeaderValue(resp->headers, "Location");
    // A 3xx without a Location falls through to the status test and ends as an error such as "HTTP
    // 304".
    if (resp->status >= 300 && resp->status <= 399 && !location.empty()) {
      // `hops` counts the redirects already followed: at 0 to 3 another is followed, and the fifth
      // arrives at 4 and fails, which is why the message adds 1.
      if (hops == kMaxMediaRedirects) {
        return base::Err(base::Error(fmt::format("媒体下载重定向过多（{} 跳）", kMaxMediaRedirects + 1)));
      }
      auto from = base::ParseUrl(current);
      if (!from) return base::Err(from.error());
      // Resolved before the check, which needs an absolute URL. The result is also the base for a
      // relative target in the next hop.
      current = ResolveLocation(*from, location);
      if (auto st = CheckCDNURL(current); !st) return base::Err(st.error());
      continue;
    }
    if (resp->status != 200) return base::Err(base::Error(fmt::format("HTTP {}", resp->status)));
    if (resp->cut) return base::Err(base::Error(fmt::format("媒体文件超过大小上限 {} MB", kMaxMediaBytes >> 20)));
    return std::move(resp->body);
  }
}

base::Result<std::string> DecodeAESKey(std::string_view key) {
  auto raw = base::Base64Decode(key);
  if (!raw) return base::Err(base::Error::WithCause("aes_key base64 解码: " + raw.error().Message(), raw.error()));
  if (raw->size() == 16) return *raw;
  // 32 hex digits decode to the 16 bytes AES-128 takes; 32 bytes of anything else fall through to
  // the error.
  if (raw->size() == 32 && IsHex(*raw)) return base::HexDecode(*raw);
  return base::Err(base::Error(fmt::format("aes_key 解码后为 {} 字节（期望 16 字节或 32 位 hex）", raw->size())));
}

base::Result<std::string> AesECBDecrypt(std::string_view data, std::string_view key) {
  constexpr size_t kBlock = 16;
  // PKCS#7 adds at least one byte, so even an empty plaintext gives one block. Refusing empty data
  // also keeps back() below valid.
  if (data.empty() || data.size() % kBlock != 0) {
    return base::Err(base::Error(fmt::format("密文长度 {} 不是 {} 的倍数", data.size(), kBlock)));
  }
  auto plain = base::Aes128DecryptBlocks(key, data);
  if (!plain) return plain;
  // The cast keeps bytes from 0x80 up from turning into huge values where char is signed.
  size_t p = static_cast<unsigned char>(plain->back());
  if (p < 1 || p > kBlock || p > plain->size()) return base::Err(base::Error(fmt::format("非法 PKCS7 填充值 {}", p)));
  // "hello" is padded with eleven bytes of value 11: p is 11, indexes 5 to 15 are compared, and
  // the first 5 bytes are returned.
  for (size_t i = plain->size() - p; i < plain->size(); ++i) {
    if (static_cast<unsigned char>((*plain)[i]) != p) return base::Err(base::Error("PKCS7 填充不一致"));
  }
  return std::string(plain->data(), plain->size() - p);
}

base::Result<CDNRef> ParseCDNRef(const base::Json& media) {
  CDNRef ref{JsonText(media, "encrypt_query_param"), JsonText(media, "aes_key"), JsonText(media, "full_url")};
  // Either address is enough. An empty aes_key is no error, since DownloadRef then returns the
  // body undecrypted.
  if (ref.full_url.empty() && ref.encrypt_query_param.empty()) {
    return base::Err(base::Error("media 缺少 full_url / encrypt_query_param"));
  }
  return ref;
}

base::Result<std::string> DownloadRef(const base::Context& ctx, const CDNRef& ref) {
  std::string url = ref.full_url;
  if (url.empty()) {
    // Escaping keeps the parameter one query value: "P 1&" is sent as "P+1%26".
    url = Client::JoinURL(CDNBaseURL(), "c2c/download") +
          "?encrypted_query_param=" + base::QueryEscape(ref.encrypt_query_param);
  }
  if (auto st = CheckCDNURL(url); !st) return base::Err(st.error());
  auto data = HttpGet(ctx, url);
  if (!data) return base::Err(base::Error::WithCause("CDN 下载: " + data.error().Message(), data.error()));
  if (ref.aes_key.empty()) return data;
  auto key = DecodeAESKey(ref.aes_key);
  if (!key) return base::Err(key.error());
  return AesECBDecrypt(*data, *key);
}

base::Result<ImageData> FetchImage(const base::Context& ctx, const base::Json& image_item) {
  const base::Json* media = Member(image_item, "media");
  if (media == nullptr || !media->is_object()) return base::Err(base::Error("image_item 缺少 media 字段"));
  auto ref = ParseCDNRef(*media);
  if (!ref) return base::Err(ref.error());
  // A hexadecimal "aeskey" of the item wins over the reference's key.
  std::string hex = JsonText(image_item, "aeskey");
  if (hex.size() == 32 && IsHex(hex)) {
    // Encoded again as base64 because DownloadRef passes the key through DecodeAESKey.
    if (auto raw = base::HexDecode(hex)) ref->aes_key = base::Base64Encode(*raw);
  }
  auto data = DownloadRef(ctx, *ref);
  if (!data) return base::Err(data.error());
  // The type comes from the decrypted bytes, not from anything the message claims.
  std::string mime = base::SniffContentType(*data);
  if (!base::HasPrefix(mime, "image/")) return base::Err(base::Error(fmt::format("解密后内容不是图片 ({})", mime)));
  return ImageData{mime, base::Base64Encode(*data)};
}

base::Result<std::string> FetchFile(const base::Context& ctx, const base::Json& file_item) {
  const base::Json* media = Member(file_item, "media");
  if (media == nullptr || !media->is_object()) return base::Err(base::Error("file_item 缺少 media 字段"));
  auto ref = ParseCDNRef(*media);
  if (!ref) return base::Err(ref.error());
  return DownloadRef(ctx, *ref);
}

std::string FileLabel(const std::string& name) {
  std::string base_name = base::TrimSpace(name);
  while (!base_name.empty() && base_name.back() == '/') base_name.pop_back();
  // Trailing slashes are gone by now, so "a/b/" gives "b" and not an empty name.
  if (size_t slash = base_name.rfind('/'); slash != std::string::npos) base_name.erase(0, slash + 1);
  return "文件「" + app::Neutralize(term::ClipRunes(base_name, kLabelRunes)) + "」";
}

InboundMedia ExtractMedia(const base::Context& ctx, const base::Json& msg) {
  InboundMedia out;
  const base::Json* items = Member(msg, "item_list");
  if (items == nullptr || !items->is_array()) return out;
  // Prints first, because the push moves both strings away.
  auto lose = [&](std::string what, std::string why) {
    app::Out(app::Neutralize(fmt::format("⚠️ {}没能接收: {}\n", what, why)));
    out.lost.push_back(Lost{std::move(what), std::move(why)});
  };
  // Items are fetched one after another. Images and files each keep message order in their own
  // list, but their order relative to each other is not recorded.
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const base::Json* type = Member(item, "type");
    // A missing or unusable type counts as 0. Kinds other than 2 and 4 are passed over without a
    // Lost entry.
    int64_t kind = type != nullptr ? JsonInteger(*type).value_or(0) : 0;
    if (kind == 2) {
      const base::Json* image = Member(item, "image_item");
      if (image == nullptr || !image->is_object()) {
        lose("图片", "消息缺少 image_item");
        continue;
      }
      auto img = FetchImage(ctx, *image);
      if (!img) {
        lose("图片", img.error().Message());
        continue;
      }
      out.images.push_back(std::move(*img));
    } else if (kind == 4) {
      const base::Json* file = Member(item, "file_item");
      if (file == nullptr || !file->is_object()) {
        lose("文件", "消息缺少 file_item");
        continue;
      }
      std::string name = JsonText(*file, "file_name");
      auto data = FetchFile(ctx, *file);
      if (!data) {
        lose(FileLabel(name), data.error().Message());
        continue;
      }
      // Keeps the raw name, slashes included; FileLabel shapes only the text of a loss.
      out.files.push_back(InboundFile{std::move(name), std::move(*data)});
    }
  }
  return out;
}

}  // namespace vyx::weixin
