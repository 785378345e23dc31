#include "vyx-harness/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/opened_dir.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/store/session_names.h"
#include "vyx-harness/store/written_last.h"
#include "vyx-harness/term/clip.h"

namespace vyx::store {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr int kTitleRunes = 60;
// Candidate names tried for one new session before giving up (a folder that cannot be examined
// makes every name look taken).
constexpr int kMaxCandidates = 10000;

bool IsSessionTemporaryOf(std::string_view target) {
  return (base::HasPrefix(target, "session-") && base::HasSuffix(target, ".json")) || target == kLastWritten ||
         target == kWrittenSequences;
}

// The lock file of a session file.
std::string LockName(std::string_view name) { return fmt::format(".{}.lock", name); }

base::FillFile Writes(const std::string& data) {
  return [&data](int fd, const std::string& shown) { return base::WriteAll(fd, data, shown); };
}

bool HasRecords(const std::vector<llm::Message>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const llm::Message& m) { return m.role != "system"; });
}

// A session file's bytes as read, with the file's version then.
struct FileBytes {
  std::string data;
  base::FileVersion version;
};

base::Result<FileBytes> ReadWhole(int fd, const std::string& path) {
  FileBytes read;
  VYX_ASSIGN_OR_RETURN(read.version, base::VersionOf(fd, path));
  VYX_ASSIGN_OR_RETURN(read.data, base::ReadAllFrom(fd, path, size_t(1) << 30, size_t(read.version.size)));
  return read;
}

base::Result<LoadedSession> Decoded(const FileBytes& read, const std::string& path) {
  VYX_ASSIGN_OR_RETURN(LoadedSession loaded, DecodeSession(read.data, path));
  loaded.path = path;
  loaded.version = read.version;
  return loaded;
}

// The session of the open file (a missing one: no session, no error), read and decoded; path
// names it.
base::Result<LoadedSession> Decode(base::Result<base::UniqueFd> file, const std::string& path) {
  if (!file && file.error().Is(base::ErrorKind::kNotFound)) return LoadedSession{};
  if (!file) return base::Err(file.error());
  VYX_ASSIGN_OR_RETURN(FileBytes read, ReadWhole(file->get(), path));
  return Decoded(read, path);
}

// A session file of the open sessions folder.
base::Result<LoadedSession> LoadAt(int dir_fd, const std::string& name, const std::string& path) {
  struct stat st;
  return Decode(base::OpenOwnFileAt(dir_fd, name, path, &st), path);
}

}  // namespace

base::Result<LoadedSession> LoadSessionFull(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Decode(base::Err(base::PathError("open", path, errno)), path);
  return Decode(base::UniqueFd(fd), path);
}

std::string SessionTitle(const std::vector<llm::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user" || base::HasPrefix(it->content, "[system notice]")) continue;
    std::string title = term::FirstLine(it->content, kTitleRunes);
    if (!title.empty()) return title;
  }
  return "";
}

Store::Store(std::string root, Clock clock) : Store(std::make_shared<base::OpenedDir>(std::move(root)), std::move(clock)) {}

Store::Store(std::shared_ptr<base::OpenedDir> root, Clock clock)
    : root_(std::move(root)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

Store::~Store() {
  base::MutexLock lock(mu_);
  LeaveCurrent();
}

std::unique_ptr<Store> New(std::string root) { return std::make_unique<Store>(std::move(root)); }

std::string Store::SessionsDir() const {
  return base::JoinPath(base::JoinPath(root_->Path(), ".vyx"), "sessions");
}

base::Result<base::UniqueFd> Store::OpenSessionsDir(bool create) const {
  // The workspace and its ".vyx" are within reach of its commands: the root is reached by the
  // descriptor opened first, a link planted in place of ".vyx" or "sessions" is refused rather
  // than followed, and the files are written by the folder's descriptor.
  VYX_ASSIGN_OR_RETURN(int root, root_->Fd(create));
  VYX_ASSIGN_OR_RETURN(base::UniqueFd dir, base::OpenOwnDirsAt(root, ".vyx/sessions", SessionsDir(), 0755, create));
  // A save killed half-way leaves its temporary. Reading a whole folder of sessions at every step's
  // save would cost more than the save, so a store looks once (a process has one, a server one a
  // conversation); a minute is far longer than any save takes.
  if (!swept_.exchange(true)) base::RemoveStaleTemporaries(dir.get(), IsSessionTemporaryOf);
  return dir;
}

base::Result<std::string> Store::SaveSession(const std::vector<llm::Message>& messages) {
  return SaveSession([&](const auto& use) { use(messages); });
}

base::Result<std::string> Store::SaveSession(const MessagesLender& lend) {
  base::MutexLock lock(mu_);
  written_.reset();
  DropSpare();
  VYX_ASSIGN_OR_RETURN(base::UniqueFd dir, OpenSessionsDir(true));
  if (!cur_.empty() && ChangedOutside(dir.get())) LeaveCurrent();
  uint64_t sequence = cur_seq_;
  if (cur_.empty()) {
    VYX_ASSIGN_OR_RETURN(sequence, NextSequence(dir.get(), SessionsDir()));
  }
  std::string data;
  const std::string key = cache_key_;
  lend([&](const std::vector<llm::Message>& messages) { data = EncodeSession(messages, key, sequence); });
  std::string sum = base::Sha256Hex(data);
  if (!cur_.empty()) {
    // The same bytes as the last save, and the file still there: a durable write costs a disk
    // flush or two, and a turn's end and the end of a task both save.
    struct stat st;
    if (sum == saved_sum_ && fstatat(dir.get(), base::BaseName(cur_).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == data.size()) {
      VYX_RETURN_IF_ERROR(NoteWritten(dir.get()));
      return cur_;
    }
    saved_sum_.clear();
    VYX_RETURN_IF_ERROR(NoteWritten(dir.get()));
    VYX_ASSIGN_OR_RETURN(cur_version_, base::ReplaceFileAt(dir.get(), SessionsDir(), base::BaseName(cur_), Writes(data),
                                                           kFileMode, base::Lasts::kMachineCrash));
  } else {
    VYX_RETURN_IF_ERROR(ClaimNewFile(dir.get(), data, sequence));
  }
  saved_sum_ = std::move(sum);
  return cur_;
}

base::Result<std::string> Store::SaveStep(const HistoryLender& lend) { return SaveAndNote(lend, base::Lasts::kProcessKill); }

base::Result<std::string> Store::SaveTurn(const HistoryLender& lend) { return SaveAndNote(lend, base::Lasts::kMachineCrash); }

base::Result<std::string> Store::SaveAndNote(const HistoryLender& lend, base::Lasts lasts) {
  base::MutexLock lock(mu_);
  VYX_ASSIGN_OR_RETURN(base::UniqueFd dir, OpenSessionsDir(true));
  VYX_ASSIGN_OR_RETURN(std::string path, SaveHistory(dir.get(), lend, lasts));
  if (written_) cur_version_ = written_->version;
  return path;
}

base::Status Store::NoteWritten(int dir_fd) {
  struct stat st;
  if (noted_ && fstatat(dir_fd, kLastWritten, &st, AT_SYMLINK_NOFOLLOW) == 0 && base::VersionOfStat(st) == *noted_) {
    return base::Ok();
  }
  noted_.reset();
  // Another store wrote the record since: the greatest sequence it gives stays.
  VYX_ASSIGN_OR_RETURN(std::optional<LastWritten> before, ReadLastWritten(dir_fd, SessionsDir()));
  const uint64_t top = std::max({cur_seq_, before ? before->top : 0, before ? before->sequence : 0});
  VYX_ASSIGN_OR_RETURN(noted_, WriteLastWritten(dir_fd, SessionsDir(), {base::BaseName(cur_), cur_seq_, top}));
  return base::Ok();
}

bool Store::ChangedOutside(int dir_fd) const {
  struct stat st;
  return cur_version_ && fstatat(dir_fd, base::BaseName(cur_).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         base::VersionOfStat(st) != *cur_version_;
}

base::Result<std::string> Store::SaveHistory(int dir_fd, const HistoryLender& lend, base::Lasts lasts) {
  saved_sum_.clear();
  // A file written since by another (an older vyxh, which takes no lock) is left to it.
  if (!cur_.empty() && ChangedOutside(dir_fd)) LeaveCurrent();
  uint64_t sequence = cur_seq_;
  if (cur_.empty()) {
    VYX_ASSIGN_OR_RETURN(sequence, NextSequence(dir_fd, SessionsDir()));
  } else {
    // Named before it changes, as a new file is (ClaimNewFile).
    VYX_RETURN_IF_ERROR(NoteWritten(dir_fd));
  }
  Written next;
  next.cache_key = cache_key_;
  // The history the file holds, when one that only grew since can be added to it.
  struct Held {
    uint64_t generation;
    size_t messages;
  };
  std::optional<Held> held;
  if (written_ && !cur_.empty() && written_->has_records && written_->cache_key == next.cache_key) {
    held = Held{written_->generation, written_->messages};
  }
  // A step's save adds to the spare, which is a save behind the file: its records are encoded
  // from the spare's length on, and the file's own part of them is their end.
  const size_t from = !held ? 0 : spare_ && lasts == base::Lasts::kProcessKill ? spare_->messages : held->messages;
  std::string data;  // the whole file, or with `adds` what follows the part the file (or spare) keeps
  bool adds = false;
  lend([&](const std::vector<llm::Message>& messages, uint64_t generation) {
    next.generation = generation;
    next.messages = messages.size();
    adds = held && held->generation == generation && messages.size() >= held->messages &&
           std::none_of(messages.begin() + static_cast<ptrdiff_t>(held->messages), messages.end(),
                        [](const llm::Message& m) { return m.role == "system"; });
    if (adds) {
      if (messages.size() > held->messages) data = EncodeAddedRecords(std::span(messages).subspan(from));
      next.has_records = true;
    } else {
      data = EncodeSession(messages, next.cache_key, sequence);
      next.has_records = HasRecords(messages);
    }
  });
  if (lasts == base::Lasts::kMachineCrash) DropSpare(dir_fd);
  if (adds) {
    auto added = AddToCurrent(dir_fd, data, lasts);
    if (added && *added) {
      written_->generation = next.generation;
      written_->messages = next.messages;
      return cur_;
    }
    written_.reset();
    DropSpare(dir_fd);
    if (!added) return base::Err(added.error());
    // Not as this store wrote it: written whole again (in a file of its own when another wrote it).
    return SaveHistory(dir_fd, lend, lasts);
  }
  written_.reset();
  DropSpare(dir_fd);
  std::string name;
  if (cur_.empty()) {
    VYX_RETURN_IF_ERROR(ClaimNewFile(dir_fd, data, sequence));
    if (!cur_version_) return cur_;  // the next save writes it whole
    next.version = *cur_version_;
    next.lasts_crash = true;
  } else {
    name = base::BaseName(cur_);
    VYX_ASSIGN_OR_RETURN(next.version, base::ReplaceFileAt(dir_fd, SessionsDir(), name, Writes(data), kFileMode, lasts));
    next.lasts_crash = lasts == base::Lasts::kMachineCrash;
  }
  written_ = std::move(next);
  return cur_;
}

base::Result<bool> Store::AddToCurrent(int dir_fd, std::string_view added, base::Lasts lasts) {
  const std::string name = base::BaseName(cur_);
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ENOENT || errno == ELOOP)) return false;
  if (fd < 0) return base::Err(base::PathError("open", cur_, errno));
  base::UniqueFd file(fd);
  VYX_ASSIGN_OR_RETURN(base::FileVersion now, base::VersionOf(fd, cur_));
  if (now != written_->version) return false;
  if (added.empty()) {
    if (lasts == base::Lasts::kMachineCrash && !written_->lasts_crash) {
      VYX_RETURN_IF_ERROR(base::SyncFileAndDir(fd, dir_fd, cur_));
      written_->lasts_crash = true;
    }
    return true;
  }
  if (spare_) {
    // What the file holds beyond the spare begins `added`; a spare that is not behind the file is
    // not one this store kept, and the file is written whole.
    const off_t beyond = now.size - spare_->version.size;
    if (beyond <= 0 || static_cast<size_t>(beyond) >= added.size()) return false;
    VYX_ASSIGN_OR_RETURN(bool swapped, AddToSpare(dir_fd, added));
    if (swapped) return true;
    added.remove_prefix(static_cast<size_t>(beyond));
  }
  const off_t keep = now.size - static_cast<off_t>(kSessionFileEnd.size());
  const std::string path = cur_;  // for the fill, which runs within this call
  auto fill = [&](int out, const std::string& shown) -> base::Status {
    VYX_RETURN_IF_ERROR(base::CopyFirstBytes(fd, out, keep, path));
    return base::WriteAll(out, added, shown);
  };
  // A file that a turn's end synced is never kept for writing in place: a machine crash during a
  // later write would damage the turn it holds.
  if (lasts == base::Lasts::kProcessKill && !written_->lasts_crash) {
    VYX_ASSIGN_OR_RETURN(base::Replaced replaced, base::ReplaceFileKeepingOldAt(dir_fd, SessionsDir(), name, fill, kFileMode));
    if (!replaced.kept.empty()) spare_ = Spare{std::move(replaced.kept), now, written_->messages};
    written_->version = replaced.version;
  } else {
    VYX_ASSIGN_OR_RETURN(written_->version, base::ReplaceFileAt(dir_fd, SessionsDir(), name, fill, kFileMode, lasts));
  }
  written_->lasts_crash = lasts == base::Lasts::kMachineCrash;
  return true;
}

base::Result<bool> Store::AddToSpare(int dir_fd, std::string_view added) {
  const std::string shown = base::JoinPath(SessionsDir(), spare_->name);
  int fd;
  do {
    fd = ::openat(dir_fd, spare_->name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    spare_.reset();  // gone (a sweep of stale temporaries took it, say), or not a file to write
    return false;
  }
  base::UniqueFd file(fd);
  auto version = base::VersionOf(fd, shown);
  if (!version || *version != spare_->version) {
    spare_.reset();  // not the file this store kept: left as it is
    return false;
  }
  // Linked elsewhere too (a backup, a snapshot of the folder): that name keeps what it holds.
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_nlink != 1) {
    DropSpare(dir_fd);
    return false;
  }
  // The current file is untouched until the swap, so a kill meanwhile leaves it whole.
  base::Status wrote =
      base::WriteAllAt(fd, added, spare_->version.size - static_cast<off_t>(kSessionFileEnd.size()), shown);
  if (wrote) version = base::VersionOf(fd, shown);
  if (!wrote || !version) {
    DropSpare(dir_fd);
    return base::Err(wrote ? version.error() : wrote.error());
  }
  file.Reset();
  if (!base::SwapFilesAt(dir_fd, spare_->name, base::BaseName(cur_))) {
    DropSpare(dir_fd);
    return false;
  }
  spare_->version = written_->version;
  spare_->messages = written_->messages;
  written_->version = *version;
  return true;
}

void Store::DropSpare(int dir_fd) {
  if (!spare_) return;
  const std::string name = std::move(spare_->name);
  spare_.reset();
  if (dir_fd >= 0) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    return;
  }
  if (auto dir = OpenSessionsDir(false); dir) ::unlinkat(dir->get(), name.c_str(), 0);
}

base::Status Store::ClaimNewFile(int dir_fd, const std::string& data, uint64_t sequence) {
  std::string dir = SessionsDir();
  std::string stem = "session-" + Stamp(clock_());
  for (int i = 1; i <= kMaxCandidates; ++i) {
    std::string name = i == 1 ? stem + ".json" : fmt::format("{}-{}.json", stem, i);
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;  // taken, or cannot tell
    // Locked before it exists, so no other store continues it meanwhile.
    VYX_ASSIGN_OR_RETURN(std::optional<base::UniqueFd> held, base::LockFileAt(dir_fd, LockName(name), dir, false));
    if (!held) continue;
    // Recorded before it appears: a kill between the two leaves a record of no file, which a load
    // passes over, never a file newer than the record names.
    auto noted = WriteLastWritten(dir_fd, dir, {name, sequence, sequence});
    if (!noted) {
      base::RemoveLockFileAt(dir_fd, LockName(name), std::move(*held));
      return base::Err(noted.error());
    }
    // Published whole or not at all, and never over a file another writer claimed meanwhile.
    auto written = base::WriteFileExclusiveAt(dir_fd, dir, name, data, kFileMode);
    if (written) {
      cur_ = base::JoinPath(dir, name);
      lock_ = std::move(*held);
      cur_seq_ = sequence;
      noted_ = *noted;
      cur_version_.reset();
      // A claimed name is this store's: nothing else writes it meanwhile.
      if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) cur_version_ = base::VersionOfStat(st);
      return base::Ok();
    }
    base::RemoveLockFileAt(dir_fd, LockName(name), std::move(*held));
    if (written.error().Is(base::ErrorKind::kAlreadyExists)) continue;
    return base::Err(written.error());
  }
  return base::Errf("no free session file name in {}", dir);
}

void Store::ResetCurrent() {
  base::MutexLock lock(mu_);
  LeaveCurrent();
}

bool Store::Continue(const LoadedSession& loaded) {
  base::MutexLock lock(mu_);
  LeaveCurrent();
  if (loaded.path.empty()) return false;
  auto dir = OpenSessionsDir(false);
  if (!dir) return false;  // the first save meets the cause
  const std::string name = base::BaseName(loaded.path);
  auto held = base::LockFileAt(dir->get(), LockName(name), SessionsDir(), false);
  if (!held || !*held) return false;
  // Written since it was read (by an older vyxh, which takes no lock): left to its writer.
  struct stat st;
  if (fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || base::VersionOfStat(st) != loaded.version) {
    base::RemoveLockFileAt(dir->get(), LockName(name), std::move(**held));
    return false;
  }
  cur_ = base::JoinPath(SessionsDir(), name);
  lock_ = std::move(**held);
  cur_seq_ = loaded.sequence;
  cur_version_ = loaded.version;
  return true;
}

void Store::LeaveCurrent() {
  DropSpare();
  if (lock_.valid()) {
    if (auto dir = OpenSessionsDir(false)) base::RemoveLockFileAt(dir->get(), LockName(base::BaseName(cur_)), std::move(lock_));
    lock_.Reset();
  }
  cur_.clear();
  cur_seq_ = 0;
  cur_version_.reset();
  noted_.reset();
  saved_sum_.clear();
  written_.reset();
}

void Store::SetCacheKey(std::string key) {
  base::MutexLock lock(mu_);
  cache_key_ = std::move(key);
}

std::string Store::Current() const {
  base::MutexLock lock(mu_);
  return cur_;
}

bool Store::ChangedSince() const {
  base::MutexLock lock(mu_);
  if (cur_.empty()) return false;
  auto dir = OpenSessionsDir(false);
  return dir && ChangedOutside(dir->get());
}

uint64_t Store::Sequence() const {
  base::MutexLock lock(mu_);
  return cur_seq_;
}

std::string Store::SavedDigest() const {
  base::MutexLock lock(mu_);
  return saved_sum_;
}

base::Result<LoadedSession> Store::LatestSessionFull() const {
  // Only a folder that is not there means no history: one that cannot be opened or read (out of
  // descriptors, say) is an error, or a caller would go on, and save, over a history it never read.
  auto dir = OpenSessionsDir(false);
  if (!dir && dir.error().Is(base::ErrorKind::kNotFound)) return LoadedSession{};
  if (!dir) return base::Err(dir.error());
  VYX_ASSIGN_OR_RETURN(std::optional<std::string> name, NameWrittenLast(dir->get(), SessionsDir()));
  if (!name) return LoadedSession{};
  return LoadAt(dir->get(), *name, base::JoinPath(SessionsDir(), *name));
}

base::Result<LoadedSession> Store::Load(const SessionInfo& info) const {
  std::string path = base::JoinPath(SessionsDir(), info.name);
  if (info.name.empty() || info.name.find('/') != std::string::npos || info.name == "..") {
    return base::Err(base::PathError("open", path, ENOENT));
  }
  VYX_ASSIGN_OR_RETURN(base::UniqueFd dir, OpenSessionsDir(false));
  return LoadAt(dir.get(), info.name, path);
}

base::Result<std::optional<LoadedSession>> Store::FindSession(const std::string& first,
                                                              const std::function<bool(const LoadedSession&)>& fits) const {
  auto dir = OpenSessionsDir(false);
  if (!dir && dir.error().Is(base::ErrorKind::kNotFound)) return std::optional<LoadedSession>();
  if (!dir) return base::Err(dir.error());
  VYX_ASSIGN_OR_RETURN(std::vector<SessionFile> files, SessionFiles(dir->get(), SessionsDir()));
  std::erase_if(files, [](const SessionFile& f) { return !S_ISREG(f.st.st_mode); });
  std::sort(files.begin(), files.end(), [&first](const SessionFile& a, const SessionFile& b) {
    if ((a.name == first) != (b.name == first)) return a.name == first;
    const struct timespec &x = a.st.st_mtim, &y = b.st.st_mtim;
    return x.tv_sec != y.tv_sec ? x.tv_sec > y.tv_sec : x.tv_nsec > y.tv_nsec;
  });
  for (const SessionFile& f : files) {
    const std::string path = base::JoinPath(SessionsDir(), f.name);
    struct stat st;
    auto file = base::OpenOwnFileAt(dir->get(), f.name, path, &st);
    if (!file && (file.error().Is(base::ErrorKind::kNotFound) || file.error().Is(base::ErrorKind::kInvalidArgument))) {
      continue;  // gone meanwhile, or not a file to read
    }
    if (!file) return base::Err(file.error());
    VYX_ASSIGN_OR_RETURN(FileBytes read, ReadWhole(file->get(), path));
    // One that is no session cannot hold the one looked for.
    auto loaded = Decoded(read, path);
    if (loaded && fits(*loaded)) return std::optional<LoadedSession>(std::move(*loaded));
  }
  return std::optional<LoadedSession>();
}

void Store::Remove(const std::string& path) {
  base::MutexLock lock(mu_);
  if (path == cur_ || path.empty()) return;
  if (auto dir = OpenSessionsDir(false)) ::unlinkat(dir->get(), base::BaseName(path).c_str(), 0);
}

bool Store::RemoveUnused(const std::string& name) {
  base::MutexLock lock(mu_);
  if (name.empty() || name.find('/') != std::string::npos || base::JoinPath(SessionsDir(), name) == cur_) return false;
  auto dir = OpenSessionsDir(false);
  if (!dir) return false;
  auto held = base::LockFileAt(dir->get(), LockName(name), SessionsDir(), false);
  if (!held || !*held) return false;
  const bool removed = ::unlinkat(dir->get(), name.c_str(), 0) == 0;
  base::RemoveLockFileAt(dir->get(), LockName(name), std::move(**held));
  return removed;
}

std::vector<SessionInfo> Store::ListSessions(int n) const {
  auto dir = OpenSessionsDir(false);
  if (!dir) return {};  // a missing folder lists nothing
  std::string shown = SessionsDir();
  std::vector<SessionInfo> list;
  for (SessionFile& file : SessionFiles(dir->get(), shown).value_or(std::vector<SessionFile>{})) {
    std::string& name = file.name;
    SessionInfo info;
    info.path = base::JoinPath(shown, name);
    if (auto loaded = LoadAt(dir->get(), name, info.path)) info.title = SessionTitle(loaded->messages);
    if (info.title.empty()) info.title = name;
    info.when = WhenOf(name);
    info.name = std::move(name);
    list.push_back(std::move(info));
  }
  std::sort(list.begin(), list.end(), [](const SessionInfo& a, const SessionInfo& b) { return Newer(a.name, b.name); });
  if (n > 0 && static_cast<size_t>(n) < list.size()) list.resize(static_cast<size_t>(n));
  return list;
}

}  // namespace vyx::store
