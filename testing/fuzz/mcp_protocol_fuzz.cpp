// libFuzzer target: a tool server's message is decoded into a record or refused with an error,
// and so is its result under each of the three result decoders; an error answer becomes an error.
#include "testing/fuzz/fuzz_input.h"
#include "vyx-harness/mcp/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = vyx::mcp::DecodeResponse(fuzz::Text(data, size));
  if (!r) return 0;
  if (r->error) (void)vyx::mcp::RpcErrorToError(*r->error).Message();
  if (r->result) {
    (void)vyx::mcp::DecodeInitializeResult(*r->result);
    (void)vyx::mcp::DecodeListToolsResult(*r->result);
    (void)vyx::mcp::DecodeCallResult(*r->result);
  }
  return 0;
}
