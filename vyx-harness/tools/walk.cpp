/*
 * Walks a folder tree with several threads and returns its non-folder entries in an order that
 * does not depend on thread timing. ReadTree hands out folders from a shared stack, and ReadDir
 * fills one Dir node per folder; once the threads are joined, Emit flattens the nodes into the
 * result. Folders are opened relative to the root's descriptor, which must stay open for the whole
 * walk. Helpers for opening listed entries and for running indexed work on a similar set of
 * threads complete the code.
 */
#include "vyx-harness/tools/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "vyx-harness/tools/beneath.h"
#include "vyx-harness/tools/kernel_views.h"

namespace vyx::tools {
namespace {

struct Dir;

// A folder named in the walk's skip list keeps is_dir true with dir null, so it is neither listed
// nor entered. For folders kind stays kUnknown.
struct Child {
  std::string name;
  EntryKind kind = EntryKind::kUnknown;
  struct timespec mtime = {-1, -1};
  std::unique_ptr<Dir> dir;  // set for folders that are entered
  bool is_dir = false;
};

// One thread fills a node, without holding a lock. Each child node has its own allocation, so the
// raw pointers on ReadTree's stack stay valid while the tree exists.
struct Dir {
  std::string rel;  // "" for the root
  std::vector<Child> children;
};

// Version control's metadata and the agent's own folder (its saved conversations, memory and
// grants): neither is the project, and a search that found its own transcripts would feed them back.
bool IsSkippedDir(const std::string& name) {
  return name == ".git" || name == ".hg" || name == ".svn" || name == ".vyx";
}

EntryKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kRegular;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

bool Skipped(const std::vector<std::string>& skip, const std::string& rel) {
  return std::find(skip.begin(), skip.end(), rel) != skip.end();
}

// Reads one folder: its entries sorted by name, subfolders given nodes of their own (not yet read),
// but for those in skip.
void ReadDir(int root_fd, Dir* dir, const WalkFilter& keep, bool with_mtime, const std::vector<std::string>& skip) {
  int dir_fd = OpenNoLinksBeneath(root_fd, dir->rel, O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) return;
  // A walk from "/" passes over /proc and /sys (the harness's own environment is there).
  if (OnKernelView(dir_fd)) {
    ::close(dir_fd);
    return;
  }
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    ::close(dir_fd);
    return;
  }
  // After fdopendir the stream owns the descriptor and closedir closes it, so fd is usable only
  // until then.
  int fd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    Child c;
    c.name = n;
    switch (e->d_type) {
      case DT_DIR: c.is_dir = true; break;
      case DT_REG: c.kind = EntryKind::kRegular; break;
      case DT_LNK: c.kind = EntryKind::kSymlink; break;
      // Some file systems report no type. The entry is then examined without following links, so a
      // link to a folder stays a link; one that has vanished is passed over.
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          c.is_dir = true;
        } else {
          c.kind = KindOfMode(st.st_mode);
        }
        break;
      }
      default: c.kind = EntryKind::kOther; break;
    }
    if (c.is_dir && IsSkippedDir(c.name)) continue;
    dir->children.push_back(std::move(c));
  }
  // The filter runs before modification times are read, so rejected entries cost no status call.
  // Folders bypass it and are entered whatever it would say.
  if (keep) {
    std::string rel;
    auto dropped = [&](const Child& c) {
      if (c.is_dir) return false;
      rel.assign(dir->rel);
      if (!rel.empty()) rel.push_back('/');
      rel.append(c.name);
      return !keep(rel, c.kind);
    };
    dir->children.erase(std::remove_if(dir->children.begin(), dir->children.end(), dropped), dir->children.end());
  }
  if (with_mtime) {
    // By the folder's own descriptor: what was listed is what is looked at.
    auto gone = [&](Child& c) {
      if (c.is_dir) return false;
      struct stat st;
      if (::fstatat(fd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
      c.mtime = st.st_mtim;
      return false;
    };
    dir->children.erase(std::remove_if(dir->children.begin(), dir->children.end(), gone), dir->children.end());
  }
  ::closedir(d);
  // readdir promises no order; sorting here is what makes Emit's output repeatable.
  std::sort(dir->children.begin(), dir->children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  for (Child& c : dir->children) {
    if (!c.is_dir) continue;
    std::string rel = dir->rel.empty() ? c.name : dir->rel + "/" + c.name;
    if (Skipped(skip, rel)) continue;
    c.dir = std::make_unique<Dir>();
    c.dir->rel = std::move(rel);
  }
}

// Gives the exact number of entries Emit will append, for the reserve in WalkFiles.
size_t CountFiles(const Dir& dir) {
  size_t n = 0;
  for (const Child& c : dir.children) n += c.is_dir ? (c.dir ? CountFiles(*c.dir) : 0) : 1;
  return n;
}

void Emit(const Dir& dir, std::vector<WalkEntry>* out) {
  for (const Child& c : dir.children) {
    if (c.is_dir) {
      if (c.dir) Emit(*c.dir, out);
      continue;
    }
    out->push_back(WalkEntry{dir.rel.empty() ? c.name : dir.rel + "/" + c.name, c.kind, c.mtime});
  }
}

// Reads the whole tree below root into nodes, folders spread over several threads.
base::Status ReadTree(const base::Context& ctx, int root_fd, Dir* top, const WalkFilter& keep, bool with_mtime,
                      const std::vector<std::string>& skip) {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<Dir*> stack{top};
  // A folder still being read counts too, because it may yet add subfolders. An empty stack alone
  // therefore does not end the walk; pending at 0 does.
  size_t pending = 1;  // folders queued or being read
  bool cancelled = false;
  // Declared after mu and cv, so it is destroyed before the objects its callback uses.
  auto registration = ctx.OnDone([&] {
    base::MutexLock lock(mu);
    cancelled = true;
    cv.NotifyAll();
  });

  auto worker = [&] {
    base::MutexLock lock(mu);
    while (true) {
      cv.Wait(mu, [&]() VYX_REQUIRES(mu) { return cancelled || pending == 0 || !stack.empty(); });
      if (cancelled || pending == 0) return;
      Dir* dir = stack.back();
      stack.pop_back();
      lock.Unlock();
      ReadDir(root_fd, dir, keep, with_mtime, skip);
      lock.Lock();
      // Children go on the stack in reverse so that the first folder is read next (locality).
      for (auto it = dir->children.rbegin(); it != dir->children.rend(); ++it) {
        if (it->dir) {
          stack.push_back(it->dir.get());
          // Subfolders are added before their parent is taken off, under one hold of the lock: a
          // root with two subfolders moves pending from 1 to 3 to 2, never through 0.
          ++pending;
        }
      }
      --pending;
      // Waiting threads must wake both to take new folders and, at 0, to return.
      if (pending == 0 || !stack.empty()) cv.NotifyAll();
    }
  };
  {
    // The threads join at the end of this scope, so the tree is complete before anyone flattens it
    // and the locals they share outlive them.
    std::vector<std::jthread> threads;
    for (int i = 1; i < SearchThreads(); ++i) threads.emplace_back(worker);
    worker();
  }
  base::MutexLock lock(mu);
  if (cancelled) return base::Err(ctx.Err().value_or(base::Error::Canceled()));
  return base::Ok();
}

}  // namespace

int SearchThreads() {
  // hardware_concurrency may return 0 for unknown, which counts as 4 here. Otherwise the figure is
  // held between 1 and 8, so 16 gives 8.
  static const int n = [] {
    unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw == 0 ? 4u : hw, 1u, 8u));
  }();
  return n;
}

std::string EntryPath(const std::string& root, const std::string& rel) {
  if (rel == ".") return root;
  // Keeps a root of "/" from doubling the slash: "/" and "etc" give "/etc".
  if (!root.empty() && root.back() == '/') return root + rel;
  return root + "/" + rel;
}

WalkRoot OpenWalkRoot(const std::string& path) {
  return WalkRoot{path, base::UniqueFd(::open(path.c_str(), O_PATH | O_CLOEXEC))};
}

int OpenEntry(const WalkRoot& root, const std::string& rel, int flags) {
  if (rel != ".") return OpenNoLinksBeneath(root.fd.get(), rel, flags);
  // A root that is a file: opened again through its descriptor, not its path.
  std::string self = "/proc/self/fd/" + std::to_string(root.fd.get());
  return ::open(self.c_str(), flags | O_CLOEXEC);
}

base::Result<std::vector<WalkEntry>> WalkFiles(const base::Context& ctx, const WalkRoot& root,
                                               const WalkFilter& keep, bool with_mtime) {
  VYX_RETURN_IF_ERROR(ctx.Check());
  std::vector<WalkEntry> out;
  struct stat st;
  if (!root.fd.valid() || ::fstat(root.fd.get(), &st) != 0) return out;
  if (!S_ISDIR(st.st_mode)) {
    EntryKind kind = KindOfMode(st.st_mode);
    // The filter sees the root under the name ".". Its time is filled in even without with_mtime,
    // since fstat has already supplied it.
    if (!keep || keep(".", kind)) out.push_back(WalkEntry{".", kind, st.st_mtim});
    return out;
  }
  Dir top;
  VYX_RETURN_IF_ERROR(ReadTree(ctx, root.fd.get(), &top, keep, with_mtime, root.skip));
  out.reserve(CountFiles(top));
  Emit(top, &out);
  return out;
}

// Threads draw indexes from a shared counter, so a slow item does not hold up a fixed share of the
// others. Calls of fn already running are finished after a cancellation, and a cancellation seen
// at the end gives the error even if every index was handled.
base::Status ParallelFor(const base::Context& ctx, size_t n, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::atomic<bool> cancelled{false};
  auto registration = ctx.OnDone([&] { cancelled.store(true, std::memory_order_relaxed); });
  auto worker = [&] {
    while (!cancelled.load(std::memory_order_relaxed)) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      fn(i);
    }
  };
  {
    std::vector<std::jthread> threads;
    // The calling thread is one of the workers: n = 3 with 8 search threads starts 2 more, and n =
    // 0 gives -1, which starts none.
    int extra = static_cast<int>(std::min<size_t>(n, static_cast<size_t>(SearchThreads()))) - 1;
    for (int i = 0; i < extra; ++i) threads.emplace_back(worker);
    worker();
  }
  if (cancelled.load()) return base::Err(ctx.Err().value_or(base::Error::Canceled()));
  return base::Ok();
}

}  // namespace vyx::tools
