// The operating system and processor this program was built for, as release folders and the
// desktop's platform header name them ("linux"/"darwin", "amd64"/"arm64"). Constant; any thread.
#pragma once

namespace base {

constexpr const char* BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

constexpr const char* BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

}  // namespace base
