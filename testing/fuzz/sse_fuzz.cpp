// libFuzzer target: the line reader and the server-sent event parser give the same lines, events
// and over-long-line error however the bytes are cut into reads.
#include <cstdlib>

#include "base/http_client.h"
#include "base/sse.h"
#include "testing/fuzz/fuzz_input.h"

namespace {

constexpr size_t kMaxLine = 64;  // small, so that inputs reach the limit

std::string Events(const std::vector<std::string_view>& pieces) {
  std::string out;
  base::http::SseParser sse(kMaxLine);
  auto on_event = [&](const base::http::SseEvent& e) {
    out += e.event + '\x01' + e.data + '\x01' + e.id + '\x02';
  };
  for (std::string_view p : pieces) {
    if (auto st = sse.Feed(p, on_event); !st) return out + "error: " + st.error().Message();
  }
  sse.Finish(on_event);
  return out;
}

std::string Lines(const std::vector<std::string_view>& pieces) {
  std::string out;
  base::http::LineReader lines(kMaxLine);
  auto on_line = [&](std::string_view line) {
    if (line.size() > kMaxLine || line.find('\n') != std::string_view::npos) std::abort();
    out.append(line);
    out.push_back('\n');
  };
  for (std::string_view p : pieces) {
    if (auto st = lines.Feed(p, on_line); !st) return out + "error: " + st.error().Message();
  }
  lines.Finish(on_line);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [steer, body] = fuzz::SplitInput(fuzz::Text(data, size));
  auto pieces = fuzz::Pieces(body, steer);
  if (Events({body}) != Events(pieces)) std::abort();
  if (Lines({body}) != Lines(pieces)) std::abort();
  return 0;
}
