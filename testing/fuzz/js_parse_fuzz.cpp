// libFuzzer target: the lexer and parser must turn any input into a tree or an error, never a
// crash, a hang or a stack overflow. Built by build.sh (clang), not part of the CMake build.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyx-harness/js/lexer.h"
#include "vyx-harness/js/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  // build.sh raises the stack limit of the fuzzing process to the size script threads get.
  (void)vyx::js::Lex(src);
  (void)vyx::js::Parse(src);
  return 0;
}
