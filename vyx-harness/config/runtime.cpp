/*
 * Lays environment variables over loaded settings at the moment of the call. Nothing is cached, so
 * a changed variable shows in the next call, and the settings passed in are not modified.
 */
#include "vyx-harness/config/runtime.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace vyx::config {

namespace {

// Unset and blank variables both come back empty, so callers need one test for "no override".
std::string TrimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : base::TrimSpace(v);
}

// A decimal integer with an optional sign, nothing else.
bool ParseDecimal(const std::string& text, int64_t* out) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;  // from_chars takes "-" but not "+"
  if (begin == end || *begin == '+') return false;
  auto [ptr, ec] = std::from_chars(begin, end, *out, 10);
  // Both tests are needed: "30s" converts to 30 but stops before the "s", and a number too large
  // for int64_t sets ec.
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::optional<bool> ParseYesNo(std::string_view word) {
  std::string v = base::ToLowerAscii(base::TrimSpace(word));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

bool OrchestratorRuntime(const Settings* settings) {
  // Tests whether a word was recognized, not its value, so "off" overrides a settings flag that is
  // true.
  if (std::optional<bool> on = ParseYesNo(TrimmedEnv("VYX_ORCHESTRATOR"))) return *on;
  return settings != nullptr && settings->orchestrator;
}

std::optional<WikiNode> WikiNodeRuntime(const Settings* settings) {
  if (settings == nullptr || !settings->wikinode.has_value()) return std::nullopt;
  WikiNode node = *settings->wikinode;
  if (std::string v = TrimmedEnv("VYX_WIKINODE_URL"); !v.empty()) node.url = v;
  if (std::string v = TrimmedEnv("VYX_WIKINODE_TOKEN"); !v.empty()) node.token = v;
  if (std::string v = TrimmedEnv("VYX_WIKINODE_NAME"); !v.empty()) node.name = v;
  if (std::string v = TrimmedEnv("VYX_WIKINODE_CAPS"); !v.empty()) node.caps = base::Split(v, ",");
  if (std::string v = TrimmedEnv("VYX_WIKINODE_INTERVAL"); !v.empty()) {
    int64_t interval = 0;
    // Text that is no integer leaves the interval from the settings in place.
    if (ParseDecimal(v, &interval)) node.interval = interval;
  }
  return node;
}

}  // namespace vyx::config
