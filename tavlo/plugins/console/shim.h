// The standard-input shim: `tavlo console-shim <endpoint> [token]` relays JSON-RPC lines from
// standard input to the tool server's "/mcp" and writes each answer back as one line, one request
// at a time. The harness runs it as the plugin "tavlo-console". The token is the one given (by
// hand), sent to the endpoint given; or, read for each request, the desktop's from console-mcp.json
// together with the port the desktop serves there (the endpoint given is then not used). It goes
// only to a server that first proved it holds it at the address dialed (ProofUrl). Only the usage
// message goes to standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavlo::console {

// args from "console-shim" on. Returns 0 at the end of input, 2 on bad usage.
int RunShim(const std::vector<std::string>& args);

// The failure line for a request line that could not be answered (no line feed).
std::string ShimFailureLine(std::string_view line, std::string_view error_text);

}  // namespace tavlo::console
