// From inbound messages to turns. The poll loop makes a Piece of every usable user message and
// pushes the pieces of allowed senders into the UserMux, which keeps one queue (64 pieces) and one
// task per sender. The task gathers pieces that come within 2 s of each other into one batch, runs
// it as one turn on the sender's own agent from the AgentPool, steers the running turn with texts
// that arrive meanwhile (media, "/new" and blank pieces wait for the next batch; a steered text is
// confirmed to its sender once a step takes it, and one the turn's steps did not take makes a turn
// of its own right after) and sends the reply once. A reply whose first try fails goes to the
// courier (courier.h), which keeps trying it, or tells its sender it was lost, while the sender's
// task goes on with the next batch. While a question of the sender waits (host.h), the sender's
// pieces go to it instead. When the daemon stops, every sender with a message taken from the
// service but not answered (gathered, in a turn, or still queued) is told once that it was not,
// and may send it again.
//
// Every message ends answered or its sender told, and only then is it finished in the Ledger
// (ledger.h): what settles it is promised there before it is sent, so that neither a kill nor a
// stop loses it.
//
// Threads: Push never waits (a full queue drops the piece, and its sender is told on the courier).
// The pool's lock is held while a harness is built, never while one is stopped or closed.
// Ownership: the daemon owns the mux and the pool and ends them in order: pool.StopAll(),
// mux.Wait(), pool.CloseAll().
//
// An idle sender costs no thread and no descriptor: a sender's task that waited the idle time
// without a piece closes the sender's harness (its conversation kept in the pool) and ends; the
// sender's next piece starts a task again, whose turn builds a harness that goes on with the kept
// conversation and prompt cache key. What else a harness holds (to-do list, goals, saved outputs,
// background jobs) ends with it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/tools/registry.h"
#include "vyx-harness/weixin/client.h"
#include "vyx-harness/weixin/courier.h"
#include "vyx-harness/weixin/host.h"
#include "vyx-harness/weixin/ledger.h"
#include "vyx-harness/weixin/media.h"

namespace vyx::weixin {

// One inbound user message.
struct Piece {
  std::string from_id;
  std::string context_token;
  std::string text;
  std::vector<tools::Image> images;
  // The raw message while its image and file items are still to be fetched.
  std::optional<base::Json> media_msg;
  // What it carried that could not be received (a voice message without its transcription, media
  // that failed): its sender is told, and the agent when there is a turn.
  std::vector<Lost> lost;
  // The message as the ledger knows it: finished once answered or its sender told.
  Ticket ticket;
};

// A piece of a message of type 1 with a sender, a context token and a text or media; nullopt (and
// an "unrecognised" log line for a message with neither) otherwise.
std::optional<Piece> ExtractPiece(const base::Json& msg);
// The texts of the text items (else the voice transcriptions), joined by "\n" and trimmed.
std::string ExtractMessageText(const base::Json& msg);
// An item has type 2 (image) or 4 (file).
bool HasMediaItems(const base::Json& msg);
// The text as logged: "%s [图片×%d]" with images.
std::string DisplayText(const std::string& text, size_t images);
// A line of the channel's log on standard output, control characters made visible.
void Log(const std::string& text);
// A trimmed message that asks for a new session ("/new" or "新会话").
bool IsNewSession(std::string_view trimmed);
// Saves a received file under workspace/weixin_files as "<unix ms>_<last path element>" (or
// "file_<unix ms>.bin" without a usable name), mode 0600; returns the path. A NUL in the name
// becomes "_", and a long name is shortened (its extension kept) so that the file can be made. A
// name that is taken already gets "-2", "-3"... after the time: no file ever replaces another.
base::Result<std::string> SaveInboundFile(const std::string& workspace, const std::string& name,
                                          std::string_view data);
// Fetches the piece's media: images appended, every received file saved and announced in the text,
// what failed added to lost.
void ResolveMedia(Piece& piece, const base::Context& ctx, const std::string& workspace);
// Who may talk to the agents, and when a refused sender may be told again (once per minute).
class SenderGate {
 public:
  explicit SenderGate(const std::vector<std::string>& allow);
  bool Ok(const std::string& id) const;
  bool NoticeDue(const std::string& id);

 private:
  std::vector<std::string> allow_;
  base::Mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_ VYX_GUARDED_BY(mu_);
};

class UserMux;

class AgentPool {
 public:
  // opts: the build options every sender shares (workspace, model client, prompt, settings; the
  // settings are copied for each sender).
  AgentPool(agent::Options opts, std::shared_ptr<Client> bot, base::Context daemon);
  void SetMux(UserMux* mux);

  struct Entry {
    std::shared_ptr<agent::Agent> agent;
    std::shared_ptr<WeixinHost> host;
    std::shared_ptr<agent::Harness> harness;
  };
  // The sender's agent, built on first use (going on with the conversation Release kept).
  base::Result<Entry> Get(const std::string& id);
  // Keeps the sender's conversation and prompt cache key, forgets its agent, then stops and closes
  // its harness. Only the sender's task calls it, between its turns.
  void Release(const std::string& id);
  // Forgets the sender's agent and conversation, then stops and closes its harness.
  void Drop(const std::string& id);
  // Forgets the sender's agent and conversation and stops its harness now; CloseRetired closes it once the turn
  // that still runs on it has returned.
  void Retire(const std::string& id);
  void CloseRetired(const std::string& id);
  // The daemon's end: stops every harness, then (after the senders' tasks ended) closes them and
  // the plugin processes they shared.
  void StopAll();
  void CloseAll();

 private:
  std::vector<std::shared_ptr<agent::Harness>> AllHarnesses();

  const agent::Options opts_;
  const std::shared_ptr<Client> bot_;
  const base::Context daemon_;
  UserMux* mux_ = nullptr;
  base::Mutex mu_;
  std::map<std::string, Entry> entries_ VYX_GUARDED_BY(mu_);
  // What Release kept of a sender whose harness was closed.
  struct Kept {
    std::vector<llm::Message> history;
    std::string cache_key;
  };
  std::map<std::string, Kept> kept_ VYX_GUARDED_BY(mu_);
  std::multimap<std::string, std::shared_ptr<agent::Harness>> retired_ VYX_GUARDED_BY(mu_);
};

class UserMux {
 public:
  UserMux(base::Context ctx, std::shared_ptr<Client> bot, AgentPool* pool, std::string workspace,
          std::shared_ptr<Ledger> ledger);
  ~UserMux();  // Wait()

  // Hands the piece to the sender's question while one waits, else to the sender's queue
  // (starting its task). A piece that finds the one it goes to full is not handled, and its
  // sender is told so: none overtakes another of its sender.
  void Push(Piece piece);
  // The sender's pending-answer queue (64 pieces) while a question waits.
  std::shared_ptr<base::Chan<Piece>> BeginAsk(const std::string& id);
  // Ends the question's registration: first (what it passed over) and then the pieces it left in
  // its queue go on to the sender's queue, in order, before any piece pushed after.
  void EndAsk(const std::string& id, std::vector<Piece> first);
  // What an earlier run promised and may not have sent goes to the courier, each with the fallback
  // it was promised with.
  void ResendUnsent();
  // The tasks that send what may wait: notices nobody waits for, and what could not go at once.
  Courier& courier() { return courier_; }
  // Waits for the senders' tasks, which end with the daemon's context, then for the courier's.
  void Wait();

 private:
  using Queue = base::Chan<Piece>;
  // The sender's queue, made (and its task started) on first use.
  std::shared_ptr<Queue> QueueLocked(const std::string& id) VYX_REQUIRES(mu_);
  // The sender is told, on the courier, that the piece was not handled.
  void TellBusy(Piece piece);
  // Done with pieces that need no message of their own.
  void Finish(const std::vector<Piece>& pieces);
  // Ends with the daemon's context (a sender whose message it leaves unanswered is told so), or
  // once its sender was idle (EndIdle).
  void UserLoop(const std::string& id, std::shared_ptr<Queue> queue, uint64_t task);
  // Gives the idle sender's harness back and, when its queue is still empty, ends its task: true
  // when the task is to return.
  bool EndIdle(const std::string& id, const Queue& queue, uint64_t task);
  // One batch as one turn and its reply; returns the pieces the daemon's stop left unanswered.
  std::vector<Piece> RunTurn(std::vector<Piece> batch, Queue& queue);
  // Sends text to the sender of pieces as what answers them (promised in the ledger first) and
  // returns how its first try went; when that failed, the courier goes on with it (and with the
  // fallback that tells the sender instead, when one is given).
  base::Status Settle(const std::vector<Piece>& pieces, const std::string& token, const std::string& text,
                      std::string_view fallback = {});

  const base::Context ctx_;
  const std::shared_ptr<Client> bot_;
  AgentPool* const pool_;
  const std::string workspace_;
  const std::shared_ptr<Ledger> ledger_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Queue>> chs_ VYX_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Queue>> asks_ VYX_GUARDED_BY(mu_);
  // The senders' running tasks by number, and those that ended idle (joined by the next start).
  std::map<uint64_t, std::thread> tasks_ VYX_GUARDED_BY(mu_);
  std::vector<std::thread> ended_ VYX_GUARDED_BY(mu_);
  uint64_t next_task_ VYX_GUARDED_BY(mu_) = 0;
  Courier courier_;
};

}  // namespace vyx::weixin
