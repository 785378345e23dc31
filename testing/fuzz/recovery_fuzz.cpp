// libFuzzer target: text tool-call recovery takes any answer without a crash, in content and
// reasoning, with and without the length limit. (The display filter has its own target, display.)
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
  (void)vyx::llm::VisibleText(text);
  return 0;
}
