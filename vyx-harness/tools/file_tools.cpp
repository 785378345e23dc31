#include "vyx-harness/tools/file_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/glob.h"
#include "vyx-harness/tools/grep.h"
#include "vyx-harness/tools/listed_names.h"
#include "vyx-harness/tools/regular_file.h"

namespace vyx::tools {
namespace {

// Files that edit loads whole; anything larger is refused rather than read into memory.
constexpr size_t kEditMaxBytes = 256 << 20;
// Bytes kept of a shown line: enough for its first kReadMaxLineChars characters and the sign that
// there are more (a character takes at most four bytes).
constexpr size_t kLineKeep = kReadMaxLineChars * 4 + 4;

std::string ClipLine(std::string_view line) {
  if (base::utf8::RuneCount(line) <= static_cast<size_t>(kReadMaxLineChars)) return std::string(line);
  return base::utf8::FirstRunes(line, kReadMaxLineChars) + "\u2026";
}

struct ReadArgs {
  std::string file_path;
  int64_t offset = 0;
  int64_t limit = 0;
};

base::Status FromJson(const base::Json& json, ReadArgs* out) {
  VYX_RETURN_IF_ERROR(ReadField(json, "file_path", &out->file_path));
  VYX_RETURN_IF_ERROR(ReadField(json, "offset", &out->offset));
  VYX_RETURN_IF_ERROR(ReadField(json, "limit", &out->limit));
  return base::Ok();
}

struct WriteArgs {
  std::string file_path;
  std::string content;
  std::string sandbox_permissions;
  std::string justification;
};

base::Status FromJson(const base::Json& json, WriteArgs* out) {
  VYX_RETURN_IF_ERROR(ReadField(json, "file_path", &out->file_path));
  VYX_RETURN_IF_ERROR(ReadField(json, "content", &out->content));
  VYX_RETURN_IF_ERROR(ReadField(json, "sandbox_permissions", &out->sandbox_permissions));
  VYX_RETURN_IF_ERROR(ReadField(json, "justification", &out->justification));
  return base::Ok();
}

struct EditArgs {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  std::string sandbox_permissions;
  std::string justification;
};

base::Status FromJson(const base::Json& json, EditArgs* out) {
  VYX_RETURN_IF_ERROR(ReadField(json, "file_path", &out->file_path));
  VYX_RETURN_IF_ERROR(ReadField(json, "old_string", &out->old_string));
  VYX_RETURN_IF_ERROR(ReadField(json, "new_string", &out->new_string));
  VYX_RETURN_IF_ERROR(ReadField(json, "replace_all", &out->replace_all));
  VYX_RETURN_IF_ERROR(ReadField(json, "sandbox_permissions", &out->sandbox_permissions));
  VYX_RETURN_IF_ERROR(ReadField(json, "justification", &out->justification));
  return base::Ok();
}

// The lines of a file that fall in [first, last], and how many lines it has. Streams the file so
// that only the window is held, whatever the file's size; stops when ctx is done.
struct LineWindow {
  std::vector<std::string> lines;  // lines first, first + 1, ... (each cut to kLineKeep bytes)
  int64_t total = 0;
};

base::Result<LineWindow> ReadWindow(const base::Context& ctx, RegularFile& file, int64_t first, int64_t last) {
  LineWindow w;
  std::string cur;
  int64_t line = 1;
  size_t piece_bytes = 0;  // bytes of the current piece, kept or not
  // Left uninitialised: zeroing it would touch every page even when reading a short file.
  constexpr size_t kBuf = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  while (true) {
    VYX_ASSIGN_OR_RETURN(size_t got, file.Read(ctx, buf.get(), kBuf));
    if (got == 0) break;
    const char* p = buf.get();
    const char* end = p + got;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl == nullptr ? end : nl;
      size_t n = static_cast<size_t>(stop - p);
      if (line >= first && line <= last && cur.size() < kLineKeep) {
        cur.append(p, std::min(n, kLineKeep - cur.size()));
      }
      piece_bytes += n;
      if (nl == nullptr) break;
      if (line >= first && line <= last) w.lines.push_back(std::move(cur));
      cur.clear();
      piece_bytes = 0;
      ++line;
      p = nl + 1;
    }
  }
  if (line >= first && line <= last) w.lines.push_back(std::move(cur));
  w.total = piece_bytes == 0 ? line - 1 : line;
  return w;
}

// A file with other names (hard links) is written where it is, so every name sees the new text;
// a replacement would split it. Not atomic: a reader may see it half written.
base::Status WriteInPlace(int dir, const std::string& name, const std::string& path, const struct stat& st,
                          std::string_view data) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Err(base::PathError("open", path, errno));
  base::UniqueFd file(fd);
  struct stat now;
  if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return base::Errf("{} changed while it was written; nothing was written", base::Quote(path));
  }
  VYX_RETURN_IF_ERROR(base::WriteAllAt(fd, data, 0, path));
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return base::Err(base::PathError("truncate", path, errno));
  return base::Ok();
}

// Where a write or edit of path lands: the escaped name of a listed file read back, and links
// followed to the file they name (at most 40, as the system does), so the policy judges the file
// really changed. path itself when nothing changes it, so messages keep the model's words.
std::string WrittenPath(const FsPolicy& policy, const std::string& path) {
  const std::string given = policy.Resolve(path);
  std::string at = UnescapedPath(given);
  for (int i = 0; i < 40; ++i) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) break;
    std::string to(buf, static_cast<size_t>(n));
    if (!base::IsAbsPath(to)) {
      // Relative to the link's real folder: ".." in it goes up from where the link really is.
      auto dir = base::RealPathWalkUp(base::DirName(at));
      to = base::JoinPath(dir ? *dir : base::DirName(at), to);
    }
    at = base::CleanPath(to);
  }
  return at == given ? path : at;
}

}  // namespace

base::Status WriteOver(const WriteTarget& target, const std::string& path, std::string_view data) {
  const int dir = target.dir.get();
  const std::string& name = target.name;
  const std::string shown_dir = base::DirName(path);
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return base::Err(base::PathError("stat", path, errno));
    return base::WriteFileAtomicAt(dir, shown_dir, name, data, 0644);
  }
  if (S_ISLNK(st.st_mode)) {
    return base::Errf("{} is a symbolic link that changed while it was written (or ends a chain of links too long to "
                      "follow); nothing was written",
                      base::Quote(path));
  }
  if (!S_ISREG(st.st_mode)) return base::Errf("{} is not a regular file; nothing was written", base::Quote(path));
  // No write bit at all is read-only for every user, root included (as an editor treats it);
  // otherwise the system decides, access lists included.
  if ((st.st_mode & 0222) == 0 || ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) {
    return base::Errf("{} is not writable (mode {:04o}); nothing was written — its mode must allow writing first",
                      base::Quote(path), st.st_mode & 07777);
  }
  if (st.st_nlink > 1) return WriteInPlace(dir, name, path, st, data);
  // A new file in its place, owned and moded as the old one, so a reader never sees half of it.
  auto fill = [&](int fd, const std::string& shown) -> base::Status {
    VYX_RETURN_IF_ERROR(base::WriteAll(fd, data, shown));
    if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) (void)::fchown(fd, st.st_uid, st.st_gid);
    return base::Ok();
  };
  return base::ReplaceFileAt(dir, shown_dir, name, fill, st.st_mode & 0777, base::Lasts::kMachineCrash).map([](auto) {});
}

Handler ReadHandler(std::shared_ptr<FsPolicy> policy) {
  return [policy = std::move(policy)](const base::Context& ctx,
                                      std::string_view arguments) -> base::Result<Result> {
    ReadArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    if (args.file_path.empty()) return base::Errf("file_path is required");
    int64_t offset = args.offset <= 0 ? 1 : args.offset;
    int64_t limit = args.limit <= 0 ? kReadDefaultLimit : std::min<int64_t>(args.limit, kReadMaxLimit);
    const std::string named = UnescapedPath(policy->Resolve(args.file_path));
    const std::string& asked = named == policy->Resolve(args.file_path) ? args.file_path : named;
    VYX_ASSIGN_OR_RETURN(std::string path, policy->CheckRead(asked));
    VYX_ASSIGN_OR_RETURN(base::UniqueFd fd, policy->OpenRead(asked, path, RegularFile::kOpenFlags, "stat"));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return base::Err(base::PathError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      return base::Errf("{} is a directory; use glob to discover files", base::Quote(args.file_path));
    }
    auto file = RegularFile::FromFd(std::move(fd), path);
    if (!file) {
      if (file.error().Is(base::ErrorKind::kInvalidArgument)) {
        return base::Errf("{} is not a regular file; read only opens regular files",
                          base::Quote(args.file_path));
      }
      return base::Err(file.error());
    }
    int64_t want_last = offset > INT64_MAX - limit ? INT64_MAX : offset + limit - 1;
    VYX_ASSIGN_OR_RETURN(LineWindow w, ReadWindow(ctx, *file, offset, want_last));
    if (offset - 1 >= w.total) {
      return TextResult(fmt::format("(offset {} beyond end of file, {} lines total)", offset, w.total));
    }
    int64_t last = std::min(w.total, want_last);
    std::string text = fmt::format("{} ({} lines total, showing {}-{}):\n", args.file_path, w.total, offset, last);
    for (int64_t i = offset; i <= last; ++i) {
      fmt::format_to(std::back_inserter(text), "{}\t{}\n", i, ClipLine(w.lines[static_cast<size_t>(i - offset)]));
    }
    if (want_last < w.total) {
      fmt::format_to(std::back_inserter(text), "({} more lines below; continue with offset={})", w.total - last,
                     last + 1);
    }
    policy->MarkRead(path);
    // A write through a link lands on the file it names: having read one is having read the other.
    if (std::string written = WrittenPath(*policy, path); written != path) policy->MarkRead(written);
    return TextResult(std::move(text));
  };
}

Handler WriteHandler(std::shared_ptr<FsPolicy> policy) {
  return [policy = std::move(policy)](const base::Context&, std::string_view arguments) -> base::Result<Result> {
    WriteArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    if (args.file_path.empty()) return base::Errf("file_path is required");
    const std::string path = WrittenPath(*policy, args.file_path);
    VYX_ASSIGN_OR_RETURN(WriteAuth auth,
                         policy->AuthorizeWrite("write", path, args.sandbox_permissions, args.justification));
    VYX_ASSIGN_OR_RETURN(WriteTarget target, policy->OpenWrite(path, auth));
    VYX_RETURN_IF_ERROR(WriteOver(target, auth.resolved, args.content));
    policy->MarkWritten(auth.resolved);
    return TextResult(fmt::format("wrote {} bytes to {}", args.content.size(), args.file_path));
  };
}

Handler EditHandler(std::shared_ptr<FsPolicy> policy) {
  return [policy = std::move(policy)](const base::Context& ctx,
                                      std::string_view arguments) -> base::Result<Result> {
    EditArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    if (args.file_path.empty()) return base::Errf("file_path is required");
    if (args.old_string.empty()) {
      return base::Errf("old_string is required (use new_string=\"\" deletion with a non-empty old_string)");
    }
    const std::string asked = WrittenPath(*policy, args.file_path);
    VYX_ASSIGN_OR_RETURN(WriteAuth auth,
                         policy->AuthorizeWrite("edit", asked, args.sandbox_permissions, args.justification));
    const std::string& path = auth.resolved;
    VYX_ASSIGN_OR_RETURN(base::UniqueFd fd, policy->OpenWritten(asked, auth, RegularFile::kOpenFlags));
    auto file = RegularFile::FromFd(std::move(fd), path);
    if (!file) {
      if (file.error().Is(base::ErrorKind::kInvalidArgument)) {
        return base::Errf("{} is not a regular file; edit only changes regular files", base::Quote(args.file_path));
      }
      return base::Err(file.error());
    }
    auto content = file->ReadAll(ctx, kEditMaxBytes);
    if (!content) {
      if (content.error().Is(base::ErrorKind::kInvalidArgument)) {
        return base::Errf("{} is too large to edit (more than {} bytes)", base::Quote(args.file_path), kEditMaxBytes);
      }
      return base::Err(content.error());
    }
    const std::string& text = *content;
    size_t count = 0;
    for (size_t at = text.find(args.old_string); at != std::string::npos;
         at = text.find(args.old_string, at + args.old_string.size())) {
      ++count;
    }
    if (count == 0) return base::Errf("old_string not found in {}", args.file_path);
    if (count > 1 && !args.replace_all) {
      return base::Errf("old_string appears {} times in {}; provide a more specific old_string or set replace_all=true",
                        count, args.file_path);
    }
    std::string updated = base::ReplaceAll(text, args.old_string, args.new_string);
    VYX_ASSIGN_OR_RETURN(WriteTarget target, policy->OpenWrite(asked, auth));
    VYX_RETURN_IF_ERROR(WriteOver(target, path, updated));
    policy->MarkWritten(path);
    return TextResult(fmt::format("edited {} ({} replacement{})", args.file_path, count, Plural(count)));
  };
}

base::Status RegisterFs(Registry& registry, const std::string& workspace, std::shared_ptr<FsPolicy> policy,
                        std::shared_ptr<Artifacts> artifacts) {
  VYX_RETURN_IF_ERROR(registry.Register("read", ReadHandler(policy)));
  VYX_RETURN_IF_ERROR(registry.Register("write", WriteHandler(policy)));
  VYX_RETURN_IF_ERROR(registry.Register("edit", EditHandler(policy)));
  VYX_RETURN_IF_ERROR(registry.Register("glob", GlobHandler(workspace, policy, artifacts)));
  VYX_RETURN_IF_ERROR(registry.Register("grep", GrepHandler(workspace, policy, std::move(artifacts))));
  return base::Ok();
}

}  // namespace vyx::tools
