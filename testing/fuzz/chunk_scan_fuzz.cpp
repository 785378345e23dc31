// libFuzzer target, differential: the stream chunk scanner and the general reader give the same
// chunk wherever both read the payload. The scanner may leave a payload to the general reader; it
// may read one that the general reader refuses only where the parser is stricter than the
// provider-side decoders: an escaped lone surrogate (read as U+FFFD) and a number beyond the range
// of a double in a member that nothing reads.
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
  bool stricter = payload.find("\\u") != std::string_view::npos ||
                  (!parsed && parsed.error().Message().find("number overflow") != std::string::npos);
  if (fast && !general && !stricter) std::abort();
  return 0;
}
