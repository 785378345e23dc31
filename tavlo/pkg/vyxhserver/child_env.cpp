/*
 * Builds a child's environment as NAME=value entries: the inherited ones less two prefixes, then
 * fixed and extra ones, then a pass that leaves one entry per name. Order decides which value
 * wins.
 */
#include "tavlo/pkg/vyxhserver/child_env.h"

#include <algorithm>
#include <cctype>

#include "base/process.h"
#include "base/text.h"

namespace tavlo::vyxhserver {
namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> VyxhChildEnv(const std::string& vyx_home, const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (std::string& e : base::Environ()) {
    std::string upper = NameOf(e);
    // Upper case serves the prefix test alone: "tavlo_x" is dropped too, while kept entries retain
    // their spelling.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!base::HasPrefix(upper, "TAVLO_") && !base::HasPrefix(upper, "SSO_")) all.push_back(std::move(e));
  }
  if (!vyx_home.empty()) all.push_back("VYX_HOME=" + vyx_home);
  all.push_back("VYX_SERVER_ACCESS_LOG=off");
  // Added after the filter, so an extra "TAVLO_" entry does reach the child.
  all.insert(all.end(), extra.begin(), extra.end());
  // The child's lookup takes the first entry of a name, so only the last one of each is kept.
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    std::string name = NameOf(all[i]);
    // [A=1, B=2, A=3] becomes [B=2, A=3]. The search looks past i alone, so it never meets an
    // entry already moved out.
    bool later = std::any_of(all.begin() + static_cast<long>(i) + 1, all.end(),
                             [&](const std::string& e) { return NameOf(e) == name; });
    if (!later) out.push_back(std::move(all[i]));
  }
  return out;
}

}  // namespace tavlo::vyxhserver
