// libFuzzer target, differential: the stream chunk scanner and the general reader give the same
// chunk wherever both read the payload. The scanner may leave a payload to the general reader; it
// may read one that the general reader refuses only for an escaped lone surrogate, which it turns
// into U+FFFD.
#include <cstdlib>

#include "base/json.h"
#include "testing/fuzz/fuzz_input.h"
#include "vyx-harness/llm/chunk_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload = fuzz::Text(data, size);
  auto fast = vyx::llm::ScanChunk(payload);
  auto parsed = base::ParseJson(payload);
  std::optional<vyx::llm::StreamChunk> general;
  if (parsed) general = vyx::llm::ChunkFromJson(*parsed);
  if (fast && general && *fast != *general) std::abort();
  if (fast && !general && payload.find("\\u") == std::string_view::npos) std::abort();
  return 0;
}
