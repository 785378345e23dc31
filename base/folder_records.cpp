#include "base/folder_records.h"

#include <dirent.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"

namespace base {

namespace {

constexpr size_t kMaxRecordBytes = 8192;
constexpr std::string_view kRecordSuffix = ".path";

}  // namespace

Status RecordFolder(const std::string& records, const std::string& folder) {
  if (!IsAbsPath(folder)) return Errf("record {}: not an absolute path", Quote(folder));
  VYX_RETURN_IF_ERROR(MkdirAll(records, 0700));
  // Named by the folder's hash: one record per folder, whoever writes it.
  const std::string name = Sha256Hex(CleanPath(folder)).substr(0, 32) + std::string(kRecordSuffix);
  return WriteFileAtomic(JoinPath(records, name), CleanPath(folder), 0600);
}

std::vector<std::string> RecordedFolders(const std::string& records) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(records.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (HasSuffix(name, kRecordSuffix) && name[0] != '.') names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    auto text = ReadFile(JoinPath(records, name), kMaxRecordBytes);
    if (!text || !IsAbsPath(*text)) continue;
    std::string folder = CleanPath(*text);
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

}  // namespace base
