// libFuzzer target: any text either fails to parse with an "invalid JSON: " error or parses into a
// value that the writer writes back as text that parses into the same value (compact and
// indented, sorted and ordered objects); raw values are written as they parse.
#include <cstdlib>

#include "base/json.h"
#include "testing/fuzz/fuzz_input.h"

namespace {

template <typename J>
void RoundTrip(const J& value, base::Result<J> (*parse)(std::string_view)) {
  for (int indent : {-1, 2}) {
    std::string text = base::WriteJson(value, {.indent = indent});
    auto again = parse(text);
    if (!again || *again != value) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto sorted = base::ParseJson(text);
  auto ordered = base::ParseOrderedJson(text);
  if (sorted.has_value() != ordered.has_value()) std::abort();
  if (!sorted) {
    if (!sorted.error().Message().starts_with("invalid JSON: ")) std::abort();
    return 0;
  }
  RoundTrip<base::Json>(*sorted, base::ParseJson);
  RoundTrip<base::OrderedJson>(*ordered, base::ParseOrderedJson);
  // Written from its raw text, the value reads the same (invalid UTF-8 aside, which reads as
  // U+FFFD either way).
  auto raw = base::ParseJson(base::CompactJson(text));
  if (!raw || *raw != *sorted) std::abort();
  return 0;
}
