#include "vyx-harness/tools/read_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "base/crypto.h"
#include "base/text.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::tools {
namespace {

using testing::TempDir;
using testing::WriteText;

// Fixtures are made here with the same system libraries, small and in memory.

std::string MakePng(int w, int h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, rgb.data(), 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, rgb.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string MakeJpeg(int w, int h) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3, 128);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
  return n;
}

// Two frames: the first is 3x2 with colour 1 (red) everywhere but one transparent pixel; the
// second is all blue and must not show.
std::string MakeGif() {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &err);
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 255, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, 3, 2, 2, 0, map);
  for (int frame = 0; frame < 2; ++frame) {
    GifByteType gce[4] = {1, 0, 0, 3};  // transparent colour index 3
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    EGifPutImageDesc(gif, 0, 0, 3, 2, false, nullptr);
    for (int y = 0; y < 2; ++y) {
      GifPixelType line[3] = {static_cast<GifPixelType>(frame == 0 ? 1 : 2), 1, 1};
      if (frame == 0 && y == 1) line[2] = 3;
      EGifPutLine(gif, line, 3);
    }
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

Picture DecodeResult(const Image& image) {
  auto bytes = base::Base64Decode(image.b64);
  EXPECT_TRUE(bytes);
  auto pic = DecodeImage(*bytes);
  EXPECT_TRUE(pic) << pic.error().Message();
  return pic ? *pic : Picture{};
}

class ReadImageTest : public ::testing::Test {
 protected:
  base::Result<Image> Read(const std::string& name, const std::string& data) {
    WriteText(dir_ / name, data);
    return ReadImageFile(base::Context::Background(), dir_ / name);
  }
  TempDir dir_;
};

TEST_F(ReadImageTest, PngWithinTheLimitGoesOutAsItsOwnBytes) {
  std::string png = MakePng(1568, 1568);
  auto img = Read("a.png", png);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->mime, "image/png");
  EXPECT_EQ(*base::Base64Decode(img->b64), png);

  auto wide = Read("wide.png", MakePng(1569, 10));
  ASSERT_TRUE(wide);
  Picture pic = DecodeResult(*wide);
  EXPECT_EQ(pic.width, 1568);
  EXPECT_EQ(pic.height, 9);
}

TEST_F(ReadImageTest, LargeJpegIsScaledToPng) {
  auto img = Read("big.JPG", MakeJpeg(4000, 3000));  // upper-case ending accepted
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->mime, "image/png");
  Picture pic = DecodeResult(*img);
  EXPECT_EQ(pic.width, 1568);
  EXPECT_EQ(pic.height, 1176);
  EXPECT_NEAR(pic.rgba[0], 128, 2);

  std::string small = MakeJpeg(40, 30);
  auto own = Read("small.jpeg", small);
  EXPECT_EQ(own->mime, "image/jpeg");
  EXPECT_EQ(*base::Base64Decode(own->b64), small);
  // The content decides the type, not the ending.
  auto disguised = Read("photo.png", small);
  EXPECT_EQ(disguised->mime, "image/jpeg");
}

TEST_F(ReadImageTest, GifBecomesAPngOfItsFirstFrame) {
  auto img = Read("anim.gif", MakeGif());
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->mime, "image/png");
  Picture pic = DecodeResult(*img);
  ASSERT_EQ(pic.width, 3);
  ASSERT_EQ(pic.height, 2);
  EXPECT_EQ(std::vector<uint8_t>(pic.rgba.begin(), pic.rgba.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(pic.rgba[5 * 4 + 3], 0);  // the transparent pixel
}

TEST_F(ReadImageTest, Refusals) {
  EXPECT_EQ(Read("x.bmp", "BM").error().Message(), "unsupported image type \"bmp\" (supported: png/jpg/jpeg/webp/gif)");
  EXPECT_EQ(Read("noending", "x").error().Message(), "unsupported image type \"\" (supported: png/jpg/jpeg/webp/gif)");
  EXPECT_EQ(Read("huge.png", std::string(kImageMaxFileBytes + 1, 'x')).error().Message(),
            "image file too large (20971521 bytes)");
  // A header declaring too many pixels is refused before anything is decoded.
  std::string header = MakePng(1, 1);
  header.replace(16, 8, std::string("\x00\x00\x4e\x20\x00\x00\x4e\x20", 8));  // 20000 x 20000
  EXPECT_EQ(Read("bomb.png", header).error().Message(),
            "image is too large to decode safely (20000×20000 pixels; the cap is 134217728) — downscale a copy "
            "first and read that instead");
  auto broken = Read("broken.png", "\x89PNG\r\n\x1a\nnot really");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(base::HasPrefix(broken.error().Message(), "decode png image: png: ")) << broken.error().Message();
  EXPECT_EQ(Read("text.gif", "hello").error().Message(), "decode gif image: image: unknown format");
  auto truncated = Read("cut.jpg", MakeJpeg(8, 8).substr(0, 20));
  EXPECT_FALSE(truncated);
  ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  EXPECT_FALSE(ReadImageFile(base::Context::Background(), dir_ / "pipe.png"));  // never waits on a pipe
}

// Hostile GIFs whose 1x1 screen passes the header check: a 20000x20000 frame is refused after its
// descriptor is read (and the descriptor is not read again once giflib has freed it); a file cut
// right after the descriptor is a decode error although giflib gives no error code for it.
TEST_F(ReadImageTest, HostileGifFramesAreDecodeErrors) {
  struct Case {
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"474946383961010001000000002c00000000204e204e00020244"
       "01003b",
       "decode gif image: image is too large to decode safely (20000×20000 pixels; the cap is 134217728) — "
       "downscale a copy first and read that instead"},
      {"474946383961010001000000002c00000000204e204e00", "decode gif image: gif: unexpected end of data"},
  };
  for (const Case& c : cases) {
    auto r = Read("frame.gif", *base::HexDecode(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// A header may declare any size within the pixel cap; a picture is only made as large as its data
// could describe. Each file here declares far more than its few bytes hold.
TEST(DecodeImageTest, DeclaredSizeBeyondWhatTheDataCanHoldIsRefused) {
  // GIF: a 2x2 screen with a 6666x16642 frame and two bytes of pixel data.
  std::string gif = *base::HexDecode(
      "47494638396102000200800000000000ffffff"
      "2c000000000a1a0241000202440100"
      "3b");
  // PNG: a 2x2 picture whose IHDR (CRC made anew) says 10000x10000.
  std::string png = MakePng(2, 2);
  const uint32_t side = 10000;
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = png[20 + i] = static_cast<char>(side >> (24 - 8 * i));
  }
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  // JPEG: a 16x16 picture whose frame header says 8000x8000 (the decoder would fill it with grey).
  std::string jpeg = MakeJpeg(16, 16);
  size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  for (size_t at : {sof + 5, sof + 7}) {
    jpeg[at] = static_cast<char>(8000 >> 8);
    jpeg[at + 1] = static_cast<char>(8000 & 0xff);
  }
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {gif, fmt::format("image declares more pixels than its data can hold (6666×16642 pixels in {} bytes)",
                        gif.size())},
      {png, fmt::format("image declares more pixels than its data can hold (10000×10000 pixels in {} bytes)",
                        png.size())},
      {jpeg, fmt::format("jpeg: image declares more pixels than its data can hold (8000×8000 pixels in {} bytes)",
                         jpeg.size())},
  };
  for (const Case& c : cases) {
    auto pic = DecodeImage(c.bytes);
    ASSERT_FALSE(pic) << c.want;
    EXPECT_EQ(pic.error().Message(), c.want + " — the file is damaged");
  }
}

TEST_F(ReadImageTest, WebpPassesThroughUpToFourMiB) {
  std::string riff = "RIFF....WEBPVP8 " + std::string(3 << 20, 'w');
  auto img = Read("a.webp", riff);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->mime, "image/webp");
  EXPECT_EQ(*base::Base64Decode(img->b64), riff);
  EXPECT_EQ(Read("b.webp", std::string(5 << 20, 'w')).error().Message(),
            "webp file too large to pass through (5242880 bytes)");
}

TEST(DownscaleTest, AveragesPremultipliedColours) {
  // 4x2: opaque white beside transparent black, then opaque red beside opaque blue. Scaled to 2x1.
  Picture p;
  p.width = 4;
  p.height = 2;
  p.rgba = {255, 255, 255, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 255,
            255, 255, 255, 255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 255};
  Picture d = Downscale(p, 2);
  ASSERT_EQ(d.width, 2);
  ASSERT_EQ(d.height, 1);
  // Half-covered white stays white (a straight average would turn it grey).
  EXPECT_EQ(d.rgba[0], 255);
  EXPECT_EQ(d.rgba[3], 127);
  EXPECT_EQ(std::vector<uint8_t>(d.rgba.begin() + 4, d.rgba.end()), (std::vector<uint8_t>{127, 0, 127, 255}));
  EXPECT_EQ(Downscale(p, 4).rgba, p.rgba);  // fits already
}

TEST(ReadImageHandlerTest, TextAndPolicy) {
  TempDir ws, out;
  WriteText(ws / "p.png", MakePng(2, 2));
  WriteText(out / "o.png", MakePng(2, 2));
  Registry registry;
  ASSERT_TRUE(RegisterReadImage(registry, NewFsPolicy(ws.path(), true, true, nullptr, "")));
  auto ctx = base::Context::Background();
  Result r = registry.Execute(ctx, "read_image", R"({"file_path":"p.png"})");
  EXPECT_EQ(r.text,
            "image p.png (image/png) loaded and will be attached to your next context as an image part; "
            "describe/analyze it directly");
  ASSERT_EQ(r.images.size(), 1u);
  EXPECT_EQ(r.images[0].mime, "image/png");
  Result refused = registry.Execute(ctx, "read_image", fmt::format(R"({{"file_path":{}}})", base::JsonQuote(out / "o.png")));
  EXPECT_TRUE(base::HasPrefix(refused.text, "error: [read-policy: path ")) << refused.text;
  EXPECT_EQ(registry.Execute(ctx, "read_image", "{}").text, "error: file_path is required");
}

}  // namespace
}  // namespace vyx::tools
