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
#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/term/clip.h"

namespace vyx::store {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr mode_t kFileMode = 0600;
constexpr int kTitleRunes = 60;
// Candidate names tried for one new session before giving up (a folder that cannot be examined
// makes every name look taken).
constexpr int kMaxCandidates = 10000;

// "20060102-150405" in local time.
std::string Stamp(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly "YYYYMMDD-hhmmss" with every field in range.
std::optional<std::tm> ParseStampFields(std::string_view s) {
  if (s.size() != 15 || s[8] != '-' || !AllDigits(s.substr(0, 8)) || !AllDigits(s.substr(9))) {
    return std::nullopt;
  }
  int year = Number(s.substr(0, 4));
  int month = Number(s.substr(4, 2));
  int day = Number(s.substr(6, 2));
  int hour = Number(s.substr(9, 2));
  int minute = Number(s.substr(11, 2));
  int second = Number(s.substr(13, 2));
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return tm;
}

// The stamp as a local time; nothing for a time the clock cannot hold (its nanoseconds end in the
// year 2262, and a name may spell any year up to 9999).
std::optional<TimePoint> ParseStamp(std::string_view s) {
  std::optional<std::tm> tm = ParseStampFields(s);
  if (!tm) return std::nullopt;
  std::time_t t = std::mktime(&*tm);
  using Seconds = std::chrono::seconds;
  const auto limit = std::chrono::duration_cast<Seconds>(TimePoint::duration::max()).count();
  if (t == -1 || t >= limit || t <= -limit) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// Where a name stands in the listing: names that carry a time first, newest time first and, within
// one second, the greatest "-N" suffix first (the plain name counts as 1); then the other names in
// descending byte order.
struct NameOrder {
  bool timed = false;
  std::string stamp;  // "YYYYMMDD-hhmmss", which sorts like the time it spells
  int suffix = 0;
};

NameOrder OrderOf(std::string_view name) {
  std::string_view rest = name;
  if (base::HasPrefix(rest, "session-")) rest.remove_prefix(8);
  if (base::HasSuffix(rest, ".json")) rest.remove_suffix(5);
  if (ParseStampFields(rest)) return {true, std::string(rest), 1};
  size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || !ParseStampFields(rest.substr(0, dash))) return {};
  std::string_view digits = rest.substr(dash + 1);
  int suffix = AllDigits(digits) && digits.size() < 9 ? Number(digits) : 0;
  return {true, std::string(rest.substr(0, dash)), suffix};
}

// The time a session file name carries: the rest after "session-" and before ".json", or, for
// names like "session-...-2.json", the part before the last "-".
std::optional<TimePoint> WhenOf(std::string_view name) {
  NameOrder order = OrderOf(name);
  if (!order.timed) return std::nullopt;
  return ParseStamp(order.stamp);
}

bool Newer(const std::string& a, const std::string& b) {
  NameOrder x = OrderOf(a), y = OrderOf(b);
  if (x.timed != y.timed) return x.timed;
  if (x.timed && x.stamp != y.stamp) return x.stamp > y.stamp;
  if (x.timed && x.suffix != y.suffix) return x.suffix > y.suffix;
  return a > b;
}

// The folder's record of the session file written last: its name.
constexpr char kLastWritten[] = ".last-written";
// The longest record read; a file name is far shorter.
constexpr size_t kMaxRecord = 4096;

bool IsSessionTemporaryOf(std::string_view target) {
  return (base::HasPrefix(target, "session-") && base::HasSuffix(target, ".json")) || target == kLastWritten;
}

// The lock file of a session file.
std::string LockName(std::string_view name) { return fmt::format(".{}.lock", name); }

// A name the record may give: a file of the folder that lists as a session.
bool IsSessionName(std::string_view name) {
  return base::HasSuffix(name, ".json") && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::FillFile Writes(const std::string& data) {
  return [&data](int fd, const std::string& shown) { return base::WriteAll(fd, data, shown); };
}

bool HasRecords(const std::vector<llm::Message>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const llm::Message& m) { return m.role != "system"; });
}

// Names of the entries of the open folder dir_fd that are not folders and end in ".json"; the
// reason when it cannot be read.
base::Result<std::vector<std::string>> SessionFileNames(int dir_fd, const std::string& shown) {
  std::vector<std::string> names;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::PathError("open", shown, errno));
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return base::Err(base::PathError("open", shown, err));
  }
  auto close = base::ScopeExit([d] { closedir(d); });
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) return base::Err(base::PathError("read", shown, errno));
      break;
    }
    std::string name = e->d_name;
    if (!base::HasSuffix(name, ".json")) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) names.push_back(std::move(name));
  }
  return names;
}

// The session in a file's text read from path; a missing file is no session and no error.
base::Result<LoadedSession> DecodeRead(const base::Result<std::string>& data, const std::string& path) {
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return LoadedSession{};
    return base::Err(data.error());
  }
  auto loaded = DecodeSession(*data, path);
  if (loaded) loaded->path = path;
  return loaded;
}

// A session file of the open sessions folder.
base::Result<LoadedSession> LoadAt(int dir_fd, const std::string& name, const std::string& path) {
  return DecodeRead(base::ReadOwnFileAt(dir_fd, name, path), path);
}

}  // namespace

base::Result<LoadedSession> LoadSessionFull(const std::string& path) {
  return DecodeRead(base::ReadFile(path), path);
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
  std::string data;
  const std::string key = cache_key_;
  lend([&](const std::vector<llm::Message>& messages) { data = EncodeSession(messages, key); });
  std::string sum = base::Sha256Hex(data);
  VYX_ASSIGN_OR_RETURN(base::UniqueFd dir, OpenSessionsDir(true));
  if (!cur_.empty()) {
    // The same bytes as the last save, and the file still there: a durable write costs a disk
    // flush or two, and a turn's end and the end of a task both save.
    struct stat st;
    if (sum == saved_sum_ && fstatat(dir.get(), base::BaseName(cur_).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == data.size()) {
      VYX_RETURN_IF_ERROR(NoteWritten(dir.get(), base::Lasts::kMachineCrash));
      return cur_;
    }
    saved_sum_.clear();
    VYX_RETURN_IF_ERROR(base::WriteFileAtomicAt(dir.get(), SessionsDir(), base::BaseName(cur_), data, kFileMode));
  } else {
    VYX_ASSIGN_OR_RETURN(cur_, ClaimNewFile(dir.get(), data));
  }
  saved_sum_ = std::move(sum);
  VYX_RETURN_IF_ERROR(NoteWritten(dir.get(), base::Lasts::kMachineCrash));
  return cur_;
}

base::Result<std::string> Store::SaveStep(const HistoryLender& lend) { return SaveAndNote(lend, base::Lasts::kProcessKill); }

base::Result<std::string> Store::SaveTurn(const HistoryLender& lend) { return SaveAndNote(lend, base::Lasts::kMachineCrash); }

base::Result<std::string> Store::SaveAndNote(const HistoryLender& lend, base::Lasts lasts) {
  base::MutexLock lock(mu_);
  VYX_ASSIGN_OR_RETURN(base::UniqueFd dir, OpenSessionsDir(true));
  VYX_ASSIGN_OR_RETURN(std::string path, SaveHistory(dir.get(), lend, lasts));
  VYX_RETURN_IF_ERROR(NoteWritten(dir.get(), lasts));
  return path;
}

base::Status Store::NoteWritten(int dir_fd, base::Lasts lasts) {
  struct stat st;
  if (noted_ && fstatat(dir_fd, kLastWritten, &st, AT_SYMLINK_NOFOLLOW) == 0 && base::VersionOfStat(st) == *noted_) {
    return base::Ok();
  }
  noted_.reset();
  const std::string name = base::BaseName(cur_);
  VYX_ASSIGN_OR_RETURN(noted_, base::ReplaceFileAt(dir_fd, SessionsDir(), kLastWritten, Writes(name), kFileMode, lasts));
  return base::Ok();
}

base::Result<std::string> Store::SaveHistory(int dir_fd, const HistoryLender& lend, base::Lasts lasts) {
  saved_sum_.clear();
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
      data = EncodeSession(messages, next.cache_key);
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
    // Not the file this store wrote (replaced from outside): written whole again.
    return SaveHistory(dir_fd, lend, lasts);
  }
  written_.reset();
  DropSpare(dir_fd);
  std::string name;
  if (cur_.empty()) {
    VYX_ASSIGN_OR_RETURN(cur_, ClaimNewFile(dir_fd, data));
    name = base::BaseName(cur_);
    // A claimed name is this store's: nothing else writes it meanwhile.
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return cur_;  // the next save writes it whole
    base::UniqueFd file(fd);
    auto version = base::VersionOf(fd, cur_);
    if (!version) return cur_;
    next.version = *version;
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

base::Result<std::string> Store::ClaimNewFile(int dir_fd, const std::string& data) {
  std::string dir = SessionsDir();
  std::string stem = "session-" + Stamp(clock_());
  for (int i = 1; i <= kMaxCandidates; ++i) {
    std::string name = i == 1 ? stem + ".json" : fmt::format("{}-{}.json", stem, i);
    std::string path = base::JoinPath(dir, name);
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;  // taken, or cannot tell
    // Locked before it exists, so no other store continues it meanwhile.
    VYX_ASSIGN_OR_RETURN(std::optional<base::UniqueFd> held, base::LockFileAt(dir_fd, LockName(name), dir, false));
    if (!held) continue;
    // Published whole or not at all, and never over a file another writer claimed meanwhile.
    auto written = base::WriteFileExclusiveAt(dir_fd, dir, name, data, kFileMode);
    if (written) {
      lock_ = std::move(*held);
      return path;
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

bool Store::Continue(const std::string& path) {
  base::MutexLock lock(mu_);
  LeaveCurrent();
  auto dir = OpenSessionsDir(false);
  if (!dir) return false;  // the first save meets the cause
  auto held = base::LockFileAt(dir->get(), LockName(base::BaseName(path)), SessionsDir(), false);
  if (!held || !*held) return false;
  cur_ = path;
  lock_ = std::move(**held);
  return true;
}

void Store::LeaveCurrent() {
  DropSpare();
  if (lock_.valid()) {
    if (auto dir = OpenSessionsDir(false)) base::RemoveLockFileAt(dir->get(), LockName(base::BaseName(cur_)), std::move(lock_));
    lock_.Reset();
  }
  cur_.clear();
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
  auto recorded = base::ReadOwnFileAt(dir->get(), kLastWritten, SessionsDir(), kMaxRecord);
  // Only a missing record leaves the order to the names: one that cannot be read (out of
  // descriptors, say) would otherwise continue an older history.
  if (!recorded && !recorded.error().Is(base::ErrorKind::kNotFound)) return base::Err(recorded.error());
  if (recorded && IsSessionName(*recorded)) {
    auto loaded = LoadAt(dir->get(), *recorded, base::JoinPath(SessionsDir(), *recorded));
    if (!loaded || !loaded->path.empty()) return loaded;  // else gone since: the names decide
  }
  VYX_ASSIGN_OR_RETURN(std::vector<std::string> names, SessionFileNames(dir->get(), SessionsDir()));
  if (names.empty()) return LoadedSession{};
  std::string name = *std::min_element(names.begin(), names.end(), Newer);
  return LoadAt(dir->get(), name, base::JoinPath(SessionsDir(), name));
}

base::Result<LoadedSession> Store::Load(const SessionInfo& info) const {
  std::string path = base::JoinPath(SessionsDir(), info.name);
  if (info.name.empty() || info.name.find('/') != std::string::npos || info.name == "..") {
    return base::Err(base::PathError("open", path, ENOENT));
  }
  VYX_ASSIGN_OR_RETURN(base::UniqueFd dir, OpenSessionsDir(false));
  return LoadAt(dir.get(), info.name, path);
}

std::vector<SessionInfo> Store::ListSessions(int n) const {
  auto dir = OpenSessionsDir(false);
  if (!dir) return {};  // a missing folder lists nothing
  std::string shown = SessionsDir();
  std::vector<SessionInfo> list;
  for (std::string& name : SessionFileNames(dir->get(), shown).value_or(std::vector<std::string>{})) {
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
