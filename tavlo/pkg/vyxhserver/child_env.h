// The environment of the managed server.
#pragma once

#include <string>
#include <vector>

namespace tavlo::vyxhserver {

// This process's environment without the entries whose names, upper-cased, begin with "TAVLO_"
// or "SSO_"; then "VYX_HOME=" + vyx_home when that is not empty, "VYX_SERVER_ACCESS_LOG=off" and
// the extra entries. A later entry of a name replaces an earlier one.
std::vector<std::string> VyxhChildEnv(const std::string& vyx_home, const std::vector<std::string>& extra);

}  // namespace tavlo::vyxhserver
