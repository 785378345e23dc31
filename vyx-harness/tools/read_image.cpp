/*
 * Turns an image file into base64 data with its media type. LoadImage drives the path: name
 * ending, size limits, header probe, full decode, then either the file's own bytes or a re-encoded
 * PNG. The content decides how bytes are decoded; the ending only admits a file and selects the
 * WebP fallback. Each decoder repeats the pixel cap and weighs the declared size against the
 * amount of data before it allocates pixels, because the probe can fail or, for GIF, describe the
 * screen and not the frame. The decoders share one straight-alpha RGBA layout, which Downscale and
 * EncodePng take.
 */
#include "vyx-harness/tools/read_image.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/regular_file.h"

namespace vyx::tools {
namespace {

// Does no bounds check, so the caller must have tested the length; the same holds for the two
// helpers below. The cast to uint8_t comes first because plain char may be signed: byte 0xe0 would
// otherwise widen to a negative number and set the upper bits.
uint32_t Be16(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 8) | static_cast<uint8_t>(d[at + 1]);
}
uint32_t Be32(std::string_view d, size_t at) { return (Be16(d, at) << 16) | Be16(d, at + 2); }
uint32_t Le16(std::string_view d, size_t at) {
  return static_cast<uint8_t>(d[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8);
}

// Testing each side first keeps the product from overflowing: both are then at most 2^27, so w * h
// stays within 2^54. A 20000×6000 picture (120,000,000) passes, 20000×20000 does not.
bool TooManyPixels(uint64_t w, uint64_t h) {
  return w > kImageMaxPixels || h > kImageMaxPixels || w * h > kImageMaxPixels;
}

base::Error TooLargeToDecode(uint64_t w, uint64_t h) {
  return base::Error(fmt::format(
      "image is too large to decode safely ({}×{} pixels; the cap is {}) — downscale a copy first and "
      "read that instead",
      w, h, kImageMaxPixels));
}

// The most pixels a file of each format can describe per byte of its data, so a header that
// declares more is refused before its picture is allocated (a 43-byte GIF can declare a
// 6666×16642 frame). PNG: deflate expands at most 1032 times and a pixel takes at least one bit.
// GIF: an LZW code of w bits (at most 12) stands for at most 2^w pixels, under 2731 per byte. JPEG:
// every 8×8 block takes at least one bit (its DC difference); the decoders fill a cut file with
// grey, which must not make a few bytes into a large picture.
constexpr uint64_t kPngPixelsPerByte = 1032 * 8;
// Lies above the 2731 bound, which leaves some slack. The 43-byte example could hold 43 × 4096 =
// 176,128 pixels, while 6666×16642 is 110,935,572, a size the pixel cap alone would let through.
constexpr uint64_t kGifPixelsPerByte = 4096;
// 64 pixels per block and at most 8 blocks per byte: an 8000×8000 JPEG needs at least 125,000
// bytes by this measure.
constexpr uint64_t kJpegPixelsPerByte = 64 * 8;

// Whether w×h pixels are more than `bytes` of data can hold; the error says so.
std::optional<base::Error> BeyondItsData(uint64_t w, uint64_t h, size_t bytes, uint64_t per_byte) {
  // Callers run TooManyPixels first, so w * h cannot overflow here. They pass the length of the
  // whole file, headers included, which errs towards accepting.
  if (w * h <= static_cast<uint64_t>(bytes) * per_byte) return std::nullopt;
  return base::Error(fmt::format(
      "image declares more pixels than its data can hold ({}×{} pixels in {} bytes) — the file is damaged",
      w, h, bytes));
}

// --- PNG, through libpng's simplified interface (no longjmp to guard against). ---

base::Result<Picture> DecodePng(std::string_view data) {
  png_image img;
  // The simplified interface requires a zeroed struct with its version set before the first call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
    std::string msg = img.message;
    png_image_free(&img);
    return base::Errf("png: {}", msg);
  }
  if (TooManyPixels(img.width, img.height)) {
    png_image_free(&img);
    return base::Err(TooLargeToDecode(img.width, img.height));
  }
  if (auto e = BeyondItsData(img.width, img.height, data.size(), kPngPixelsPerByte)) {
    png_image_free(&img);
    return base::Err(std::move(*e));
  }
  // Makes libpng convert grey, palette and 16-bit input to four 8-bit channels. PNG_IMAGE_SIZE
  // below is computed from this format, so it must be set before the buffer is sized.
  img.format = PNG_FORMAT_RGBA;
  Picture pic;
  pic.width = static_cast<int>(img.width);
  pic.height = static_cast<int>(img.height);
  pic.rgba.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means tightly packed rows, top row first, as Picture needs them.
  if (!png_image_finish_read(&img, nullptr, pic.rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return base::Errf("png: {}", msg);
  }
  png_image_free(&img);
  return pic;
}

// --- JPEG, through libjpeg-turbo; its errors unwind with longjmp to the setjmp below. ---

struct JpegError {
  // Must stay the first member: libjpeg keeps a pointer to mgr, and JpegErrorExit casts that
  // pointer back to the whole JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted into the struct before
// the jump, so that DecodeJpegInto can still read it afterwards.
void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Replaces the default handler, which would print libjpeg's messages to stderr.
void JpegQuiet(j_common_ptr) {}

// Everything that must survive a longjmp lives behind these pointers, which never change. Returns
// false with *message set on failure.
bool DecodeJpegInto(const unsigned char* data, unsigned long size, Picture* pic, std::vector<uint8_t>* row,
                    std::string* message) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.output_message = JpegQuiet;
  err.message[0] = 0;
  // setjmp gives 0 when first reached and 1 after a jump, so this block handles errors raised by
  // the libjpeg calls below. A jump runs no destructors, so don't hold an object that owns memory
  // in this function across a libjpeg call that can fail.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    *message = err.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  if (TooManyPixels(cinfo.image_width, cinfo.image_height)) {
    *message = TooLargeToDecode(cinfo.image_width, cinfo.image_height).Message();
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (auto e = BeyondItsData(cinfo.image_width, cinfo.image_height, size, kJpegPixelsPerByte)) {
    *message = e->Message();
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // libjpeg has no conversion from CMYK or YCCK to RGB, so such files are taken out as CMYK and
  // converted in the loop below. Others come out directly as RGBA with alpha 255. The output
  // colour space must be chosen before jpeg_start_decompress, which also fills in output_width and
  // output_height.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  pic->width = static_cast<int>(cinfo.output_width);
  pic->height = static_cast<int>(cinfo.output_height);
  pic->rgba.assign(static_cast<size_t>(pic->width) * pic->height * 4, 0);
  row->assign(static_cast<size_t>(pic->width) * 4, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Computed before the read because jpeg_read_scanlines advances output_scanline, which also
    // drives the loop.
    uint8_t* dst = pic->rgba.data() + static_cast<size_t>(cinfo.output_scanline) * pic->width * 4;
    JSAMPROW rows[1] = {cmyk ? row->data() : dst};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (!cmyk) continue;
    // Adobe files store CMYK inverted.
    bool inverted = cinfo.saw_Adobe_marker;
    for (int x = 0; x < pic->width; ++x) {
      const uint8_t* s = row->data() + x * 4;
      uint32_t c = s[0], m = s[1], y = s[2], k = s[3];
      // From here on the values measure light, not ink: 255 means none of that ink. Each colour is
      // then darkened by black, so c = 200 with k = 128 gives a red of 200 * 128 / 255 = 100.
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      dst[x * 4 + 0] = static_cast<uint8_t>(c * k / 255);
      dst[x * 4 + 1] = static_cast<uint8_t>(m * k / 255);
      dst[x * 4 + 2] = static_cast<uint8_t>(y * k / 255);
      dst[x * 4 + 3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Cap and data-size refusals also come back through message, so for JPEG they carry the "jpeg: "
// prefix that the PNG and GIF ones lack.
base::Result<Picture> DecodeJpeg(std::string_view data) {
  auto pic = std::make_unique<Picture>();
  auto row = std::make_unique<std::vector<uint8_t>>();
  auto message = std::make_unique<std::string>();
  if (!DecodeJpegInto(reinterpret_cast<const unsigned char*>(data.data()), data.size(), pic.get(), row.get(),
                      message.get())) {
    return base::Errf("jpeg: {}", *message);
  }
  return std::move(*pic);
}

// --- GIF, through giflib: the first frame, at its own size. ---

struct GifInput {
  std::string_view data;
  size_t pos = 0;
};

// Hands giflib at most what is left of the data. At the end it returns fewer bytes than asked,
// down to 0, which giflib takes as a read error, so a cut file fails and is not read past its end.
int GifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  size_t k = std::min(static_cast<size_t>(n), in->data.size() - in->pos);
  std::memcpy(buf, in->data.data() + in->pos, k);
  in->pos += k;
  return static_cast<int>(k);
}

// giflib's text for an error code. Some failed reads (a file that ends right after an image
// descriptor) leave no code, for which it has no text.
std::string GifError(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? text : "unexpected end of data";
}

base::Result<Picture> DecodeGif(std::string_view data) {
  GifInput input{data, 0};
  int code = 0;
  GifFileType* gif = DGifOpen(&input, GifRead, &code);
  if (gif == nullptr) return base::Errf("gif: {}", GifError(code));
  // Callers pass GifError(gif->Error), which becomes a string before this body runs; the code is
  // thus read before DGifCloseFile frees gif.
  auto fail = [&](std::string msg) {
    DGifCloseFile(gif, &code);
    return base::Err(base::Error("gif: " + msg));
  };
  // -1 equals no palette index, so without a transparent colour no pixel is skipped. A later
  // graphics control extension before the frame overrides an earlier one.
  int transparent = -1;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail(GifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return fail("no image found");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return fail(GifError(gif->Error));
      // ext[0] is the block's length and must cover ext[4], the transparent index. Bit 0 of the
      // flags in ext[1] tells whether that index is in use.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      // The remaining sub-blocks must be read to the end, or the next DGifGetRecordType would
      // start in the middle of the extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail(GifError(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(GifError(gif->Error));
    const GifImageDesc& desc = gif->Image;  // freed with gif
    if (desc.Width <= 0 || desc.Height <= 0) return fail("empty frame");
    if (TooManyPixels(desc.Width, desc.Height)) {
      // Built before the close because desc refers to memory inside gif.
      base::Error too_large = TooLargeToDecode(desc.Width, desc.Height);
      DGifCloseFile(gif, &code);
      return base::Err(std::move(too_large));
    }
    if (auto e = BeyondItsData(desc.Width, desc.Height, data.size(), kGifPixelsPerByte)) {
      DGifCloseFile(gif, &code);
      return base::Err(std::move(*e));
    }
    // A frame's own colour table takes precedence over the file's global one.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return fail("no color table");
    Picture pic;
    pic.width = desc.Width;
    pic.height = desc.Height;
    // Zero fill matters: put_row skips transparent pixels, and they must read as 0, 0, 0, 0.
    pic.rgba.assign(static_cast<size_t>(pic.width) * pic.height * 4, 0);
    std::vector<GifPixelType> line(static_cast<size_t>(pic.width));
    auto put_row = [&](int y) -> bool {
      if (DGifGetLine(gif, line.data(), pic.width) == GIF_ERROR) return false;
      uint8_t* dst = pic.rgba.data() + static_cast<size_t>(y) * pic.width * 4;
      for (int x = 0; x < pic.width; ++x) {
        int idx = line[x];
        if (idx == transparent) continue;  // stays transparent black
        // An index beyond the table would read past its end, so it takes colour 0: with 4 colours,
        // index 9 becomes 0. This comes after the transparency test, so such a pixel is drawn even
        // when 0 is the transparent index.
        if (idx >= map->ColorCount) idx = 0;
        const GifColorType& c = map->Colors[idx];
        dst[x * 4 + 0] = c.Red;
        dst[x * 4 + 1] = c.Green;
        dst[x * 4 + 2] = c.Blue;
        dst[x * 4 + 3] = 255;
      }
      return true;
    };
    if (desc.Interlace) {
      // Interlaced rows are stored in four passes. For a height of 10 they arrive as 0, 8, then 4,
      // then 2, 6, then 1, 3, 5, 7, 9, so each row is filled once.
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < pic.height; y += kStep[pass]) {
          // A frame that ends early is an error; the rows already read are discarded.
          if (!put_row(y)) return fail(GifError(gif->Error));
        }
      }
    } else {
      for (int y = 0; y < pic.height; ++y) {
        if (!put_row(y)) return fail(GifError(gif->Error));
      }
    }
    DGifCloseFile(gif, &code);
    return pic;
  }
}

// Looks only at the last path component, so a dot in a directory name does not count. "big.JPG"
// gives "jpg"; a name without a dot, or with a final one, gives "".
std::string Ending(const std::string& path) {
  std::string base = base::BaseName(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return base::ToLowerAscii(base.substr(dot + 1));
}

}  // namespace

ImageFormat SniffImageFormat(std::string_view data) {
  if (base::HasPrefix(data, "\x89PNG\r\n\x1a\n")) return ImageFormat::kPng;
  if (base::HasPrefix(data, "\xff\xd8")) return ImageFormat::kJpeg;
  if (base::HasPrefix(data, "GIF87a") || base::HasPrefix(data, "GIF89a")) return ImageFormat::kGif;
  // WebP ends up here too, and LoadImage relies on the decode error that follows to pass such
  // files through.
  return ImageFormat::kUnknown;
}

std::optional<ImageHeader> ProbeImageHeader(std::string_view d) {
  ImageHeader h;
  h.format = SniffImageFormat(d);
  switch (h.format) {
    case ImageFormat::kPng:
      // An 8-byte signature, a 4-byte chunk length and the type "IHDR" at 12 put the width at 16
      // and the height at 20, hence at least 24 bytes.
      if (d.size() < 24 || d.substr(12, 4) != "IHDR") return std::nullopt;
      h.width = Be32(d, 16);
      h.height = Be32(d, 20);
      return h;
    case ImageFormat::kGif:
      if (d.size() < 10) return std::nullopt;
      // This is the logical screen size. A frame may declare a larger one, which DecodeGif checks
      // for itself.
      h.width = Le16(d, 6);
      h.height = Le16(d, 8);
      return h;
    case ImageFormat::kJpeg: {
      // Starts after the two-byte start marker and hops from segment to segment. For ff d8 ff e0
      // 00 10, the marker e0 is read at 2, its length 16 at 4, and the next marker is expected at
      // 4 + 16 = 20.
      size_t i = 2;
      while (i + 1 < d.size()) {
        if (static_cast<uint8_t>(d[i]) != 0xff) return std::nullopt;
        uint8_t m = static_cast<uint8_t>(d[i + 1]);
        if (m == 0xff) {  // fill byte
          ++i;
          continue;
        }
        i += 2;
        // These markers stand alone; reading a length after them would take the next marker's
        // bytes for a number.
        if (m == 0x01 || (m >= 0xd0 && m <= 0xd8)) continue;  // no length
        if (m == 0xd9 || m == 0xda) return std::nullopt;      // no frame header before the scan
        if (i + 2 > d.size()) return std::nullopt;
        uint32_t len = Be16(d, i);
        // The length counts its own two bytes, so a smaller value is malformed and would leave i
        // short of the next segment.
        if (len < 2) return std::nullopt;
        // Frame headers use c0 to cf except c4 (Huffman tables), c8 (reserved) and cc (arithmetic
        // coding tables).
        bool sof = m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
        if (sof) {
          // Length (2 bytes), precision (1), height (2) and width (2) make the 7 bytes needed;
          // height comes before width.
          if (i + 7 > d.size()) return std::nullopt;
          h.height = Be16(d, i + 3);
          h.width = Be16(d, i + 5);
          return h;
        }
        i += len;
      }
      return std::nullopt;
    }
    case ImageFormat::kUnknown:
      break;
  }
  return std::nullopt;
}

base::Result<Picture> DecodeImage(std::string_view data) {
  switch (SniffImageFormat(data)) {
    case ImageFormat::kPng: return DecodePng(data);
    case ImageFormat::kJpeg: return DecodeJpeg(data);
    case ImageFormat::kGif: return DecodeGif(data);
    case ImageFormat::kUnknown: break;
  }
  return base::Errf("image: unknown format");
}

// Expects a positive side and a picture that is not empty. Sizes are truncated, not rounded, and
// held to at least 1: 1569×10 with side 1568 becomes 1568×9, and a very thin picture keeps one
// pixel of thickness.
Picture Downscale(const Picture& pic, int side) {
  const int w = pic.width, h = pic.height;
  if (w <= side && h <= side) return pic;
  double scale = static_cast<double>(side) / static_cast<double>(std::max(w, h));
  int nw = std::max(1, static_cast<int>(w * scale));
  int nh = std::max(1, static_cast<int>(h * scale));
  double xs = static_cast<double>(w) / nw, ys = static_cast<double>(h) / nh;
  Picture out;
  out.width = nw;
  out.height = nh;
  out.rgba.resize(static_cast<size_t>(nw) * nh * 4);
  for (int y = 0; y < nh; ++y) {
    // Source rows y0 up to but not including y1 make up target row y. The next row starts from the
    // same product, so blocks neither overlap nor leave gaps. With 4000 columns scaled to 1568 the
    // step is about 2.55, and the first blocks are 0–2, 2–5 and 5–7.
    int y0 = static_cast<int>(y * ys), y1 = std::min(h, static_cast<int>((y + 1) * ys));
    // Keeps a block from being empty, as n would then be 0 in the divisions below; the same guard
    // follows for columns.
    if (y1 <= y0) y1 = std::min(h, y0 + 1);
    for (int x = 0; x < nw; ++x) {
      int x0 = static_cast<int>(x * xs), x1 = std::min(w, static_cast<int>((x + 1) * xs));
      if (x1 <= x0) x1 = std::min(w, x0 + 1);
      uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (int sy = y0; sy < y1; ++sy) {
        const uint8_t* p = pic.rgba.data() + (static_cast<size_t>(sy) * w + x0) * 4;
        for (int sx = x0; sx < x1; ++sx, p += 4) {
          // 16-bit premultiplied, as a straight-alpha 8-bit colour reports itself.
          uint32_t alpha = p[3];
          // Weighting by alpha keeps transparent pixels from tinting the average. The product is
          // at most 255 * 257 * 255, which fits 32 bits; the sums over a block need the 64-bit
          // totals.
          r += p[0] * 0x101u * alpha / 0xff;
          g += p[1] * 0x101u * alpha / 0xff;
          b += p[2] * 0x101u * alpha / 0xff;
          a += alpha * 0x101u;
          ++n;
        }
      }
      // With two opaque white and two transparent pixels, each total is 131070; divided by 4 it is
      // 32767, and the shift leaves 127 for colour and alpha alike.
      uint32_t pr = static_cast<uint32_t>(r / n) >> 8, pg = static_cast<uint32_t>(g / n) >> 8;
      uint32_t pb = static_cast<uint32_t>(b / n) >> 8, pa = static_cast<uint32_t>(a / n) >> 8;
      // Back to straight alpha the way a premultiplied 8-bit pixel converts.
      uint8_t* q = out.rgba.data() + (static_cast<size_t>(y) * nw + x) * 4;
      q[3] = static_cast<uint8_t>(pa);
      uint32_t a16 = pa * 0x101;
      // Divides the alpha back out: colour 127 with alpha 127 gives 255 again, so half-covered
      // white stays white. A premultiplied colour never exceeds its alpha, so the result fits a
      // byte, and the largest product, 65535 * 65535, still fits 32 bits. Alpha 0 returns early to
      // avoid dividing by zero.
      auto straight = [&](uint32_t c) -> uint8_t {
        if (a16 == 0xffff) return static_cast<uint8_t>(c);
        if (a16 == 0) return 0;
        return static_cast<uint8_t>(((c * 0x101) * 0xffff / a16) >> 8);
      };
      q[0] = straight(pr);
      q[1] = straight(pg);
      q[2] = straight(pb);
    }
  }
  return out;
}

base::Result<std::string> EncodePng(const Picture& pic) {
  bool opaque = true;
  for (size_t i = 3; i < pic.rgba.size(); i += 4) {
    if (pic.rgba[i] != 255) {
      opaque = false;
      break;
    }
  }
  // Declared outside the branch because buffer may point into it during both write calls below.
  std::vector<uint8_t> rgb;
  const void* buffer = pic.rgba.data();
  if (opaque) {
    rgb.resize(static_cast<size_t>(pic.width) * pic.height * 3);
    for (size_t i = 0, j = 0; i < pic.rgba.size(); i += 4, j += 3) {
      rgb[j] = pic.rgba[i];
      rgb[j + 1] = pic.rgba[i + 1];
      rgb[j + 2] = pic.rgba[i + 2];
    }
    buffer = rgb.data();
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(pic.width);
  img.height = static_cast<png_uint_32>(pic.height);
  img.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null destination libpng only reports the number of bytes needed; the second call writes
  // them. Both must get the same format and buffer, or the size would not match.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, buffer, 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return base::Errf("png encode: {}", msg);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, buffer, 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return base::Errf("png encode: {}", msg);
  }
  png_image_free(&img);
  // The second call sets size to the bytes really written, so the string is cut to that.
  out.resize(size);
  return out;
}

namespace {

// The image in path, opened by open once its name's ending is known to be supported.
base::Result<Image> LoadImage(const base::Context& ctx, const std::string& path,
                              const std::function<base::Result<RegularFile>()>& open) {
  // Checked before open is called, so a file with another ending is never opened.
  std::string ending = Ending(path);
  if (ending != "png" && ending != "jpg" && ending != "jpeg" && ending != "gif" && ending != "webp") {
    return base::Errf("unsupported image type {} (supported: png/jpg/jpeg/webp/gif)", base::Quote(ending));
  }
  VYX_ASSIGN_OR_RETURN(RegularFile file, open());
  if (file.Size() > kImageMaxFileBytes) return base::Errf("image file too large ({} bytes)", file.Size());
  auto read = file.ReadAll(ctx, kImageMaxFileBytes);
  if (!read) {
    // This error kind is taken to mean that the read hit the limit; its message fills the place of
    // the byte count.
    if (read.error().Is(base::ErrorKind::kInvalidArgument)) {
      return base::Errf("image file too large ({} bytes)", read.error().Message());
    }
    return base::Err(read.error());
  }
  std::string data = std::move(*read);
  // A header that cannot be probed is no error here; the decoder then gives the verdict and the
  // message.
  if (auto header = ProbeImageHeader(data); header && TooManyPixels(header->width, header->height)) {
    return base::Err(TooLargeToDecode(header->width, header->height));
  }
  auto picture = DecodeImage(data);
  if (!picture) {
    // There is no WebP decoder, so these bytes go out unchanged and unmeasured, up to 4 MiB. A
    // file named .webp that decodes as PNG, JPEG or GIF does not come here and is treated as that
    // format.
    if (ending == "webp") {
      if (data.size() > kWebpPassThroughBytes) {
        return base::Errf("webp file too large to pass through ({} bytes)", data.size());
      }
      return Image{"image/webp", base::Base64Encode(data)};
    }
    return base::Err(base::Wrap(picture.error(), "decode {} image", ending));
  }
  // Taken from the content, so JPEG bytes in photo.png are sent as image/jpeg.
  ImageFormat format = SniffImageFormat(data);
  // A GIF is re-encoded even when small, because only its first frame is sent; Downscale returns
  // it unchanged if it fits. PNG and JPEG within the limits keep their own bytes, and their
  // decoded picture served only to prove them readable and measure them.
  if (format == ImageFormat::kGif || picture->width > kImageMaxSide || picture->height > kImageMaxSide) {
    VYX_ASSIGN_OR_RETURN(std::string png, EncodePng(Downscale(*picture, kImageMaxSide)));
    return Image{"image/png", base::Base64Encode(png)};
  }
  if (format == ImageFormat::kPng) return Image{"image/png", base::Base64Encode(data)};
  if (format == ImageFormat::kJpeg) return Image{"image/jpeg", base::Base64Encode(data)};
  VYX_ASSIGN_OR_RETURN(std::string png, EncodePng(*picture));
  return Image{"image/png", base::Base64Encode(png)};
}

}  // namespace

base::Result<Image> ReadImageFile(const base::Context& ctx, const std::string& path) {
  // Capturing by reference is enough because LoadImage calls the function before it returns.
  return LoadImage(ctx, path, [&] { return RegularFile::Open(path); });
}

namespace {

struct ReadImageArgs {
  std::string file_path;
};

base::Status FromJson(const base::Json& json, ReadImageArgs* out) {
  return ReadField(json, "file_path", &out->file_path);
}

}  // namespace

Handler ReadImageHandler(std::shared_ptr<FsPolicy> policy) {
  return [policy = std::move(policy)](const base::Context& ctx,
                                      std::string_view arguments) -> base::Result<Result> {
    ReadImageArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    if (args.file_path.empty()) return base::Errf("file_path is required");
    base::Result<Image> loaded;
    // Without a policy the path is opened just as the model gave it.
    if (!policy) {
      loaded = ReadImageFile(ctx, args.file_path);
    } else {
      // The checked path is used for the ending test and the opened file, while OpenRead gets both
      // it and the path as given.
      VYX_ASSIGN_OR_RETURN(std::string path, policy->CheckRead(args.file_path));
      loaded = LoadImage(ctx, path, [&]() -> base::Result<RegularFile> {
        VYX_ASSIGN_OR_RETURN(base::UniqueFd fd,
                             policy->OpenRead(args.file_path, path, RegularFile::kOpenFlags, "open"));
        return RegularFile::FromFd(std::move(fd), path);
      });
    }
    VYX_ASSIGN_OR_RETURN(Image image, std::move(loaded));
    Result result;
    // Names the path as the model wrote it and the media type really sent, which is image/png for
    // a GIF. The text must be built before image is moved into the result.
    result.text = fmt::format(
        "image {} ({}) loaded and will be attached to your next context as an image part; "
        "describe/analyze it directly",
        args.file_path, image.mime);
    result.images.push_back(std::move(image));
    return result;
  };
}

base::Status RegisterReadImage(Registry& registry, std::shared_ptr<FsPolicy> policy) {
  return registry.Register("read_image", ReadImageHandler(std::move(policy)));
}

}  // namespace vyx::tools
