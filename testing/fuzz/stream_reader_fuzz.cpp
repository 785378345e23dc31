// libFuzzer target: the stream reader gives the same reply, the same error and the same callback
// output however the body is cut into reads.
#include <cstdlib>

#include "testing/fuzz/fuzz_input.h"
#include "vyx-harness/llm/stream_reader.h"

namespace {

// What one run lets a caller see. The defaulted == covers every field, so a field added here is
// compared too.
struct Outcome {
  std::string error;
  vyx::llm::Message message;
  std::string shown, reasoning, tool_args;
  bool operator==(const Outcome&) const = default;
};

Outcome Read(const std::vector<std::string_view>& pieces) {
  Outcome out;
  vyx::llm::StreamCallbacks cb;
  cb.on_content = [&](const std::string& s) { out.shown += s; };
  cb.on_reasoning = [&](const std::string& s) { out.reasoning += s; };
  cb.on_tool_args = [&](int index, const std::string& id, const std::string& name, const std::string& args) {
    // One line per call, so where the calls fall is compared as well; the two texts above are only
    // joined.
    out.tool_args += std::to_string(index) + '|' + id + '|' + name + '|' + args + '\n';
  };
  vyx::llm::StreamReader reader(cb, std::chrono::steady_clock::now(), "sk-fuzz-secret");
  for (std::string_view p : pieces) {
    // A refused piece ends the feeding, but Finish and TakeMessage still run, so the error and the
    // message left after it are compared too.
    if (!reader.Feed(p)) break;
  }
  if (auto st = reader.Finish(); !st) out.error = st.error().Message();
  out.message = reader.TakeMessage();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [steer, body] = fuzz::SplitInput(fuzz::Text(data, size));
  Outcome whole = Read({body});
  Outcome cut = Read(fuzz::Pieces(body, steer));
  if (!(whole == cut)) std::abort();
  // Checking one run is enough, as both errors are equal by now.
  if (whole.error.find("sk-fuzz-secret") != std::string::npos) std::abort();
  return 0;
}
