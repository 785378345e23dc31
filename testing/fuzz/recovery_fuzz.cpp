// libFuzzer target: text tool-call recovery takes any answer without a crash, and the display
// filter, fed the answer in pieces, gives exactly the pieces that VisibleText of each growing text
// gives.
#include <cstdlib>

#include "testing/fuzz/fuzz_input.h"
#include "vyx-harness/llm/recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [steer, text] = fuzz::SplitInput(fuzz::Text(data, size));
  for (const char* finish : {"stop", "length"}) {
    vyx::llm::Message m;
    m.role = "assistant";
    m.content = std::string(text);
    m.reasoning = std::string(text.substr(text.size() / 2));
    m.finish_reason = finish;
    (void)vyx::llm::FallbackContentToolCalls(m);
  }
  vyx::llm::DisplayFilter filter;
  std::string full;
  size_t shown = 0;
  for (std::string_view piece : fuzz::Pieces(text, steer)) {
    full += piece;
    std::string view = vyx::llm::VisibleText(full);
    std::string want = view.size() > shown ? view.substr(shown) : "";
    shown = view.size();
    if (filter.Delta(full) != want) std::abort();
  }
  return 0;
}
