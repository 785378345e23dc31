// The glob and grep tools against ripgrep on one large generated tree.
//
//   fs_search_bench [--root DIR] [--runs N] [--files N]
//
// Without --root the tree is made under /tmp/vyx-bench-tree (kept for later runs; about 1 GB in
// 100,000 files by default). Every measurement is run once to warm the page cache, then N times;
// the median is reported next to `rg --files --hidden --no-ignore` (for glob) and
// `rg --hidden --no-ignore -n PATTERN` (for grep), whose output is read in full from a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "vyx-harness/tools/artifacts.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/glob.h"
#include "vyx-harness/tools/grep.h"
#include "vyx-harness/tools/walk.h"

namespace {

using Clock = std::chrono::steady_clock;
using vyx::tools::Handler;

struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

// 40 x 25 folders of files with lines of pseudo-random words; one line in about 200 carries a
// marker that the rare-match pattern finds.
void MakeTree(const std::string& root, int files) {
  Rng rng{42};
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    size_t len = 2 + rng.Below(9);
    for (size_t j = 0; j < len; ++j) w.push_back("abcdefghijklmnopqrstuvwxyz_"[rng.Below(27)]);
    words.push_back(w);
  }
  const char* endings[] = {".c", ".h", ".py", ".md", ".txt", ".js"};
  int per_dir = std::max(1, files / 1000);
  int made = 0;
  std::string body;
  for (int a = 0; a < 40 && made < files; ++a) {
    for (int b = 0; b < 25 && made < files; ++b) {
      std::string dir = fmt::format("{}/d{:02}/s{:02}", root, a, b);
      (void)base::MkdirAll(dir);
      for (int c = 0; c < per_dir && made < files; ++c, ++made) {
        body.clear();
        size_t target = 2000 + rng.Below(16000);
        while (body.size() < target) {
          if (rng.Below(200) == 0) body += fmt::format("vyxneedle_{} ", rng.Below(100000));
          size_t n = 3 + rng.Below(10);
          for (size_t k = 0; k < n; ++k) {
            body += words[rng.Below(words.size())];
            body.push_back(k + 1 == n ? '\n' : ' ');
          }
        }
        std::string path = fmt::format("{}/f{:03}{}", dir, c, endings[rng.Below(6)]);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
          std::fprintf(stderr, "cannot write %s\n", path.c_str());
          std::exit(1);
        }
        ::close(fd);
      }
    }
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs rg with the arguments, reading all of its output; returns (seconds, lines printed).
std::pair<double, size_t> RunRg(const std::vector<std::string>& args) {
  base::ProcessOptions opt;
  opt.argv = args;
  opt.stderr_mode = base::ProcessOptions::Output::kNull;
  auto start = Clock::now();
  auto proc = base::Process::Start(opt);
  if (!proc) {
    std::fprintf(stderr, "rg: %s\n", proc.error().what());
    std::exit(1);
  }
  size_t lines = 0;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read((*proc)->StdoutFd(), buf, sizeof buf);
    if (n <= 0) break;
    lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
  }
  (*proc)->Wait();
  return {Seconds(Clock::now() - start), lines};
}

struct Row {
  std::string what;
  double ours, theirs;
  std::string note;
};

}  // namespace

int main(int argc, char** argv) {
  std::string root = "/tmp/vyx-bench-tree";
  int runs = 5, files = 100000;
  bool own_root = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--root") {
      root = argv[i + 1];
      own_root = false;
    } else if (flag == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--files") {
      files = std::max(1000, std::atoi(argv[i + 1]));
    }
  }
  if (own_root) {
    std::string marker = fmt::format("{}/.complete-{}", root, files);
    if (!base::FileExists(marker)) {
      std::fprintf(stderr, "making %d files under %s ...\n", files, root.c_str());
      (void)base::RemoveAll(root);
      MakeTree(root, files);
      (void)base::WriteFileAtomic(marker, "", 0644);
    }
  }
  auto rg = base::LookPath("rg");
  if (!rg) {
    std::fprintf(stderr, "ripgrep (rg) is needed: scripts/bootstrap installs it\n");
    return 1;
  }

  // Saved lists go to a folder of the bench, not to the settings home.
  auto artifacts = vyx::tools::Artifacts::Create("/tmp/vyx-bench-artifacts");
  auto policy = vyx::tools::NewFsPolicy(root, false, false, nullptr, "");
  Handler glob = vyx::tools::GlobHandler(root, policy, artifacts);
  Handler grep = vyx::tools::GrepHandler(root, policy, artifacts);
  auto ctx = base::Context::Background();

  auto time_handler = [&](const Handler& h, const std::string& args) {
    std::vector<double> t;
    for (int i = 0; i <= runs; ++i) {
      auto start = Clock::now();
      auto r = h(ctx, args);
      double s = Seconds(Clock::now() - start);
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", args.c_str(), r.error().what());
        std::exit(1);
      }
      if (i > 0) t.push_back(s);  // the first run warms the cache
    }
    return Median(t);
  };
  auto time_rg = [&](const std::vector<std::string>& args, size_t* lines) {
    std::vector<double> t;
    for (int i = 0; i <= runs; ++i) {
      auto [s, n] = RunRg(args);
      *lines = n;
      if (i > 0) t.push_back(s);
    }
    return Median(t);
  };

  std::vector<Row> rows;
  size_t n = 0;
  double g = time_handler(glob, R"({"pattern":"*"})");
  double rgf = time_rg({*rg, "--files", "--hidden", "--no-ignore", root}, &n);
  rows.push_back({"glob \"*\" vs rg --files", g, rgf, fmt::format("{} files", n)});
  double g2 = time_handler(glob, R"({"pattern":"**/*.md"})");
  double rgf2 = time_rg({*rg, "--files", "--hidden", "--no-ignore", "-g", "*.md", root}, &n);
  rows.push_back({"glob \"**/*.md\" vs rg --files -g '*.md'", g2, rgf2, fmt::format("{} files", n)});
  for (const std::string pattern : {"vyxneedle_[0-9]+", "(?i)qu[a-z]*x\\b", "zzzz_not_there"}) {
    double ours = time_handler(grep, "{\"pattern\":" + base::JsonQuote(pattern) + "}");
    double theirs = time_rg({*rg, "--hidden", "--no-ignore", "-n", pattern, root}, &n);
    rows.push_back({"grep " + pattern, ours, theirs, fmt::format("{} lines from rg", n)});
  }

  std::printf("tree: %s, %d runs each (median, warm cache), %d threads\n\n", root.c_str(), runs,
              vyx::tools::SearchThreads());
  std::printf("| case | ours (s) | ripgrep (s) | ratio | |\n|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %.3f | %.3f | %.2fx | %s |\n", r.what.c_str(), r.ours, r.theirs, r.ours / r.theirs,
                r.note.c_str());
  }
  artifacts->Cleanup();
  return 0;
}
