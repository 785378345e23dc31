// libFuzzer target: the terminal input decoder gives the same events however the bytes are cut into
// reads, except that a read ending right after an ESC byte gives the lone "esc" key (the decoder
// has no time-out), so such cuts are moved one byte on.
#include <cstdlib>

#include "testing/fuzz/fuzz_input.h"
#include "vyx-harness/term/input.h"

namespace {

std::vector<vyx::term::Event> Decode(const std::vector<std::string_view>& reads) {
  std::vector<vyx::term::Event> out;
  vyx::term::Decoder decoder;
  for (std::string_view r : reads) {
    decoder.Feed(r, [&](vyx::term::Event ev) {
      out.push_back(std::move(ev));
      return true;
    });
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [steer, body] = fuzz::SplitInput(fuzz::Text(data, size));
  std::vector<std::string_view> reads;
  size_t start = 0;
  for (std::string_view piece : fuzz::Pieces(body, steer)) {
    size_t end = static_cast<size_t>(piece.data() - body.data()) + piece.size();
    if (body[end - 1] == '\x1b' && end < body.size()) continue;  // joined with the next piece
    reads.push_back(body.substr(start, end - start));
    start = end;
  }
  if (start < body.size()) reads.push_back(body.substr(start));
  if (Decode({body}) != Decode(reads)) std::abort();
  return 0;
}
