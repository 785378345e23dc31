// libFuzzer target: the script lexer and parser turn any input into a tree or an error, never a
// crash, a hang or a stack overflow. run.sh gives the process the stack that script threads get
// (a thread of that size per input would cost more than the parsing).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyx-harness/js/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  (void)vyx::js::Parse(src);
  return 0;
}
