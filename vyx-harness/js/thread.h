// Threads for script code. Evaluation recurses once per nesting level (up to 10000 levels), which
// needs far more than a default 8 MiB stack, so every thread that parses or evaluates a script
// runs on a large reserved stack (pages are only touched as the recursion grows).
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"

namespace vyx::js {

inline constexpr size_t kScriptStackBytes = size_t{256} << 20;
// Live asynchronous tasks in the whole process; past it a call fails instead of starting more.
inline constexpr int kMaxLiveTasks = 1000;

// True on a thread started by this file.
bool OnLargeStack();
// Runs fn on a large stack: at once when already on one, else on a new thread that is joined; an
// exception that fn throws is thrown again on the calling thread. Fails with a RuntimeError when
// no such thread can be made (fn then never runs: the calling thread's stack may be too small).
base::Status RunOnLargeStack(const std::function<void()>& fn);
// Starts fn on a new detached large-stack thread. Fails with a RuntimeError when kMaxLiveTasks
// tasks are live or the thread cannot be made; fn then never runs.
base::Status StartTask(std::function<void()> fn);
// Tasks started by StartTask that have not ended yet.
int LiveTasks();
// Processor time the calling thread has used, in nanoseconds.
int64_t ThreadCpuNs();

}  // namespace vyx::js
