// libFuzzer target: request bodies of `vyxh server`'s turn routes. A create or compact body is read
// as the handler reads it, then its input (texts, images, answers to paused calls, history items);
// anything gives a record or an error, never a crash, and a record read is written back as JSON
// that reads again.
#include <cstdlib>

#include "base/json.h"
#include "testing/fuzz/fuzz_input.h"
#include "vyx-harness/server/input.h"
#include "vyx-harness/server/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::Text(data, size);
  vyx::server::CreateRequest create;
  if (vyx::server::FromJson(body, &create)) {
    (void)vyx::server::ParseInput(create);
    vyx::server::CreateRequest again;
    if (!vyx::server::FromJson(base::WriteJson(vyx::server::ToJson(create)), &again)) std::abort();
  }
  vyx::server::CompactRequest compact;
  if (vyx::server::FromJson(body, &compact)) {
    vyx::server::CreateRequest as_create;
    as_create.input = compact.input;
    (void)vyx::server::ParseInput(as_create);
  }
  (void)vyx::server::ParseContentParts(body);
  return 0;
}
