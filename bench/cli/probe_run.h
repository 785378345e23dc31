// Whole-process runs of vyxh for the benchmarks: spawned through rss_probe (wall time, processor
// time, peak memory, exit status) with the null device as standard input and output, and the
// summary of a series of runs.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Run {
  double ms = 0;
  double cpu_ms = 0;  // user and system time of the program
  long max_rss_kb = 0;
  int status = -1;
};

// Runs argv in cwd with env through the memory probe, output to the null device: wall time (the
// probe's own start included, a fraction of a millisecond) and the program's peak memory.
Run Spawn(const std::vector<std::string>& command, const std::vector<std::string>& env, const std::string& cwd);

struct Summary {
  double min = 0, median = 0, p90 = 0, cpu_median = 0;
  long max_rss_kb = 0;
  int failures = 0;
};

Summary Summarise(std::vector<Run> runs);

}  // namespace bench
