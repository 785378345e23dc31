// Paths and files: lexical cleaning, real paths, atomic replacement.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace base {

// The system's text for an errno value, as Go words it ("no such file or directory").
std::string ErrnoText(int err);
// "op path: errno text"; the kind is kNotFound for ENOENT, kAlreadyExists for EEXIST and
// kExhausted for EMFILE, ENFILE and ENOMEM.
Error PathError(std::string_view op, std::string_view path, int err);

// Lexical cleaning of a slash-separated path: repeated slashes folded, "." removed, "x/.." removed,
// ".." at the root dropped, trailing slash removed, "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins with "/" and cleans; empty parts skipped ("" when both are empty).
std::string JoinPath(std::string_view a, std::string_view b);
bool IsAbsPath(std::string_view path);
// Whether path lies at or below dir (both absolute and clean).
bool PathWithin(const std::string& path, const std::string& dir);
// Absolute and cleaned against the working folder.
Result<std::string> AbsPath(std::string_view path);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// The resolved real path (absolute); when the tail does not exist yet, resolves the longest
// existing ancestor and appends the missing components cleaned. When no ancestor resolves, the
// path comes back absolute and cleaned. Fails only when the working folder is unknown.
Result<std::string> RealPathWalkUp(std::string_view path);

// How the temporary sibling of an atomic write is named: "." + the base name (cut to its first
// max_base_runes characters when that is not 0) + infix + random part + suffix.
struct TempName {
  size_t max_base_runes = 0;
  std::string_view infix = ".new-";
  std::string_view suffix;
};

// Replaces path atomically: a sibling named by `temp` is created exclusively, written, synced,
// given exactly `mode` (umask aside) and renamed over path; the folder is synced after. The
// temporary is removed on any failure, which leaves the target untouched. A symbolic link at path
// is replaced, its target left alone. Errors read like "open PATH: permission denied".
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const TempName& temp = {});
// WriteFileAtomic in two steps, for a file that must be ready before another write and appear only
// after it: Stage writes and syncs the temporary, Commit renames it over path. A staged file
// dropped uncommitted removes its temporary, leaving path untouched.
class StagedFile {
 public:
  static Result<StagedFile> Stage(const std::string& path, std::string_view data, mode_t mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();
  // Errors read like WriteFileAtomic's rename error; the temporary is gone either way.
  Status Commit();

 private:
  StagedFile(std::string path, std::string tmp) : path_(std::move(path)), tmp_(std::move(tmp)) {}
  std::string path_;
  std::string tmp_;  // "" once committed or moved from
};
// Like WriteFileAtomic but never replaces: fails with kAlreadyExists when path exists. The file
// appears whole (linked from a finished temporary) or not at all.
Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// The same two relative to an open folder: name is taken relative to dir_fd (AT_FDCWD: the working
// folder) and the temporary is created, renamed or linked by that descriptor, so a folder renamed
// or swapped for a link meanwhile cannot redirect the write. Error texts show name under shown_dir.
Status WriteFileAtomicAt(int dir_fd, std::string_view shown_dir, const std::string& name, std::string_view data,
                         mode_t mode, const TempName& temp = {});
Status WriteFileExclusiveAt(int dir_fd, std::string_view shown_dir, const std::string& name, std::string_view data,
                            mode_t mode);

// How long a replaced file must last: through a kill of the process that wrote it (the system keeps
// what was written, so nothing is flushed), or through the machine going down too (the file and
// its folder are synced to the disk, which costs a disk flush or two).
enum class Lasts { kProcessKill, kMachineCrash };

// One version of a file. A replacement makes a new file, so a writer that remembers the version it
// wrote can tell later whether the file is still the one it wrote (a file number freed by a
// replacement may come back, hence its size and time of writing too).
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
// The version of the open file fd.
Result<FileVersion> VersionOf(int fd, std::string_view shown);
// The version a stat of the file gave.
FileVersion VersionOfStat(const struct stat& st);

// What fills the temporary of a replacement: its descriptor and its name as errors show it.
using FillFile = std::function<Status(int fd, const std::string& shown)>;
// WriteFileAtomicAt of what `fill` writes, lasting as asked; returns the version written.
Result<FileVersion> ReplaceFileAt(int dir_fd, std::string_view shown_dir, const std::string& name,
                                  const FillFile& fill, mode_t mode, Lasts lasts);
// What a replacement that kept the file it replaced did: the version it wrote, and the name the
// replaced file has now (a temporary's, in the same folder): "" when it could not be kept.
struct Replaced {
  FileVersion version;
  std::string kept;
};
// ReplaceFileAt for a file that need only outlast a kill of the process, keeping the file it
// replaces under the temporary's name instead of removing it, so that a writer whose file only
// grows may reuse it for a later version rather than make and fill a new one. Where the two
// cannot be swapped the replaced file is gone, as after ReplaceFileAt.
Result<Replaced> ReplaceFileKeepingOldAt(int dir_fd, std::string_view shown_dir, const std::string& name,
                                         const FillFile& fill, mode_t mode);
// Swaps the files tmp and name of the folder dir_fd at once: each takes the other's place. False,
// with nothing moved, when they cannot be swapped (either missing, a folder at name, a file system
// without the swap).
bool SwapFilesAt(int dir_fd, const std::string& tmp, const std::string& name);
// Writes the first n bytes of the file open at `from` to `to` at its offset, within the kernel
// where the file systems allow it. A file shorter than n is an error; errors name shown.
Status CopyFirstBytes(int from, int to, off_t n, const std::string& shown);
// Syncs the open file fd to the disk, then the folder dir_fd that holds it (best effort: a file's
// rename into it happened before).
Status SyncFileAndDir(int fd, int dir_fd, const std::string& shown);
// The name of the file that an atomic write's temporary with the default TempName (".NAME.new-"
// and 16 lower-case hex digits) was meant to become; "" for other names.
std::string TemporaryTarget(std::string_view name);
// Removes from the open folder dir_fd (borrowed) the temporaries that a write killed half-way left
// behind: regular files (never links or folders) whose TemporaryTarget is not empty and accepted by
// `owned`, last changed more than `age` ago (a younger one may belong to a write in progress). Each
// is examined and removed by the folder's descriptor. Best effort: returns how many were removed.
int RemoveStaleTemporaries(int dir_fd, const std::function<bool(std::string_view target)>& owned,
                           std::chrono::seconds age = std::chrono::seconds(60));
// The same for a folder by path (its last part never followed when it is a link).
int RemoveStaleTemporaries(const std::string& dir, const std::function<bool(std::string_view target)>& owned,
                           std::chrono::seconds age = std::chrono::seconds(60));

// Opens the folder `name` (relative to dir_fd, or absolute; AT_FDCWD: the working folder), making
// it with mode when missing and create is set. Only a real folder is opened: a symbolic link in its
// place (one a command may have planted) or another kind of file is refused and never followed,
// with "SHOWN is not a folder of its own ...". For folders a program keeps its own files in.
Result<UniqueFd> OpenOwnDirAt(int dir_fd, const std::string& name, std::string_view shown, mode_t mode, bool create);

// Writes all of data to fd (retrying short and interrupted writes); errors read
// "write PATH: ...".
Status WriteAll(int fd, std::string_view data, const std::string& path);
// WriteAll at the file's offset, leaving fd's own offset as it was.
Status WriteAllAt(int fd, std::string_view data, off_t offset, const std::string& path);

// Reads a whole file; fails beyond max_bytes with an error naming the limit. A missing file gives
// an error of kind kNotFound.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = size_t(1) << 30);
bool FileExists(const std::string& path);
// Whether the folder holds any entry; its error when it cannot be read (of kind kNotFound when
// missing).
Result<bool> HoldsEntries(const std::string& dir);
bool IsDir(const std::string& path);
// Creates path and missing parents; fine when it is already a folder.
Status MkdirAll(const std::string& path, mode_t mode = 0755);
// Removes path and anything below it, without following symbolic links; fine when missing.
Status RemoveAll(const std::string& path);
// $HOME, else the password database entry, else "".
std::string HomeDir();

}  // namespace base
