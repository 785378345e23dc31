// libFuzzer target: the image decoders (PNG, JPEG, GIF) take any bytes: a picture of the size they
// report or an error, never a fault. Decoded pictures are scaled and encoded as the tool does.
#include <cstdlib>

#include "testing/fuzz/fuzz_input.h"
#include "vyx-harness/tools/read_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::Text(data, size);
  (void)vyx::tools::ProbeImageHeader(bytes);
  auto pic = vyx::tools::DecodeImage(bytes);
  if (!pic) return 0;
  if (pic->width <= 0 || pic->height <= 0 ||
      pic->rgba.size() != static_cast<size_t>(pic->width) * static_cast<size_t>(pic->height) * 4) {
    std::abort();
  }
  auto scaled = vyx::tools::Downscale(*pic, 64);
  if (!vyx::tools::EncodePng(scaled)) std::abort();
  return 0;
}
