// libFuzzer target, differential: the stream chunk scanner and the general reader give the same
// chunk wherever both read the payload, once the delta's texts that the scanner keeps as sent are
// joined as the stream reader joins them. The scanner may leave a payload to the general reader;
// it may read one that the general reader refuses only where the parser is stricter than the
// provider-side decoders: an escaped lone surrogate. Raw bytes of a surrogate's three-byte form are joined into a
// character (or one U+FFFD) where the parser makes one U+FFFD of each byte, so such payloads are
// not compared.
#include <cstdlib>

#include "base/json.h"
#include "base/utf8.h"
#include "testing/fuzz/fuzz_input.h"
#include "vyx-harness/llm/chunk_scan.h"

namespace {

void Join(std::string& text) {
  std::string out;
  base::utf8::PieceJoiner joiner;
  joiner.Append(out, text);
  joiner.Finish(out);
  text = std::move(out);
}

vyx::llm::StreamChunk Joined(vyx::llm::StreamChunk c) {
  Join(c.content);
  Join(c.reasoning_content);
  Join(c.reasoning);
  for (vyx::llm::ToolFragment& f : c.tool_calls) {
    Join(f.name);
    Join(f.arguments);
  }
  return c;
}

bool HoldsSurrogateBytes(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload = fuzz::Text(data, size);
  auto fast = vyx::llm::ScanChunk(payload);
  auto parsed = base::ParseJson(payload);
  std::optional<vyx::llm::StreamChunk> general;
  if (parsed) general = vyx::llm::ChunkFromJson(*parsed);
  if (fast && general && !HoldsSurrogateBytes(payload) && Joined(*fast) != *general) std::abort();
  bool stricter = payload.find("\\u") != std::string_view::npos;
  if (fast && !general && !stricter) std::abort();
  return 0;
}
