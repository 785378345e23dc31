/*
 * Splits the text of a shell tool result into what the user sees and the command's status, both
 * found by searching backwards for the exit-code marker, so similar text printed earlier by the
 * command is not taken for it.
 */
#include <charconv>
#include <string>
#include <string_view>

#include "vyx-harness/app/app.h"
#include "vyx-harness/tools/bash.h"

namespace vyx::app {

namespace {
std::string_view TrimLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string BangOutput(std::string_view text) {
  std::string_view s = TrimLineEnds(text);
  size_t marker = s.rfind("\n[exit code:");
  if (marker != std::string_view::npos) s = s.substr(0, marker);
  // A silent command's text has no line end before the marker, so the search above misses it: "(no
  // output) [exit code: 0]" becomes empty only here.
  if (s.starts_with("(no output) [exit code:")) s = {};
  return std::string(TrimLineEnds(s));
}

int BangExitCode(std::string_view text) {
  constexpr std::string_view kMarker = "[exit code: ";
  size_t at = text.rfind(kMarker);
  // A command the sandbox refused failed, though its result carries no status.
  if (at == std::string_view::npos) {
    return text.find(tools::kSandboxDenialPrefix) != std::string_view::npos ? 1 : 0;
  }
  std::string_view rest = text.substr(at + kMarker.size());
  int code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != ']') return 0;
  return code;
}

}  // namespace vyx::app
