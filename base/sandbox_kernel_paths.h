// The kernel's own files that a program confined under a limit sees otherwise than they are,
// whatever the backend: one table that the view's steps, bubblewrap's arguments and Landlock's
// grants (sandbox.cpp) are all made from.
#pragma once

#include <string_view>

namespace base {

// A file or folder of the kernel, shown read-only or as the null device; left out where it does
// not exist.
struct KernelPath {
  std::string_view path;
  bool null = false;  // shown as the null device, else read-only
};

// /proc/sys and /proc/sysrq-trigger read-only (uid 0 may write the kernel's settings by their mode
// alone, capabilities or not), /proc/keys as the null device (it names the user's keys). Landlock,
// which shows a path only as it is, writes nothing beneath their top folder ("/proc") and reads
// /proc/keys as it is.
inline constexpr KernelPath kKernelPaths[] = {{"/proc/sys"}, {"/proc/sysrq-trigger"}, {"/proc/keys", true}};

}  // namespace base
