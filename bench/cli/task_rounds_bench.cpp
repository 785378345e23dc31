// Single tasks of many model rounds: `vyxh` reads a file through the `read` tool R times (R model
// rounds with a tool call each, then the answer) against the provider stand-in, in a workspace
// without saved sessions and in one with many earlier sessions. Every finished step is saved, so
// this is what saving as the work goes costs a task, next to everything else a round does.
//
//   task_rounds_bench [--vyxh PATH]... [--runs N] [--rounds 100,1000,2500] [--sessions 5000]
//
// Given several binaries (an old build first, then a new one), every measurement alternates
// between them run by run, and each later binary's medians are also given as ratios to the
// first's.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "bench/cli/probe_run.h"
#include "bench/cli/provider_stand_in.h"

namespace {

// A workspace to run tasks in: with `earlier` saved sessions, which stay as they are from run to
// run (each run's own session is removed after it).
struct Workspace {
  std::string path;
  int earlier = 0;

  std::string Sessions() const { return path + "/.vyx/sessions"; }

  void Make() {
    (void)base::MkdirAll(Sessions());
    (void)base::WriteFileAtomic(path + "/a.txt", "hello\n", 0644);
    for (int i = 0; i < earlier; ++i) {
      // One a second from the start of 2025, each a short conversation.
      std::string name = fmt::format("session-20250101-{:02d}{:02d}{:02d}.json", i / 3600, i / 60 % 60, i % 60);
      std::string text = fmt::format(
          "{{\n \"version\": 1,\n \"messages\": [\n  {{\n   \"role\": \"user\",\n   \"content\": \"earlier task {}\"\n  }},\n"
          "  {{\n   \"role\": \"assistant\",\n   \"content\": \"done\"\n  }}\n ]\n}}",
          i);
      (void)base::WriteFileAtomic(Sessions() + "/" + name, text, 0600);
    }
  }

  // Removes what a run added to the sessions folder.
  void Tidy() const {
    DIR* d = ::opendir(Sessions().c_str());
    if (d == nullptr) return;
    std::vector<std::string> added;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!base::HasPrefix(name, "session-2025") && name != "." && name != "..") added.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : added) ::unlink((Sessions() + "/" + name).c_str());
  }
};

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  for (const std::string& part : base::Split(text, ",")) {
    if (int n = std::atoi(part.c_str()); n > 0) out.push_back(n);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  int runs = 5;
  int sessions = 5000;
  std::vector<int> rounds = {100, 1000, 2500};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--vyxh") binaries.push_back(argv[i + 1]);
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--rounds") rounds = ParseList(argv[i + 1]);
    if (flag == "--sessions") sessions = std::max(0, std::atoi(argv[i + 1]));
  }
  if (binaries.empty()) binaries.push_back(VYXH_PATH);
  const size_t n = binaries.size();

  bench::ProviderStandIn provider;
  if (!provider.Ok()) {
    std::fprintf(stderr, "the provider stand-in did not start\n");
    return 1;
  }
  std::string tmp = "/tmp/vyx-rounds-bench-" + std::to_string(::getpid());
  std::string home = tmp + "/home";
  (void)base::MkdirAll(home + "/.vyx");
  // Room for the longest task; nothing else is configured.
  (void)base::WriteFileAtomic(home + "/.vyx/settings.json", "{\"max_steps\": 100000}\n", 0600);
  std::vector<Workspace> workspaces = {{tmp + "/fresh", 0}, {tmp + "/many", sessions}};
  for (Workspace& w : workspaces) w.Make();
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=" + home,
                                        "VYX_HOME=" + home + "/.vyx",
                                        "LANG=C.UTF-8",
                                        "OPENAI_BASE_URL=" + provider.Url("/v1"),
                                        "OPENAI_API_KEY=bench",
                                        "VYX_MODEL=bench-model",
                                        "VYX_DOWNLOAD_BASE=http://127.0.0.1:9/"};

  std::printf("%d runs each, binaries alternating run by run\n", runs);
  for (int r : rounds) {
    for (const Workspace& w : workspaces) {
      std::vector<std::vector<bench::Run>> results(n);
      for (int i = 0; i < runs; ++i) {
        for (size_t k = 0; k < n; ++k) {
          size_t b = (k + static_cast<size_t>(i)) % n;
          provider.StartTask(r);
          results[b].push_back(bench::Spawn({binaries[b], "read a.txt until told to stop"}, env, w.path));
          w.Tidy();
        }
      }
      std::vector<bench::Summary> sums;
      for (size_t b = 0; b < n; ++b) sums.push_back(bench::Summarise(results[b]));
      for (size_t b = 0; b < n; ++b) {
        const bench::Summary& s = sums[b];
        std::string ratio;
        if (b > 0 && sums[0].median > 0 && sums[0].cpu_median > 0) {
          ratio = fmt::format("   x{:.2f} wall  x{:.2f} cpu", s.median / sums[0].median, s.cpu_median / sums[0].cpu_median);
        }
        std::printf("%5d rounds, %4d earlier sessions  %-40s wall median %9.1f ms  cpu median %9.1f ms  peak %6.1f MB%s%s\n",
                    r, w.earlier, binaries[b].c_str(), s.median, s.cpu_median, static_cast<double>(s.max_rss_kb) / 1024.0,
                    ratio.c_str(), s.failures ? fmt::format("   ({} failed)", s.failures).c_str() : "");
      }
      std::fflush(stdout);
    }
  }
  (void)base::RemoveAll(tmp);
  return 0;
}
