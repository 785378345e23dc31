// TerminalManager: the desktop's login shells on pseudo-terminals, a bound service. Each session
// keeps the newest 256 KiB of its output in a scroll-back window addressed by byte cursors (the
// first byte a shell ever wrote has cursor 0) and pushes every byte to the page as
// "tavlo:term-data:<id>" events (base64 of at most 4096 bytes), its end as "tavlo:term-exit:<id>"
// (the exit code, -1 when a signal ended the shell). A session's scroll-back is always updated
// before the page hears of the bytes. At most ten exited sessions are kept.
//
// Thread safety: any thread. The manager lock guards the session table and the exited marks; each
// session's buffer lock guards its window; the two are never held together. Writes and resizes
// hold neither while they work. One reader task per session emits the events outside both locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "tavlo/internal/desktop/terminal/pty_unix.h"
#include "tavlo/platform/application.h"
#include "tavlo/plugins/console/console.h"

namespace tavlo::desktop {

inline constexpr char kNoTermSession[] = "终端会话不存在";
// The scroll-back window of a session, in bytes.
inline constexpr size_t kTermWindow = 262144;

struct TermSessionDTO {
  std::string id;
};
struct TermReadDTO {
  int64_t from = 0;
  int64_t to = 0;
  std::string data;  // standard base64 of the bytes from `from` up to `to`
};
struct TermInfoDTO {
  std::string id;
  std::string cwd;
  bool alive = false;
};
base::OrderedJson ToJson(const TermSessionDTO& d);
base::OrderedJson ToJson(const TermReadDTO& d);
base::OrderedJson ToJson(const TermInfoDTO& d);

// One terminal: its pseudo-terminal and shell, the folder it started in and its scroll-back.
class TermSession {
 public:
  TermSession(StartedPty started, std::string cwd)
      : pty(std::move(started.pty)), wait(std::move(started.wait)), cwd(std::move(cwd)) {}

  // Appends output; drops the oldest bytes beyond the window (only moving the window's start).
  void AppendBuf(std::string_view bytes);
  // The window from `cursor` (raised to its start, lowered to its end) to its end.
  TermReadDTO ReadFrom(int64_t cursor);

  const std::unique_ptr<TermPty> pty;
  const std::function<int()> wait;
  const std::string cwd;

 private:
  base::Mutex buf_mu_;
  std::string buf_ VYX_GUARDED_BY(buf_mu_);  // the window is buf_[head_..]
  size_t head_ VYX_GUARDED_BY(buf_mu_) = 0;
  int64_t start_ VYX_GUARDED_BY(buf_mu_) = 0;  // cursor of the window's first byte
  int64_t wseq_ VYX_GUARDED_BY(buf_mu_) = 0;   // cursor just past the last byte
};

class TerminalManager {
 public:
  using PtyStarter = std::function<base::Result<StartedPty>(const std::string& dir, uint16_t cols, uint16_t rows)>;
  explicit TerminalManager(PtyStarter start = StartPty) : start_pty_(std::move(start)) {}
  // Ends every session as ServiceShutdown does.
  ~TerminalManager() { ServiceShutdown(); }
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  // A shell in `dir` (empty: the home folder) on a terminal of cols x rows, clamped to 10...500 and
  // 4...300. Fails with "工作目录不存在:<dir>" when dir is no folder, or with the start's error.
  base::Result<TermSessionDTO> StartTerm(const std::string& dir, int64_t cols, int64_t rows);
  // Every session, ascending by id.
  std::vector<TermInfoDTO> ListTerm();
  base::Result<TermReadDTO> ReadTerm(const std::string& id, int64_t from);
  // Writes the whole text; an exited session answers the closed terminal's error.
  base::Status WriteTerm(const std::string& id, const std::string& data);
  base::Status ResizeTerm(const std::string& id, int64_t cols, int64_t rows);
  // Removes the session and terminates it (an unknown id is no error).
  base::Status KillTerm(const std::string& id);
  // Ends every session and waits (briefly) for their readers to have emitted their ends.
  void ServiceShutdown();

  // StartTerm, ListTerm, ReadTerm, WriteTerm, ResizeTerm, KillTerm bound, and the shutdown.
  platform::Service AsService();

 private:
  struct Entry {
    std::shared_ptr<TermSession> session;
    bool exited = false;
  };
  std::shared_ptr<TermSession> Get(const std::string& id);
  void ReadLoop(const std::string& id, const std::shared_ptr<TermSession>& s);
  void PruneExitedLocked() VYX_REQUIRES(mu_);

  const PtyStarter start_pty_;

  base::Mutex mu_;
  base::CondVar readers_done_;
  std::map<std::string, Entry> sessions_ VYX_GUARDED_BY(mu_);
  int readers_ VYX_GUARDED_BY(mu_) = 0;
};

// The process-wide manager.
TerminalManager& GetTerminalManager();

// The tool server's view of the terminals: new ones are 80 x 24, reads hand out raw bytes.
class TermAdapter : public console::TerminalAPI {
 public:
  explicit TermAdapter(TerminalManager& t) : t_(t) {}
  base::Status KillTerm(const std::string& id) override;
  std::vector<console::TermInfo> ListTerms() override;
  base::Result<std::string> NewTerm(const std::string& cwd) override;
  base::Result<console::TermRead> ReadTerm(const std::string& id, int64_t from) override;
  base::Status WriteTerm(const std::string& id, const std::string& text) override;

 private:
  TerminalManager& t_;
};

}  // namespace tavlo::desktop
