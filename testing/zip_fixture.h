// Zip archives for tests, made with libzip (link PkgConfig::LIBZIP): entries with exact names (a
// name leading out of the target folder included) and exact permission bits. Test code only.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "base/text.h"

namespace testutil {

struct ZipEntry {
  std::string name;  // ending "/": a folder
  std::string data;
  unsigned mode;  // the Unix permission bits recorded for it
};

inline void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << "zip_open " << err;
  for (const auto& e : entries) {
    zip_int64_t i;
    if (base::HasSuffix(e.name, "/")) {
      i = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(i, 0) << e.name << ": " << zip_strerror(za);
    ASSERT_EQ(zip_file_set_external_attributes(za, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, zip_uint32_t(e.mode) << 16), 0);
  }
  ASSERT_EQ(zip_close(za), 0) << "the entries' data must live until here";
}

// Whether the archive holds an entry of exactly this name.
inline bool ZipHas(const std::string& path, const std::string& name) {
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  if (!za) return false;
  bool has = zip_name_locate(za, name.c_str(), 0) >= 0;
  zip_discard(za);
  return has;
}

}  // namespace testutil
