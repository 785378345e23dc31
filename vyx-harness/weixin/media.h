// Inbound media: images and files that senders send travel as references to the service's media
// CDN, as a rule encrypted with AES-128 (ECB, PKCS#7 padding). They are downloaded only from hosts
// of the service's domain (every redirect hop checked before it is followed), at most 100 MiB and
// 60 s per download, then decrypted; images must sniff as images. Every failure concerns one item.
// Safe from any thread: downloads share one media client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vyx-harness/tools/host.h"

namespace vyx::weixin {

inline constexpr size_t kMaxMediaBytes = size_t(100) << 20;
inline constexpr int kMaxMediaRedirects = 4;

struct CDNRef {
  std::string encrypt_query_param;  // "encrypt_query_param"
  std::string aes_key;              // "aes_key": base64, empty for plain media
  std::string full_url;             // "full_url": used instead of the parameter when present
};

struct ImageData {
  std::string mime;
  std::string b64;
};

struct InboundFile {
  std::string name;  // "file_name" as the sender gave it
  std::string data;
};

// Something a message carried that could not be received: what it was ("图片", "文件「a.pdf」",
// "语音") and why.
struct Lost {
  std::string what;
  std::string why;
};

struct InboundMedia {
  std::vector<ImageData> images;
  std::vector<InboundFile> files;
  std::vector<Lost> lost;
};

// The media of one inbound message, fetched item after item: every image and every file, and what
// could not be fetched (logged too).
InboundMedia ExtractMedia(const base::Context& ctx, const base::Json& msg);
// A received file as named to its sender and the agent: "文件「NAME」", the name's last element
// (control characters made visible) cut to a few dozen characters.
std::string FileLabel(const std::string& name);
base::Result<ImageData> FetchImage(const base::Context& ctx, const base::Json& image_item);
base::Result<std::string> FetchFile(const base::Context& ctx, const base::Json& file_item);
base::Result<CDNRef> ParseCDNRef(const base::Json& media);
// The plain bytes of a reference: the full URL or the CDN endpoint with the parameter, checked,
// downloaded and decrypted when it has a key.
base::Result<std::string> DownloadRef(const base::Context& ctx, const CDNRef& ref);
// http or https on the service's domain or a host below it (exact letters, port aside).
base::Status CheckCDNURL(std::string_view url);
// GET through the media client: 60 s for everything, each redirect checked, at most 4 followed,
// status 200 only, at most 100 MiB of body.
base::Result<std::string> HttpGet(const base::Context& ctx, const std::string& url);
// A base64 key of 16 bytes, or of 32 hexadecimal digits that hold them.
base::Result<std::string> DecodeAESKey(std::string_view key);
base::Result<std::string> AesECBDecrypt(std::string_view data, std::string_view key);

}  // namespace vyx::weixin
