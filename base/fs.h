// Paths and files: lexical cleaning, real paths, atomic replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Lexical cleaning of a slash-separated path: repeated slashes folded, "." removed, "x/.." removed,
// ".." at the root dropped, trailing slash removed, "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins with "/" and cleans; empty parts skipped.
std::string JoinPath(std::string_view a, std::string_view b);
bool IsAbsPath(std::string_view path);
// Absolute and cleaned against the working folder.
Result<std::string> AbsPath(std::string_view path);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// The resolved real path; when the tail does not exist yet, resolves the longest existing
// ancestor and appends the missing components cleaned.
Result<std::string> RealPathWalkUp(std::string_view path);

// Replaces path atomically: a sibling "." + name + ".new-" + random part is created exclusively,
// written, synced, given `mode` and renamed over path. The temporary is removed on any failure.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Like WriteFileAtomic but never replaces: fails with kAlreadyExists when path exists. The file
// appears whole (linked from a finished temporary) or not at all.
Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// Reads a whole file; fails beyond max_bytes with an error naming the limit.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = size_t(1) << 30);
bool FileExists(const std::string& path);
bool IsDir(const std::string& path);
Status MkdirAll(const std::string& path, mode_t mode = 0755);
Status RemoveAll(const std::string& path);
// $HOME, else the password database entry.
std::string HomeDir();

}  // namespace base
