/*
 * Runs shells on pseudo-terminals and passes their output on in two ways: as events pushed to the
 * application and as a scroll-back that callers poll by byte cursor. StartTerm enters a session in
 * the table and detaches a thread running ReadLoop, which feeds both. The other calls look the
 * session up by id and work on a shared pointer to it, so removing a session from the table does
 * not free it under a running call. KillTerm and ServiceShutdown terminate the terminal, which
 * wakes the reader so that it can report the exit and count itself out.
 */
#include "tavlo/internal/desktop/terminal/terminal_manager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "tavlo/internal/desktop/bind.h"

namespace tavlo::desktop {
namespace {

constexpr size_t kReadChunk = 65536;   // one read of the terminal
constexpr size_t kEventChunk = 4096;   // raw bytes per data event
constexpr size_t kMaxExited = 10;      // exited sessions kept for late readers

// Clamping comes before the narrowing to 16 bits, so a request for 70000 columns gives 500 instead
// of wrapping round to 4464.
uint16_t Clamp(int64_t v, int64_t lo, int64_t hi) { return static_cast<uint16_t>(std::clamp(v, lo, hi)); }

// Without a current application the event is dropped; the output can still be fetched with
// ReadTerm.
void Emit(const std::string& name, const base::Json& datum) {
  if (platform::Application* app = platform::Current()) app->Emit(name, datum);
}

}  // namespace

base::OrderedJson ToJson(const TermSessionDTO& d) { return base::OrderedJson{{"id", d.id}}; }

base::OrderedJson ToJson(const TermReadDTO& d) {
  base::OrderedJson j;
  j["from"] = d.from;
  j["to"] = d.to;
  j["data"] = d.data;
  return j;
}

base::OrderedJson ToJson(const TermInfoDTO& d) {
  base::OrderedJson j;
  j["id"] = d.id;
  j["cwd"] = d.cwd;
  j["alive"] = d.alive;
  return j;
}

// Keeps wseq_ - start_ equal to buf_.size() - head_, which ReadFrom relies on to turn a cursor
// into a buffer position. With a full window of 262144 bytes starting at cursor 0, 4096 more make
// len 266240, so head_ and start_ both become 4096 and wseq_ becomes 266240.
void TermSession::AppendBuf(std::string_view bytes) {
  base::MutexLock lock(buf_mu_);
  buf_.append(bytes);
  wseq_ += static_cast<int64_t>(bytes.size());
  size_t len = buf_.size() - head_;
  if (len > kTermWindow) {
    size_t drop = len - kTermWindow;
    head_ += drop;
    start_ += static_cast<int64_t>(drop);
  }
  // The dropped front is given back once it is as large as the window, so each byte is moved at
  // most once more.
  if (head_ >= kTermWindow) {
    // Only the position in the buffer changes here; start_ stays as it is, because cursors count
    // bytes of output and not places in buf_.
    buf_.erase(0, head_);
    head_ = 0;
  }
}

TermReadDTO TermSession::ReadFrom(int64_t cursor) {
  base::MutexLock lock(buf_mu_);
  // A cursor that is too old is raised, and the returned `from` shows it: asking for 0 when start_
  // is 4096 answers from 4096, so the caller can tell that 4096 bytes were lost. A cursor at the
  // end gives empty data with from equal to to. The clamp also keeps the subtraction below from
  // going negative.
  cursor = std::clamp(cursor, start_, wseq_);
  std::string_view window(buf_);
  window.remove_prefix(head_ + static_cast<size_t>(cursor - start_));
  return TermReadDTO{cursor, wseq_, base::Base64Encode(window)};
}

TerminalManager& GetTerminalManager() {
  // Never destroyed: detached readers may still finish while the process exits.
  static TerminalManager* manager = new TerminalManager();
  return *manager;
}

// Hands out a shared pointer, so the session stays valid after the lock is released even if
// another thread erases the entry.
std::shared_ptr<TermSession> TerminalManager::Get(const std::string& id) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.session;
}

base::Result<TermSessionDTO> TerminalManager::StartTerm(const std::string& dir, int64_t cols, int64_t rows) {
  std::string folder = dir.empty() ? base::HomeDir() : dir;
  if (!base::IsDir(folder)) return base::Errf("工作目录不存在:{}", folder);
  // The shell is started before mu_ is taken, so a slow start does not hold up calls on other
  // sessions.
  VYX_ASSIGN_OR_RETURN(StartedPty started, start_pty_(folder, Clamp(cols, 10, 500), Clamp(rows, 4, 300)));
  auto session = std::make_shared<TermSession>(std::move(started), folder);
  std::string id;
  {
    base::MutexLock lock(mu_);
    do {
      id = base::RandomHex(8);
    } while (sessions_.contains(id));
    sessions_[id] = Entry{session, false};
    // Counted under the same lock as the insertion and before the thread exists, so a shutdown
    // that finds this session also waits for its reader.
    ++readers_;
  }
  std::thread([this, id, session] { ReadLoop(id, session); }).detach();
  return TermSessionDTO{id};
}

void TerminalManager::ReadLoop(const std::string& id, const std::shared_ptr<TermSession>& s) {
  std::string buf(kReadChunk, '\0');
  while (true) {
    base::Result<size_t> n = s->pty->Read(buf.data(), buf.size());
    if (!n) break;
    std::string_view bytes(buf.data(), *n);
    if (bytes.empty()) continue;
    // Once KillTerm has removed the id, bytes already read no longer go into the window, though
    // their events are still sent.
    if (Get(id)) s->AppendBuf(bytes);
    // A read of 10000 bytes becomes events of 4096, 4096 and 1808 bytes. Each is encoded
    // separately, and since 4096 is not a multiple of 3 the pieces must be decoded one by one, not
    // joined first.
    for (size_t at = 0; at < bytes.size(); at += kEventChunk) {
      Emit("tavlo:term-data:" + id, base::Base64Encode(bytes.substr(at, kEventChunk)));
    }
  }
  // Sent from the same thread as the data events, so it follows the last of them.
  Emit("tavlo:term-exit:" + id, s->wait());
  {
    base::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      it->second.exited = true;
      PruneExitedLocked();
    }
  }
  (void)s->pty->Terminate();  // already closed after KillTerm or shutdown, which is fine
  base::MutexLock lock(mu_);
  --readers_;
  // Notified with mu_ still held, so a waiting shutdown cannot return, and the manager be
  // destroyed, before this call is over.
  readers_done_.NotifyAll();
}

// Running sessions are neither counted nor removed. With 11 exited entries the first exited one in
// id order goes and the loop stops at 10; ids are random, so the time of exit plays no part.
void TerminalManager::PruneExitedLocked() {
  size_t exited = 0;
  for (const auto& [id, e] : sessions_) exited += e.exited ? 1 : 0;
  for (auto it = sessions_.begin(); it != sessions_.end() && exited > kMaxExited;) {
    if (it->second.exited) {
      it = sessions_.erase(it);
      --exited;
    } else {
      ++it;
    }
  }
}

std::vector<TermInfoDTO> TerminalManager::ListTerm() {
  base::MutexLock lock(mu_);
  std::vector<TermInfoDTO> out;
  for (const auto& [id, e] : sessions_) out.push_back(TermInfoDTO{id, e.session->cwd, !e.exited});
  return out;  // the map keeps ids in byte order
}

base::Result<TermReadDTO> TerminalManager::ReadTerm(const std::string& id, int64_t from) {
  std::shared_ptr<TermSession> s = Get(id);
  if (!s) return base::Errf("{}", kNoTermSession);
  return s->ReadFrom(from);
}

base::Status TerminalManager::WriteTerm(const std::string& id, const std::string& data) {
  std::shared_ptr<TermSession> s = Get(id);
  if (!s) return base::Errf("{}", kNoTermSession);
  return s->pty->Write(data);
}

base::Status TerminalManager::ResizeTerm(const std::string& id, int64_t cols, int64_t rows) {
  std::shared_ptr<TermSession> s = Get(id);
  if (!s) return base::Errf("{}", kNoTermSession);
  return s->pty->Resize(Clamp(cols, 10, 500), Clamp(rows, 4, 300));
}

// Removal and termination happen under one lock, so the woken reader finds no entry to mark as
// exited. The local pointer keeps the session alive once its entry is erased.
base::Status TerminalManager::KillTerm(const std::string& id) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Ok();
  std::shared_ptr<TermSession> s = std::move(it->second.session);
  sessions_.erase(it);
  return s->pty->Terminate();
}

// May run twice, as the service's shutdown and again from the destructor; the second run finds an
// empty table. The final wait releases mu_ while it sleeps, which the readers need to count
// themselves out.
void TerminalManager::ServiceShutdown() {
  base::MutexLock lock(mu_);
  for (auto& [id, e] : sessions_) (void)e.session->pty->Terminate();  // an exited one is closed already
  sessions_.clear();
  // The readers end at once now; their last events must not outlive the application.
  (void)readers_done_.WaitFor(mu_, std::chrono::seconds(5), [&]() VYX_REQUIRES(mu_) { return readers_ == 0; });
}

platform::Service TerminalManager::AsService() {
  platform::Service s;
  s.name = "TerminalManager";
  s.shutdown = [this] {
    ServiceShutdown();
    return base::Ok();
  };
  s.methods = {
      Bind("StartTerm", this, &TerminalManager::StartTerm),
      Bind("ListTerm", this, &TerminalManager::ListTerm),
      Bind("ReadTerm", this, &TerminalManager::ReadTerm),
      Bind("WriteTerm", this, &TerminalManager::WriteTerm),
      Bind("ResizeTerm", this, &TerminalManager::ResizeTerm),
      Bind("KillTerm", this, &TerminalManager::KillTerm),
  };
  return s;
}

base::Status TermAdapter::KillTerm(const std::string& id) { return t_.KillTerm(id); }

std::vector<console::TermInfo> TermAdapter::ListTerms() {
  std::vector<console::TermInfo> out;
  for (const TermInfoDTO& d : t_.ListTerm()) out.push_back(console::TermInfo{d.id, d.cwd, d.alive});
  return out;
}

base::Result<std::string> TermAdapter::NewTerm(const std::string& cwd) {
  VYX_ASSIGN_OR_RETURN(TermSessionDTO d, t_.StartTerm(cwd, 80, 24));
  return d.id;
}

// The cursors count raw bytes, so they need no conversion when the base64 is undone.
base::Result<console::TermRead> TermAdapter::ReadTerm(const std::string& id, int64_t from) {
  VYX_ASSIGN_OR_RETURN(TermReadDTO d, t_.ReadTerm(id, from));
  VYX_ASSIGN_OR_RETURN(std::string data, base::Base64Decode(d.data));
  return console::TermRead{d.from, d.to, std::move(data)};
}

base::Status TermAdapter::WriteTerm(const std::string& id, const std::string& text) { return t_.WriteTerm(id, text); }

}  // namespace tavlo::desktop
