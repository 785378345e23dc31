// Image reading for the read_image tool: PNG, JPEG, GIF (first frame) and WebP (passed through).
// Sizes are probed from the file's header before anything is decoded, so a hostile picture cannot
// make the decoders allocate more than the cap allows; decoding uses the system's libpng,
// libjpeg-turbo and giflib. Pictures wider or taller than 1568 pixels are scaled down and sent as
// PNG; PNG and JPEG files within the limits go out as their own bytes. Pure functions apart from
// ReadImageFile and the handler, which read the file named; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::tools {

class FsPolicy;

inline constexpr size_t kImageMaxFileBytes = 20 << 20;
inline constexpr uint64_t kImageMaxPixels = 134217728;
inline constexpr int kImageMaxSide = 1568;
inline constexpr size_t kWebpPassThroughBytes = 4 << 20;

enum class ImageFormat { kUnknown, kPng, kJpeg, kGif };

// The format told by the content's first bytes.
ImageFormat SniffImageFormat(std::string_view data);

struct ImageHeader {
  ImageFormat format = ImageFormat::kUnknown;
  uint64_t width = 0;
  uint64_t height = 0;
};

// Format and size from the header alone (PNG IHDR, JPEG frame header, GIF logical screen);
// nullopt when the header cannot be read.
std::optional<ImageHeader> ProbeImageHeader(std::string_view data);

// A decoded picture: 8-bit red, green, blue and alpha per pixel, alpha not premultiplied, rows top
// to bottom.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes a PNG, a JPEG or the first frame of a GIF. Errors carry the decoder's message
// ("image: unknown format" for anything else).
base::Result<Picture> DecodeImage(std::string_view data);

// A picture whose sides are at most side: unchanged when it already fits, else scaled so that the
// longer side is side, each target pixel the plain average of its source block (in premultiplied
// 16-bit terms).
Picture Downscale(const Picture& picture, int side);

// PNG bytes of a picture (RGB when it is fully opaque, else RGBA).
base::Result<std::string> EncodePng(const Picture& picture);

// Loads an image file for a model request: {media type, base64 data}. Refuses endings other than
// png, jpg, jpeg, gif and webp (letter case ignored), files over 20 MiB, and pictures whose header
// declares more than 134,217,728 pixels (or a side above that). Honours cancellation while reading.
base::Result<Image> ReadImageFile(const base::Context& ctx, const std::string& path);

// The "read_image" tool. With a policy, its read check resolves the path first and the file is
// opened through it (OpenRead).
Handler ReadImageHandler(std::shared_ptr<FsPolicy> policy);
// Registers "read_image" with the harness's policy.
base::Status RegisterReadImage(Registry& registry, std::shared_ptr<FsPolicy> policy);

}  // namespace vyx::tools
