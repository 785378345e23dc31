// File helpers shared by the tests: a temporary folder that removes itself, a file written with
// its folders, the names in a folder. Test code only.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace testutil {

// A fresh folder "/tmp/vyx-PREFIX-XXXXXX", removed with everything in it when the object goes.
// path() is its real path (links resolved), so tests can compare it with what code computes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "test") {
    std::string tmpl = "/tmp/vyx-" + std::string(prefix) + "-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr) << "mkdtemp " << tmpl;
    auto real = base::RealPathWalkUp(tmpl);
    path_ = real ? *real : tmpl;
  }
  ~TempDir() { (void)base::RemoveAll(path_); }  // a leftover in /tmp is no test failure
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Writes data to path (replacing it), making its folders first; then sets the mode.
inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path)));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// The file's text, or "<missing>" when it cannot be read (an expectation then says which).
inline std::string ReadOrMissing(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

// The permission bits of a file; 0 when it is not there.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in a folder, sorted, without "." and ".."; empty when it cannot be read.
inline std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testutil
