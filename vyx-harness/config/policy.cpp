/*
 * Turns policy text into two flags and answers questions about it. NormalizePolicy and
 * PolicyWidens go through ParsePolicy and so share its fallback, while ValidPolicy walks the parts
 * itself to refuse what that fallback would accept.
 */
#include "vyx-harness/config/policy.h"

#include "base/text.h"

namespace vyx::config {

bool PolicyGiven(std::string_view text) { return !base::TrimSpace(text).empty(); }

PolicyFlags ParsePolicy(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty() || trimmed == "off") return {};
  PolicyFlags flags;
  bool known = false;
  for (const std::string& part : base::Split(trimmed, "|")) {
    std::string word = base::TrimSpace(part);
    if (word == "read-workspace") {
      flags.read = true;
      known = true;
    } else if (word == "write-workspace") {
      flags.write = true;
      known = true;
    }
  }
  // Reached by "bogus" or "|", where no part matched. With "read-workspace|bogus" known is true,
  // so write stays unset.
  if (!known) return {.write = true, .read = false};
  return flags;
}

bool ValidPolicy(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  if (trimmed == "off") return true;
  if (trimmed.empty()) return false;
  for (const std::string& part : base::Split(trimmed, "|")) {
    std::string word = base::TrimSpace(part);
    if (word != "read-workspace" && word != "write-workspace") return false;
  }
  return true;
}

std::string NormalizePolicy(std::string_view text) {
  PolicyFlags f = ParsePolicy(text);
  // Write comes first whatever the input order, so texts with equal flags normalize alike.
  if (f.write && f.read) return "write-workspace|read-workspace";
  if (f.write) return "write-workspace";
  if (f.read) return "read-workspace";
  return "off";
}

bool PolicyWidens(std::string_view from, std::string_view to) {
  PolicyFlags a = ParsePolicy(from);
  PolicyFlags b = ParsePolicy(to);
  // Compares flags one by one: read to write counts, since read is dropped even though write is
  // gained.
  return (a.write && !b.write) || (a.read && !b.read);
}

}  // namespace vyx::config
