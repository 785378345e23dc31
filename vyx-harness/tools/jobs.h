// Background jobs of one agent: work that runs on a task of its own while the agent goes on, whose
// output the model reads piece by piece (job_output), stops (job_kill) and lists (job_list).
//
// A job is "running" until its work returns ("done", or "killed" when it was asked to stop or its
// outcome reads as a cancellation). A kill only asks: the job shows "stopping" until its work has
// really returned, and only then "killed", so nobody is told a job is over while it still runs.
// Output is held in a buffer capped at 8 MiB of unread bytes; bytes that were read are released, so
// a long job that is read regularly loses nothing.
//
// Thread safety: every method may be called from any task. Lock order: the manager's lock before a
// job's lock, never the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::tools {

// Adds text to the job's output; callable from any task, also after the work returned.
using EmitFunc = std::function<void(std::string_view text)>;
// The work of a job: runs with the job's own context (cancelled by a kill), emits its output and
// returns its outcome. A failing outcome still settles the job as "done" (unless killed).
using JobWork = std::function<base::Status(const base::Context& ctx, const EmitFunc& emit)>;

class JobManager {
 public:
  static constexpr size_t kBufferCap = 8 * 1024 * 1024;
  static constexpr std::string_view kTruncatedLine = "\n[output truncated: job buffer cap reached]\n";

  JobManager() = default;
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Starts work at once on a task of its own with a fresh context (a job outlives the turn that
  // started it) and returns its id, "job_1", "job_2", ... counted per manager. kind is "stream" for
  // jobs whose output is read incrementally.
  std::string StartStream(std::string kind, std::string description, JobWork work);

  // Asks the job to stop: cancels its context and, for a running job, writes "[killed: reason]"
  // (once, when reason is not empty) into its output. Returns at once. Fails with "unknown job %q".
  base::Status Kill(const std::string& id, const std::string& reason);
  // Kills every job that is still running.
  void KillAll(const std::string& reason);

  // Reads the job: a stream job's output since the previous read, another kind's result once
  // settled; then an error line when the work failed, and "\n[status: S]". With wait, blocks until
  // the job settles, wait_time passes (when positive) or ctx ends (then fails with ctx's error).
  base::Result<std::string> Output(const base::Context& ctx, const std::string& id, bool wait,
                                   std::chrono::milliseconds wait_time);

  // One line per job, earliest first: "ID  KIND    STATUS   DESCRIPTION"; "no background jobs".
  std::string List() const;
  // Jobs whose work has not returned yet (running or stopping).
  int ActiveCount() const;
  // A finished ("done") job holds output that nobody has read.
  bool NeedsAttention() const;

 private:
  struct Job;
  static void Emit(const std::shared_ptr<Job>& job, std::string_view text);
  static void Settle(const std::shared_ptr<Job>& job, base::Status outcome);
  std::shared_ptr<Job> Find(const std::string& id) const;

  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_ VYX_GUARDED_BY(mu_);
  uint64_t seq_ VYX_GUARDED_BY(mu_) = 0;
};

// Registers job_output, job_kill and job_list, in that order, bound to jobs.
base::Status RegisterJobTools(Registry& registry, std::shared_ptr<JobManager> jobs);

}  // namespace vyx::tools
