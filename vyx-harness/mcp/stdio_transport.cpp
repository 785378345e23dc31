#include "vyx-harness/mcp/stdio_transport.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/child_env.h"
#include "base/event.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/sse.h"
#include "base/text.h"
#include "vyx-harness/mcp/protocol.h"

namespace vyx::mcp {

// How long a connection whose child's output ended waits for the child to be reaped and its error
// output read. Both come at once when the child exits; the bound is for a child that closed its
// output but lives on, or a grandchild that keeps writing.
constexpr auto kExitWait = std::chrono::seconds(5);

// An answer, or why the answer to that id could not be read.
using ReplyChan = base::Chan<base::Result<RpcResponse>>;

struct StdioTransport::State : std::enable_shared_from_this<StdioTransport::State> {
  std::unique_ptr<base::Process> cmd;

  // Held while a message is written so that each one is one whole line. Timed, so that Close can
  // give up on a writer stuck on a child that does not read.
  base::TimedMutex wmu;
  bool stdin_closed VYX_GUARDED_BY(wmu) = false;

  base::Mutex id_mu;
  int64_t next_id VYX_GUARDED_BY(id_mu) = 0;

  base::Mutex pmu;
  std::map<int64_t, std::shared_ptr<ReplyChan>> pending VYX_GUARDED_BY(pmu);

  base::Mutex dead_mu;
  std::optional<base::Error> dead_err VYX_GUARDED_BY(dead_mu);  // ; set once

  mutable base::Mutex stderr_mu;
  std::string stderr_tail VYX_GUARDED_BY(stderr_mu);
  // The error reader between finding bytes ready and adding them to the tail.
  bool stderr_busy VYX_GUARDED_BY(stderr_mu) = false;
  base::CondVar stderr_moved;

  // Set when the reader has seen the end of the child's output; the waiter then reaps the child.
  base::Event eof;
  // Done once the connection is dead: after the reason is recorded, so that a call woken by it,
  // and every later call, finds the reason.
  base::Context done = base::Context::Background();
  base::CancelFunc signal_done;
  base::Event stderr_ended;
  base::Event wait_done;  // the child has been reaped

  void WriteStderr(std::string_view bytes) VYX_REQUIRES(stderr_mu) {
    stderr_tail.append(bytes);
    if (stderr_tail.size() > kStderrTailBytes) stderr_tail.erase(0, stderr_tail.size() - kStderrTailBytes);
  }
  std::string Stderr() const {
    base::MutexLock lock(stderr_mu);
    return stderr_tail;
  }
  std::string DrainStderrTail() {
    wait_done.WaitFor(kExitWait);
    return Stderr();
  }
  std::optional<base::Error> DeadErr() {
    base::MutexLock lock(dead_mu);
    return dead_err;
  }
  void SetDead(base::Error err) {
    base::MutexLock lock(dead_mu);
    if (!dead_err) dead_err = std::move(err);
  }
  void MarkDead(base::Error err) {
    SetDead(std::move(err));
    FailAll();
  }
  void FailAll() {
    std::string reason = DeadErr()->Message();
    base::MutexLock lock(pmu);
    for (auto& [id, ch] : pending) {
      RpcResponse r;
      r.id = id;
      r.error = RpcError{-32000, reason, ""};
      ch->TrySend(base::Result<RpcResponse>(std::move(r)));
    }
    pending.clear();
  }
  void HandleLine(std::string_view line) {
    if (line.empty()) return;
    auto resp = DecodeResponse(line);
    int64_t id;
    if (resp) {
      if (!resp->method.empty()) return AnswerServer(line);  // a request (or notice) of the server's own
      id = resp->id;
    } else {
      // Log text is skipped; an answer that cannot be read fails its call now.
      std::optional<int64_t> answer_id = AnswerIdOf(line);
      if (!answer_id) return AnswerServer(line);
      id = *answer_id;
      resp = base::Err(base::Wrap(resp.error(), "mcp: 解析应答"));
    }
    std::shared_ptr<ReplyChan> ch;
    {
      base::MutexLock lock(pmu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      ch = std::move(it->second);
      pending.erase(it);
    }
    ch->TrySend(std::move(resp));
  }
  // A server's own request is answered at once (a ping, or "not supported"), else the server
  // waits for it until its own time-out. Written from a task of its own: a child that does not
  // read its input must not stop the reading of its output.
  // A child that asks while it reads nothing holds at most kMaxAnswering such tasks; further
  // requests go unanswered.
  void AnswerServer(std::string_view line) {
    std::optional<std::string> reply = AnswerServerRequest(line);
    if (!reply || answering.fetch_add(1) >= kMaxAnswering) {
      if (reply) answering.fetch_sub(1);
      return;
    }
    std::thread([self = shared_from_this(), text = *reply + "\n"] {
      (void)self->WriteLine(text);  // a child that is gone fails its calls by itself
      self->answering.fetch_sub(1);
    }).detach();
  }
  static constexpr int kMaxAnswering = 8;
  std::atomic<int> answering{0};
  // Writes the whole text to the child's input, under wmu.
  base::Status WriteLine(const std::string& text) {
    base::TimedMutexLock lock(wmu);
    if (stdin_closed) return base::Errf("write |1: file already closed");
    int fd = cmd->StdinFd();
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errf("write |1: {}", ::strerror(errno));
      }
      rest.remove_prefix(size_t(n));
    }
    return base::Ok();
  }
};

namespace {

void ReadLoop(std::shared_ptr<StdioTransport::State> s) {
  int fd = s->cmd->StdoutFd();
  std::string buf(64 * 1024, '\0');
  base::http::LineReader lines(kMaxLineBytes);
  auto on_line = [&](std::string_view line) { s->HandleLine(line); };
  bool overlong = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!lines.Feed(std::string_view(buf.data(), size_t(n)), on_line)) {
      overlong = true;
      break;
    }
  }
  if (overlong) {
    // Nobody reads the rest, so the child is stopped; pending calls learn why.
    s->MarkDead(base::Error(fmt::format("插件输出的一行超过 {} 字节上限，连接已断开", kMaxLineBytes)));
    s->cmd->Signal(SIGKILL);
    s->eof.Set();
    s->signal_done();
    return;
  }
  lines.Finish(on_line);
  s->eof.Set();
  std::string tail = base::TrimSpace(s->DrainStderrTail());
  s->SetDead(base::Error(tail.empty() ? std::string("插件进程已退出") : "插件进程已退出: " + tail));
  s->signal_done();
  s->FailAll();
}

// Marks itself busy once bytes are ready and until they are in the tail, so that the waiter can
// tell a drained pipe from bytes still on their way.
void StderrLoop(std::shared_ptr<StdioTransport::State> s) {
  int fd = s->cmd->StderrFd();
  std::string buf(8192, '\0');
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    base::MutexLock lock(s->stderr_mu);
    s->stderr_busy = true;
    ssize_t n;
    do {
      n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) s->WriteStderr(std::string_view(buf.data(), size_t(n)));
    s->stderr_busy = false;
    s->stderr_moved.NotifyAll();
    if (n <= 0) break;
  }
  s->stderr_ended.Set();
}

void WaitLoop(std::shared_ptr<StdioTransport::State> s) {
  s->eof.Wait();
  s->cmd->Wait();
  // The child is gone, so all it wrote is in the pipe: the tail is complete once the pipe is empty
  // and the reader holds no bytes, even while a grandchild keeps the pipe open. (The cap is a
  // safety net only.)
  {
    base::MutexLock lock(s->stderr_mu);
    int fd = s->cmd->StderrFd();
    s->stderr_moved.WaitFor(s->stderr_mu, kExitWait, [&]() VYX_REQUIRES(s->stderr_mu) {
      int pending = 0;
      return s->stderr_ended.IsSet() ||
             (!s->stderr_busy && ::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0);
    });
  }
  s->wait_done.Set();
}

}  // namespace

base::Result<std::unique_ptr<StdioTransport>> StdioTransport::Start(const std::vector<std::string>& command,
                                                                    const std::vector<std::string>& extra) {
  // Writes to a child that has gone must fail with EPIPE, not end the harness.
  base::IgnoreSigpipe();
  base::ProcessOptions opts;
  opts.argv = command;
  opts.env = base::StripSecretEnv(extra);
  opts.pipe_stdin = true;
  // Ctrl+C on the terminal signals the whole foreground group: it is meant to stop the user's
  // turn, not to end the tool servers that the rest of the session still needs.
  opts.new_process_group = true;
  opts.stdout_mode = base::ProcessOptions::Output::kPipe;
  opts.stderr_mode = base::ProcessOptions::Output::kPipe;
  auto proc = base::Process::Start(std::move(opts));
  if (!proc) return base::Err(base::Wrap(proc.error(), "启动插件 {}", command.empty() ? "" : command[0]));

  auto s = std::make_shared<State>();
  s->cmd = std::move(*proc);
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  s->done = done;
  s->signal_done = cancel;
  std::thread(ReadLoop, s).detach();
  std::thread(StderrLoop, s).detach();
  std::thread(WaitLoop, s).detach();
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(s)));
}

StdioTransport::~StdioTransport() = default;

base::Result<std::optional<base::Json>> StdioTransport::Call(const base::Context& ctx, const std::string& method,
                                                             const std::optional<base::OrderedJson>& params) {
  if (auto dead = s_->DeadErr()) {
    return base::Err(base::Error::WithCause(fmt::format("{}（stderr: {}）", dead->Message(), s_->Stderr()), *dead));
  }
  int64_t id;
  {
    base::MutexLock lock(s_->id_mu);
    id = ++s_->next_id;
  }
  auto reply = std::make_shared<ReplyChan>(1);
  {
    base::MutexLock lock(s_->pmu);
    s_->pending[id] = reply;
  }
  base::ScopeExit unregister([&] {
    base::MutexLock lock(s_->pmu);
    s_->pending.erase(id);
  });
  // The end of the child's output closes the reply queue, which wakes the wait below; a reply that
  // got there first is still taken. Registered before the request is written: a child that dies
  // right after reading it must close the queue before the reader fails the pending calls, or the
  // call would take that generic failure instead of the exit and the child's last words.
  auto wake = s_->done.OnDone([reply] { reply->Close(); });

  if (auto st = s_->WriteLine(EncodeRequest(id, method, params) + "\n"); !st) {
    base::Error err = base::Wrap(st.error(), "写插件 stdin");
    s_->MarkDead(err);
    return base::Err(err);
  }

  auto got = reply->Recv(ctx);
  if (!got) {
    if (got.error().Is(base::ErrorKind::kClosed)) {
      s_->wait_done.WaitFor(kExitWait);
      return base::Errf("插件进程已退出（stderr: {}）", s_->Stderr());
    }
    return base::Err(got.error());
  }
  if (!*got) return base::Err(got->error());
  if ((*got)->error) return base::Err(RpcErrorToError(*(*got)->error));
  return std::move((*got)->result);
}

base::Status StdioTransport::Notify(const base::Context&, const std::string& method,
                                    const std::optional<base::OrderedJson>& params) {
  return s_->WriteLine(EncodeRequest(std::nullopt, method, params) + "\n");
}

base::Status StdioTransport::Close() {
  if (s_->DeadErr()) return base::Ok();
  if (s_->wmu.TryLockFor(kCloseGrace)) {
    if (!s_->stdin_closed) {
      s_->stdin_closed = true;
      s_->cmd->CloseStdin();
    }
    s_->wmu.Unlock();
    if (s_->eof.WaitFor(kCloseGrace)) return base::Ok();
  }
  s_->cmd->Signal(SIGKILL);
  return base::Ok();
}

std::string StdioTransport::Stderr() const { return s_->Stderr(); }

std::optional<base::Error> StdioTransport::Dead() const { return s_->DeadErr(); }

void StdioTransport::Kill() { s_->cmd->Signal(SIGKILL); }

bool StdioTransport::WaitReaped(std::chrono::milliseconds timeout) const { return s_->wait_done.WaitFor(timeout); }

}  // namespace vyx::mcp
