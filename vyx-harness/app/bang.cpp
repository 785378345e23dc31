#include <string>
#include <string_view>

#include "vyx-harness/app/app.h"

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
  if (s.starts_with("(no output) [exit code:")) s = {};
  return std::string(TrimLineEnds(s));
}

}  // namespace vyx::app
