// The wiki task node: registers itself in "nodes", claims open tasks of "tasks" (best capability
// match first, guarded by record versions), runs each through an Executor, writes the result back
// as "待确认" (or "失败"), answers questions on its tasks in "task-messages", and marks itself
// "离线" when its context ends. A task that the end of the context interrupts is put back as
// "待领取". A write-back that the service does not take is kept (also in the state file) and tried
// again at the start of every later cycle until it is taken, or until the task is no longer this
// node's "进行中" one.
//
// The service may apply a call and lose its answer. A claim that seems to have failed is read back:
// a task that is this node's after all is run (or put back, when the context has ended). At start,
// and after a claim that could not be read back, tasks "进行中" of this node that it is not running
// and owes no write-back are run. A question counts as answered once its reply is posted; each
// reply names its question ("reply_to"), so a reply that the service took is never made again,
// whatever became of the answer or of the state file. A Node runs on the one task that calls Run;
// nothing in it is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "vyx-harness/wikinode/client.h"

namespace vyx::wikinode {

struct Config {
  std::string url;
  std::string token;
  std::string name;
  std::vector<std::string> caps;
  std::chrono::nanoseconds interval{0};  // 15 s when zero or less
  std::string workspace;                 // carried for the caller
  int max_turns = 0;                     // carried for the caller
  // Where the ids of the answered messages and the write-backs still owed are kept across restarts
  // ({"answered": [ids], "write_backs": [...]}, mode 0600), with a copy beside it (".bak") that is
  // read when the file cannot be; empty: in memory only.
  std::string state_file;
  std::chrono::milliseconds request_limit = kRequestLimit;  // of each call to the service
  // Read instead when neither the state file nor its copy exists (an earlier version's name).
  std::string earlier_state_file = "";
};

// The service a URL names, however it is spelt: scheme, the address the host stands for (as
// written, else the smallest IPv4 address it resolves to, else the smallest IPv6 one, else the
// name in lower case; an IPv4-mapped IPv6 address as its IPv4 one), port as a number (the scheme's
// usual one when none is written), path normalised (NormalizedPath) without trailing "/", and query
// normalised. "http://localhost:8765/x/../%6Dcp/" and "http://127.0.0.1:8765/mcp" are one service.
std::string ServiceIdentity(const std::string& url);
// The state file of a node: SETTINGS_HOME/wikinode/ and a name made from the service's identity
// and the node's name, so that each node of each service keeps its own, however the URL is spelt.
std::string StateFile(const std::string& settings_home, const std::string& url, const std::string& name);
// The name an earlier version gave it, made from the text of the URL.
std::string EarlierStateFile(const std::string& settings_home, const std::string& url, const std::string& name);

// The work behind the node. Called from the node's task, one call at a time.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<std::string> Answer(const base::Context& ctx, const std::string& title,
                                           const std::string& content, const std::string& sender) = 0;
  virtual base::Result<std::string> RunTask(const base::Context& ctx, const std::string& title,
                                            const std::string& detail) = 0;
};

// An Executor over two functions; run_task must be given. Without answer, Answer replies
// "收到（本节点暂不支持回答，请联系任务派发人）。".
struct ExecutorFunc : Executor {
  using RunTaskFn = std::function<base::Result<std::string>(const base::Context&, const std::string& title,
                                                            const std::string& detail)>;
  using AnswerFn = std::function<base::Result<std::string>(const base::Context&, const std::string& title,
                                                           const std::string& content, const std::string& sender)>;
  RunTaskFn run_task;
  AnswerFn answer;

  ExecutorFunc(RunTaskFn r, AnswerFn a = nullptr) : run_task(std::move(r)), answer(std::move(a)) {}
  base::Result<std::string> Answer(const base::Context& ctx, const std::string& title, const std::string& content,
                                   const std::string& sender) override;
  base::Result<std::string> RunTask(const base::Context& ctx, const std::string& title,
                                    const std::string& detail) override;
};

// Takes one finished log message (no line feed).
using LogFn = std::function<void(const std::string&)>;

// The overlap of a task's "tags" with the capabilities (trimmed, lower case; repeats count).
int CapOverlap(const Record& task, const std::vector<std::string>& caps);
// Stable: greater overlap first, then smaller id.
void SortTasksByCaps(std::vector<Record>& tasks, const std::vector<std::string>& caps);

// Today's date in UTC, "YYYY-MM-DD".
std::string Today();

class Node {
 public:
  // url, token and name must all be given ("wikinode 需要 url / token / name 三个配置"). With a
  // state file, the node holds a lock beside it (".lock") for its whole life: a second node of the
  // same name on the same service and settings home is refused, since both would answer every
  // question and run tasks twice.
  static base::Result<std::unique_ptr<Node>> New(std::shared_ptr<Executor> exec, LogFn logf, Config cfg);

  // The loop until ctx ends, then the leave step. Never fails.
  base::Status Run(const base::Context& ctx);

  // One cycle: heartbeat, answers, at most one claimed task run and written back. Run calls it;
  // tests drive it directly.
  base::Status Cycle(const base::Context& ctx);

  const Config& config() const { return cfg_; }

 private:
  struct Claimed {
    Record record;
    int64_t version = 0;  // expected version of the final write
  };
  // The last write of a claimed task: its fields, the "结果" message that follows (none when
  // empty) and the log line once both are done.
  struct WriteBack {
    int64_t task_id = 0;
    base::Json fields;
    std::string message;
    std::string done_log;
  };

  Node(std::shared_ptr<Executor> exec, LogFn logf, Config cfg);
  base::Status Heartbeat(const base::Context& ctx);
  void Leave();
  base::Result<std::optional<Claimed>> Claim(const base::Context& ctx);
  // The tasks "进行中" and claimed by this node, every page.
  base::Result<std::vector<Record>> Running(const base::Context& ctx);
  bool Owed(int64_t task_id) const;
  base::Status AnswerMessages(const base::Context& ctx);
  void AnswerTask(const base::Context& ctx, int64_t task_id, const std::string& title,
                  const base::Json& title_as_written);
  // The write-back of a task that was run (or interrupted by the end of ctx); kept for later
  // cycles when the service does not take it. The error is the service's.
  base::Status WriteBackTask(const base::Context& ctx, const Claimed& claimed, WriteBack wb);
  base::Status Deliver(const base::Context& ctx, const WriteBack& wb, int64_t version);
  // What follows a write that the service took: the "结果" message and the log line.
  void Announce(const base::Context& ctx, const WriteBack& wb);
  // Whether the task, no longer "进行中" here, holds the write: the service applied it and lost
  // its answer.
  base::Result<bool> Applied(const base::Context& ctx, const WriteBack& wb);
  // Tries the kept write-backs again; failures are logged.
  void RetryWriteBacks(const base::Context& ctx);
  // The answered set and the kept write-backs from the state file, or from its copy when the file
  // cannot be read (empty when neither can; what cannot be read is logged), and both written back
  // whole, to the file and to its copy.
  void LoadState();
  bool ReadState(const std::string& text);
  void SaveState();

  Config cfg_;
  base::UniqueFd lock_;  // of the state file, while the node lives
  Client client_;
  std::shared_ptr<Executor> exec_;
  LogFn logf_;
  std::set<int64_t> answered_;
  std::vector<WriteBack> write_backs_;
  // Replies made but not posted yet, by message id: posted in a later cycle without asking again.
  std::map<int64_t, std::string> unposted_;
  // Whether tasks of this node may be "进行中" without being run: at start, and after a claim that
  // may have been applied.
  bool look_for_unfinished_ = true;
};

}  // namespace vyx::wikinode
