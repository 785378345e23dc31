/*
 * Tests the job manager with real threads, from incremental reads and the buffer cap to kills,
 * cancelled readers and the tools on top. Events and a condition variable hold the work at chosen
 * points so that exact texts can be compared; where only a state can be watched, the test polls.
 * The work runs on detached threads and often refers to locals of the test, so each test waits for
 * its jobs to settle before it returns.
 */
#include "vyx-harness/tools/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/event.h"
#include "base/mutex.h"

namespace vyx::tools {
namespace {

using std::chrono::milliseconds;
const auto kLong = milliseconds(10'000);  // a guard only; waits end as soon as the job settles

// Reports a failed read as a test failure and returns empty text, so the caller's comparison still
// runs. Without wait, t has no effect.
std::string Read(JobManager& m, const std::string& id, bool wait = false, milliseconds t = kLong) {
  auto out = m.Output(base::Context::Background(), id, wait, t);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

TEST(JobManagerTest, StreamOutputIsReadIncrementallyAndStatusLineEndsEveryRead) {
  JobManager m;
  base::Event first_read, release;
  std::string id = m.StartStream("stream", "printer", [&](const base::Context&, const EmitFunc& emit) {
    emit("one\n");
    // Holds "two" back until the test has read "one", which makes the text of the first read
    // exact.
    first_read.Wait();
    emit("two\n");
    release.Wait();
    return base::Status(base::Err(base::Error("exit status 3")));
  });
  EXPECT_EQ(id, "job_1");
  // Without wait, a read returns at once, even with nothing new.
  std::string got;
  while (got.find("one") == std::string::npos) got = Read(m, id);
  EXPECT_EQ(got, "one\n[status: running]");
  EXPECT_EQ(m.ActiveCount(), 1);
  first_read.Set();
  release.Set();
  // The empty line comes from two newlines in a row: the one that ends the output and the one that
  // starts the error line.
  EXPECT_EQ(Read(m, id, true), "two\n\n[error: exit status 3]\n[status: done]");
  // Nothing new: the error line and the status line again.
  EXPECT_EQ(Read(m, id), "\n[error: exit status 3]\n[status: done]");
  EXPECT_EQ(m.ActiveCount(), 0);
  EXPECT_FALSE(m.NeedsAttention());
}

TEST(JobManagerTest, OutputReadRegularlyIsNeverCutButUnreadOutputIsCapped) {
  const std::string mib(1024 * 1024, 'x');
  // Read after every 4 MiB: 20 MiB in total arrive whole, because the cap counts unread bytes only.
  {
    JobManager m;
    std::atomic<int> chunk{0};
    base::Mutex step_mu;
    base::CondVar step_cv;
    // Starts at 1 so that the first round runs without waiting for a read.
    int allowed = 1;
    std::string id = m.StartStream("stream", "", [&](const base::Context&, const EmitFunc& emit) {
      for (int round = 1; round <= 5; ++round) {
        {
          base::MutexLock lock(step_mu);
          step_cv.Wait(step_mu, [&]() VYX_REQUIRES(step_mu) { return allowed >= round; });
        }
        for (int i = 0; i < 4; ++i) emit(mib);
        // Set only after all four chunks were emitted, so the test's next read finds the full 4
        // MiB.
        chunk = round;
      }
      return base::Ok();
    });
    size_t total = 0;
    for (int round = 1; round <= 5; ++round) {
      while (chunk.load() < round) std::this_thread::yield();
      std::string out = Read(m, id);
      EXPECT_EQ(out.find("truncated"), std::string::npos);
      // Subtracts the status line with its leading newline, whether it says running or done, so
      // only the emitted bytes are counted.
      total += out.size() - out.substr(out.rfind('\n')).size();
      {
        base::MutexLock lock(step_mu);
        // The next round starts only after this one was read, so at most 4 MiB is unread at a
        // time, half the cap.
        allowed = round + 1;
      }
      step_cv.NotifyAll();
    }
    EXPECT_EQ(total, 20u * mib.size());
    EXPECT_EQ(Read(m, id, true), "\n[status: done]");
  }
  // Never read while it runs: exactly the cap, the truncation line, and nothing after.
  {
    JobManager m;
    std::string id = m.StartStream("stream", "", [&](const base::Context&, const EmitFunc& emit) {
      // Eight chunks fill the 8 MiB cap exactly. The ninth finds no room and brings the truncation
      // line, and "tail" is then dropped without a second one.
      for (int i = 0; i < 9; ++i) emit(mib);
      emit("tail");
      return base::Ok();
    });
    std::string out = Read(m, id, true);
    std::string want_tail = "\n[output truncated: job buffer cap reached]\n[status: done]";
    // Ends the test on a wrong size, because substr throws when its start lies past the end of the
    // string.
    ASSERT_EQ(out.size(), JobManager::kBufferCap + want_tail.size());
    EXPECT_EQ(out.substr(JobManager::kBufferCap), want_tail);
    EXPECT_EQ(out.find("tail"), std::string::npos);
  }
}

TEST(JobManagerTest, KillOfWorkThatIgnoresCancellationSettlesOnlyWhenItReturns) {
  JobManager m;
  base::Event started, release;
  std::string id = m.StartStream("stream", "stubborn", [&](const base::Context& ctx, const EmitFunc& emit) {
    emit("working");
    started.Set();
    release.Wait();  // ignores the cancellation for a while
    // Emit does not look at the status, so text that arrives after the kill is still stored and
    // read.
    emit("cleanup");
    return ctx.Check();  // then reports the cancellation as its error
  });
  // Makes sure "working" is in the buffer before the kill line is added, which fixes their order.
  started.Wait();
  ASSERT_TRUE(m.Kill(id, "session closed"));
  ASSERT_TRUE(m.Kill(id, "again"));  // the kill line is written once
  EXPECT_EQ(m.ActiveCount(), 1);
  // The kind is padded to 7 columns and the status to 8, so two spaces follow "stream" and one
  // follows "stopping".
  EXPECT_EQ(m.List(), "job_1  stream  stopping stubborn");
  // A wait that runs out shows the job still stopping.
  EXPECT_EQ(Read(m, id, true, milliseconds(30)), "working\n[killed: session closed]\n[status: stopping]");
  m.KillAll("session closed");  // a stopping job is not killed again
  release.Set();
  // No error line appears although the work returned the cancellation as its error: a killed job
  // shows only its status.
  EXPECT_EQ(Read(m, id, true), "cleanup\n[status: killed]");
  EXPECT_EQ(m.ActiveCount(), 0);
  EXPECT_FALSE(m.NeedsAttention());
  // A kill after settling only cancels.
  ASSERT_TRUE(m.Kill(id, "late"));
  EXPECT_EQ(Read(m, id), "\n[status: killed]");
}

TEST(JobManagerTest, KilledJobSettlesAsKilledWhateverItsWorkReturns) {
  JobManager m;
  std::string id = m.StartStream("stream", "", [](const base::Context& ctx, const EmitFunc&) {
    ctx.Wait();
    // This message does not read as a cancellation, so only the recorded kill request can turn the
    // status into killed.
    return base::Status(base::Err(base::Error("signal: interrupt")));
  });
  // With an empty reason no kill line is written, so the read below has nothing before the status.
  ASSERT_TRUE(m.Kill(id, ""));
  EXPECT_EQ(Read(m, id, true), "\n[status: killed]");
}

TEST(JobManagerTest, ListsAttentionUnknownIdsAndCancelledReaders) {
  JobManager m;
  EXPECT_EQ(m.List(), "no background jobs");
  EXPECT_EQ(m.Output(base::Context::Background(), "job_9", false, kLong).error().Message(),
            "unknown job \"job_9\"; use job_list to see your jobs");
  EXPECT_EQ(m.Kill("job_9", "x").error().Message(), "unknown job \"job_9\"");

  base::Event release;
  std::string a = m.StartStream("stream", "", [&](const base::Context&, const EmitFunc& emit) {
    emit("done soon\n");
    return base::Ok();
  });
  std::string b = m.StartStream("stream", "server", [&](const base::Context&, const EmitFunc&) {
    release.Wait();
    return base::Ok();
  });
  EXPECT_EQ(b, "job_2");
  while (m.ActiveCount() != 1) std::this_thread::yield();
  // Job a has settled with unread text while b is held by the event, so the attention comes from a
  // alone.
  EXPECT_TRUE(m.NeedsAttention());
  EXPECT_EQ(m.List(), "job_1  stream  done     -\njob_2  stream  running  server");

  // A waiting reader whose call is cancelled fails with the context's error; the job lives on.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Before C++20 a lambda cannot capture a structured binding by its name, hence the capture with
  // an initializer.
  std::thread canceller([&cancel = cancel] {
    // Gives the reader time to block. The result is the same if it has not, since Output checks
    // ctx before each wait.
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  auto out = m.Output(ctx, b, true, kLong);
  // Joined before the ASSERT, which may return from the test: destroying a thread that is still
  // joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "context canceled");
  EXPECT_EQ(m.ActiveCount(), 1);

  EXPECT_EQ(Read(m, a), "done soon\n[status: done]");
  EXPECT_FALSE(m.NeedsAttention());
  // Job b refers to the local event, so it is released and waited for before the test ends.
  release.Set();
  Read(m, b, true);
}

TEST(JobToolsTest, ToolsDecodeArgumentsAndReport) {
  Registry r;
  auto jobs = std::make_shared<JobManager>();
  ASSERT_TRUE(RegisterJobTools(r, jobs));
  // The names are expected in alphabetical order, not in the order of registration.
  EXPECT_EQ(r.Registered(), (std::vector<std::string>{"job_kill", "job_list", "job_output"}));
  auto ctx = base::Context::Background();
  EXPECT_EQ(r.Execute(ctx, "job_list", "").text, "no background jobs");
  std::string id = jobs->StartStream("stream", "sleeper", [](const base::Context& c, const EmitFunc&) {
    c.Wait();
    return c.Check();
  });
  EXPECT_EQ(r.Execute(ctx, "job_kill", R"({"job_id":"job_1","reason":"no longer needed"})").text,
            "kill request accepted for job_1; it settles as killed once it actually stops");
  // A timeout of 0 stands for the tool's default of 30 seconds, which leaves the killed job time
  // to settle.
  EXPECT_EQ(r.Execute(ctx, "job_output", R"({"job_id":"job_1","wait":true,"timeout_ms":0})").text,
            "[killed: no longer needed]\n[status: killed]");
  EXPECT_EQ(r.Execute(ctx, "job_output", R"({"job_id":"job_7"})").text,
            "error: unknown job \"job_7\"; use job_list to see your jobs");
  EXPECT_EQ(r.Execute(ctx, "job_kill", R"({"job_id":"job_7"})").text, "error: unknown job \"job_7\"");
  // A number does not decode as the text job_id. Searching backwards from position 0 can match
  // only at the start, so this tests the prefix.
  EXPECT_EQ(r.Execute(ctx, "job_output", R"({"job_id":5})").text.rfind("error: invalid arguments ", 0), 0u);
}

}  // namespace
}  // namespace vyx::tools
