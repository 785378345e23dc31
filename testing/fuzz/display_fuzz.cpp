// libFuzzer target: the display filter fed an answer in pieces shows what it shows fed the whole
// answer at once. The streamed pieces and the end's flush together give the answer with its
// markup removed, once, however the answer is cut; except where the display would have had to
// take shown text back (markup whose removal reaches back over text already shown), which it
// never does.
#include <cstdlib>

#include "testing/fuzz/fuzz_input.h"
#include "vyx-harness/llm/recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [steer, text] = fuzz::SplitInput(fuzz::Text(data, size));
  vyx::llm::DisplayFilter whole;
  std::string at_once = whole.Delta(text);
  at_once += whole.Flush(text);

  vyx::llm::DisplayFilter filter;
  std::string full, shown;
  bool reached_back = false;
  for (std::string_view piece : fuzz::Pieces(text, steer)) {
    full += piece;
    shown += filter.Delta(full);
    // Shown text that the cleaning of the longer text no longer begins with was taken back.
    if (!vyx::llm::VisibleText(full).starts_with(shown)) reached_back = true;
  }
  shown += filter.Flush(text);
  if (!reached_back && shown != at_once) std::abort();
  return 0;
}
