#include "vyx-harness/store/written_last.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/opened_dir.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/store/session_file.h"
#include "vyx-harness/store/session_names.h"

namespace vyx::store {

namespace {

// The longest record read; a file name and two numbers are far shorter.
constexpr size_t kMaxRecord = 4096;

// A name the record may give: a file of the folder that lists as a session.
bool IsSessionName(std::string_view name) {
  return base::HasSuffix(name, ".json") && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<uint64_t> ReadNumber(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The numbers' text (kWrittenSequences, and kLastWritten as the builds between kept it):
// "NAME\nSEQUENCE\nTOP\n".
std::optional<LastWritten> ParseNumbers(std::string_view text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  if (lines.size() != 4 || !lines[3].empty() || !IsSessionName(lines[0])) return std::nullopt;
  auto sequence = ReadNumber(lines[1]);
  auto top = ReadNumber(lines[2]);
  if (!sequence || !top) return std::nullopt;
  return LastWritten{lines[0], *sequence, *top};
}

// A record file's text: nothing when it is missing or not a record (a link, a pipe, a folder, too
// long); the error when it cannot be read.
base::Result<std::optional<std::string>> ReadRecordFile(int dir_fd, const std::string& shown_dir, const char* name) {
  const std::string shown = base::JoinPath(shown_dir, name);
  struct stat st;
  auto file = base::OpenOwnFileAt(dir_fd, name, shown, &st);
  if (!file && (file.error().Is(base::ErrorKind::kNotFound) || file.error().Is(base::ErrorKind::kInvalidArgument))) {
    return std::optional<std::string>();
  }
  if (!file) return base::Err(file.error());
  if (st.st_size > off_t(kMaxRecord)) return std::optional<std::string>();
  VYX_ASSIGN_OR_RETURN(std::string text, base::ReadAllFrom(file->get(), shown, kMaxRecord, size_t(st.st_size)));
  return std::optional<std::string>(std::move(text));
}

bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The sequence at the head of a session file of the folder (0: none); nothing for one that is not
// a regular file of the folder or is gone.
base::Result<std::optional<uint64_t>> HeadSequence(int dir_fd, const std::string& name, const std::string& shown_dir) {
  struct stat st;
  auto file = base::OpenOwnFileAt(dir_fd, name, base::JoinPath(shown_dir, name), &st);
  if (!file && (file.error().Is(base::ErrorKind::kNotFound) || file.error().Is(base::ErrorKind::kInvalidArgument))) {
    return std::optional<uint64_t>();
  }
  if (!file) return base::Err(file.error());
  char head[kSequenceHeadBytes];
  ssize_t n;
  do {
    n = ::pread(file->get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Err(base::PathError("read", base::JoinPath(shown_dir, name), errno));
  return std::optional<uint64_t>(SequenceInHead(std::string_view(head, size_t(n))));
}

}  // namespace

base::Result<std::vector<SessionFile>> SessionFiles(int dir_fd, const std::string& shown_dir) {
  std::vector<SessionFile> files;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::PathError("open", shown_dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return base::Err(base::PathError("open", shown_dir, err));
  }
  auto close = base::ScopeExit([d] { ::closedir(d); });
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return base::Err(base::PathError("read", shown_dir, errno));
      break;
    }
    SessionFile file;
    file.name = e->d_name;
    if (!base::HasSuffix(file.name, ".json")) continue;
    if (::fstatat(fd, e->d_name, &file.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return base::Err(base::PathError("stat", base::JoinPath(shown_dir, file.name), errno));
    }
    if (!S_ISDIR(file.st.st_mode)) files.push_back(std::move(file));
  }
  return files;
}

base::Result<std::optional<LastWritten>> ReadLastWritten(int dir_fd, const std::string& shown_dir) {
  VYX_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadRecordFile(dir_fd, shown_dir, kLastWritten));
  if (!text) return std::optional<LastWritten>();
  if (auto whole = ParseNumbers(*text)) return whole;
  if (!IsSessionName(*text)) return std::optional<LastWritten>();
  LastWritten record{*text, 0, 0};
  // Numbers that are not a record leave the name alone, as an older build's record is.
  VYX_ASSIGN_OR_RETURN(std::optional<std::string> numbers_text, ReadRecordFile(dir_fd, shown_dir, kWrittenSequences));
  if (auto numbers = numbers_text ? ParseNumbers(*numbers_text) : std::nullopt) {
    record.top = std::max(numbers->top, numbers->sequence);
    // Of another file: an older build (or a kill between the two writes) named this one since.
    if (numbers->name == record.name) record.sequence = numbers->sequence;
  }
  return std::optional<LastWritten>(std::move(record));
}

base::Result<base::FileVersion> WriteLastWritten(int dir_fd, const std::string& shown_dir, const LastWritten& record) {
  const std::string numbers = fmt::format("{}\n{}\n{}\n", record.name, record.sequence, record.top);
  auto fill = [](const std::string& text) {
    return [&text](int fd, const std::string& shown) { return base::WriteAll(fd, text, shown); };
  };
  VYX_RETURN_IF_ERROR(
      base::ReplaceFileAt(dir_fd, shown_dir, kWrittenSequences, fill(numbers), 0600, base::Lasts::kProcessKill));
  return base::ReplaceFileAt(dir_fd, shown_dir, kLastWritten, fill(record.name), 0600, base::Lasts::kProcessKill);
}

base::Result<uint64_t> NextSequence(int dir_fd, const std::string& shown_dir) {
  VYX_ASSIGN_OR_RETURN(std::optional<LastWritten> record, ReadLastWritten(dir_fd, shown_dir));
  uint64_t top = record ? std::max(record->top, record->sequence) : 0;
  if (top == 0) {
    VYX_ASSIGN_OR_RETURN(std::vector<SessionFile> files, SessionFiles(dir_fd, shown_dir));
    for (const SessionFile& f : files) {
      // One that cannot be read counts for nothing here: at worst two files share a sequence, and
      // their times of writing tell them apart.
      auto sequence = HeadSequence(dir_fd, f.name, shown_dir);
      if (sequence && *sequence) top = std::max(top, **sequence);
    }
  }
  return top + 1;
}

base::Result<std::optional<std::string>> NameWrittenLast(int dir_fd, const std::string& shown_dir) {
  VYX_ASSIGN_OR_RETURN(std::vector<SessionFile> files, SessionFiles(dir_fd, shown_dir));
  if (files.empty()) return std::optional<std::string>();
  VYX_ASSIGN_OR_RETURN(std::optional<LastWritten> record, ReadLastWritten(dir_fd, shown_dir));
  // The sequence of each regular file, read once when asked for; one that cannot be read counts
  // for nothing in the choice, and is its error unless the file chosen was written after it.
  std::vector<std::optional<uint64_t>> sequences(files.size());
  std::vector<std::optional<base::Error>> unread(files.size());
  auto sequence_of = [&](size_t i) -> uint64_t {
    if (!sequences[i]) {
      auto read = HeadSequence(dir_fd, files[i].name, shown_dir);
      if (!read) unread[i] = read.error();
      sequences[i] = read ? read->value_or(0) : 0;
    }
    return *sequences[i];
  };
  auto regular = [&](size_t i) { return S_ISREG(files[i].st.st_mode); };
  auto readable = [&](size_t i) {
    sequence_of(i);
    return !unread[i];
  };
  std::optional<size_t> newest;
  for (size_t i = 0; record && i < files.size(); ++i) {
    if (files[i].name != record->name || !regular(i)) continue;
    if (sequence_of(i) == record->sequence && readable(i)) newest = i;
  }
  if (!newest) {
    uint64_t best = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      if (!regular(i)) continue;
      const uint64_t sequence = sequence_of(i);
      if (sequence == 0) continue;
      if (sequence > best || (sequence == best && Later(files[i].st.st_mtim, files[*newest].st.st_mtim))) {
        best = sequence;
        newest = i;
      }
    }
  }
  // No file has one: the record's file as it names it (an older build wrote it again since), else
  // the names decide, as older builds pick.
  for (size_t i = 0; !newest && record && i < files.size(); ++i) {
    if (files[i].name == record->name && regular(i) && readable(i)) newest = i;
  }
  size_t last;
  if (!newest) {
    last = size_t(std::min_element(files.begin(), files.end(),
                                   [](const SessionFile& a, const SessionFile& b) { return Newer(a.name, b.name); }) -
                  files.begin());
  } else {
    // Written after it and unknown to the record: by an older build that went on (no sequence, no
    // record), or by a save that a kill cut off before its record was written.
    uint64_t top = sequence_of(*newest);
    if (record) top = std::max({top, record->top, record->sequence});
    last = *newest;
    for (size_t i = 0; i < files.size(); ++i) {
      if (i == *newest || !regular(i) || !Later(files[i].st.st_mtim, files[last].st.st_mtim)) continue;
      const uint64_t sequence = sequence_of(i);
      if (readable(i) && (sequence == 0 || sequence > top)) last = i;
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (unread[i] && (i == last || !Later(files[last].st.st_mtim, files[i].st.st_mtim))) return base::Err(*unread[i]);
  }
  return std::optional<std::string>(files[last].name);
}

}  // namespace vyx::store
