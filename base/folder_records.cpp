#include "base/folder_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/crypto.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/opened_dir.h"
#include "base/scope_exit.h"
#include "base/text.h"

namespace base {

namespace {

constexpr size_t kMaxRecordBytes = 8192;
constexpr std::string_view kRecordSuffix = ".path";
// Held by a writer from before it looks at the folders until its record is written, and by a reader
// while it removes records: a record is never removed for a folder that a writer made meanwhile.
constexpr char kLockName[] = ".lock";

// A folder that is not there: nothing, or something else, at its path or on its way. Other
// failures (no permission on the way, out of descriptors) say nothing about it.
bool Gone(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return errno == ENOENT || errno == ENOTDIR;
}

// Reads the records of the open folder dir_fd: the folders that are there, each once; the records
// of folders that are gone are removed when `prune`.
std::vector<std::string> ReadRecords(int dir_fd, const std::string& records, bool prune) {
  std::vector<std::string> names;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return {};
  }
  {
    ScopeExit close([d] { ::closedir(d); });
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (HasSuffix(name, kRecordSuffix) && name[0] != '.') names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    auto text = ReadOwnFileAt(dir_fd, name, JoinPath(records, name), kMaxRecordBytes);
    if (!text || !IsAbsPath(*text)) continue;
    std::string folder = CleanPath(*text);
    if (Gone(folder)) {
      if (prune) ::unlinkat(dir_fd, name.c_str(), 0);
      continue;
    }
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

}  // namespace

Status RecordFolder(const std::string& records, const std::string& folder) {
  if (!IsAbsPath(folder)) return Errf("record {}: not an absolute path", Quote(folder));
  VYX_RETURN_IF_ERROR(MkdirAll(records, 0700));
  UniqueFd dir(::open(records.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Err(PathError("open", records, errno));
  auto lock = LockFileAt(dir.get(), kLockName, records, true);
  if (!lock) return Err(lock.error());
  (void)ReadRecords(dir.get(), records, true);
  // Named by the folder's hash: one record per folder, whoever writes it.
  const std::string name = Sha256Hex(CleanPath(folder)).substr(0, 32) + std::string(kRecordSuffix);
  return WriteFileAtomicAt(dir.get(), records, name, CleanPath(folder), 0600);
}

std::vector<std::string> RecordedFolders(const std::string& records) {
  UniqueFd dir(::open(records.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return {};
  auto lock = LockFileAt(dir.get(), kLockName, records, false);
  return ReadRecords(dir.get(), records, lock && *lock);
}

}  // namespace base
