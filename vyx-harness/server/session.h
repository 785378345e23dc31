// One loaded conversation of the responses server: its settings record, the harness that owns its
// agent, the turn claim with the record of the running turn, the response ids handed out, the
// response snapshots and the numbering of its stream events.
//
// Thread safety: every method may be called from any task. The claim, the running turn and the
// response numbering are guarded by the session's lock, which is held only for a few field reads
// and writes, never across a file operation, a cancel operation or a wait. Meta() and the client
// tool list change without the lock, only by a request that holds the turn claim (or after the
// running turn was stopped).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/server/bridge.h"
#include "vyx-harness/server/meta.h"
#include "vyx-harness/server/wire.h"

namespace vyx::server {

// The folder of the snapshots within a conversation folder.
inline constexpr char kResponsesDir[] = "responses";
// Within it, the greatest response number ever handed out, in decimal.
inline constexpr char kIssuedFile[] = "issued";
// The keys of a stored snapshot that hold the history saved with it (HistoryMark): its length, its
// digest and the session file that holds it. Told to nobody: a load reads that file and compares
// them with what it holds.
inline constexpr char kSnapHistoryLength[] = "vyx:history_length";
inline constexpr char kSnapHistoryDigest[] = "vyx:history_digest";
inline constexpr char kSnapHistoryFile[] = "vyx:history_file";

// A history as a snapshot records it: its number of messages (the system text left out), their
// store::MessagesDigest, which a longer history that begins with it shares, and the name of the
// session file it was saved in ("" in snapshots written before files were recorded).
struct HistoryMark {
  size_t length = 0;
  std::string digest;
  std::string file;
  uint64_t generation = 0;  // the root's history generation it was taken at; not stored
};

// What requests left on a loaded conversation that its folder does not keep: taken from a
// conversation when it is unloaded and put back by its next load, so an unload changes nothing a
// caller can see.
struct CarriedState {
  std::string policy;     // the file policy in effect (the policy route changes it in memory)
  int max_steps = 0;      // the root's step limit
  std::string model;      // the model reference a request switched to; "" for the default
  std::string effort;     // the reasoning effort a request set; "" for none
  int64_t client_fp = 0;  // the settings fingerprint when the model client was last built
  int64_t resp_seq = 0;   // the newest response number handed out
  int64_t event_seq = 0;  // the last stream-event number
  bool notice_told = false;
};

class Session {
 public:
  // A session over a built harness, numbering responses from LoadNumbering on.
  Session(std::string dir, SessionMeta meta, std::shared_ptr<agent::Harness> harness, int64_t client_fp);
  // Reads where the numbering stands: the chain tail is the greatest stored snapshot, and new
  // numbers go above the greatest ever handed out (kIssuedFile). An error when either cannot be
  // read (a missing folder or file is none): numbers guessed low would name stored turns again.
  // Called once, before the session is shared.
  base::Status LoadNumbering();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }
  // The conversation folder.
  const std::string& Dir() const { return dir_; }
  const std::shared_ptr<agent::Harness>& Harness() const { return h_; }
  const std::shared_ptr<agent::Agent>& Root() const { return root_; }
  // Where the root agent's callbacks (installed once, at construction) find the bridge of the
  // response in progress.
  BridgeSlot& Bridges() { return *bridges_; }
  SessionMeta& Meta() { return meta_; }
  const SessionMeta& Meta() const { return meta_; }
  // Writes the meta file from Meta(), with the policy last stored by ChangePolicy where there was
  // one. Call holding the turn claim; ChangePolicy may run at the same time.
  base::Status SaveMeta();
  // Changes the policy (Harness::ChangePolicy; nullopt when refused as widening) and stores it in
  // the meta file, so that it holds across a restart of the server: the next load builds the
  // conversation under it. Both under one lock, so that of two changes at once the file keeps the
  // one the conversation runs under. An error: the meta file was not written, and the policy is
  // as it was. Any task, no claim.
  base::Result<std::optional<std::string>> ChangePolicy(const std::string& policy, bool may_widen);
  // Writes the meta file marked archived, then marks the conversation archived (in Meta() too);
  // lookups of other requests read the mark through Archived(). A failed write changes nothing.
  // Call holding the turn claim.
  base::Status Archive();
  bool Archived() const { return archived_.load(); }
  // Names of the client tools registered on the root agent, in the order declared.
  std::vector<std::string>& ClientTools() { return client_tools_; }
  // Every name registered as a client tool on the root since the load. The registry cannot remove
  // a tool, so those no longer among ClientTools() are kept off after every EnableAll.
  std::set<std::string>& KnownClientTools() { return known_client_; }
  // What the user should hear about this load (grants of the workspace that were set aside): set
  // when the session is built, told as a "vyx:notice" by the first turn, which clears it under its
  // claim.
  std::string& StartNotice() { return start_notice_; }
  // The settings fingerprint taken when the model client was last built.
  int64_t ClientFingerprint() const { return client_fp_.load(); }
  void SetClientFingerprint(int64_t fp) { client_fp_.store(fp); }
  // The model reference and reasoning effort that requests switched the conversation to (changed
  // under the turn claim); a load puts them back from CarriedState.
  std::string& ModelChoice() { return model_choice_; }
  std::string& EffortChoice() { return effort_choice_; }

  // ---- The saved history ----
  // Shows the root agent the history the newest snapshot records, and takes it as the history
  // saved last: the snapshot's mark (length and digest) decides which session file holds it (the
  // one it names first; an older build's snapshot names none). A history longer than the mark is of
  // a turn that was killed between its two saves and is cut back to it (the turn never happened for
  // the client, who may well send its message again). Without any snapshot nothing was ever
  // answered: the history is empty; a snapshot without a mark (builds before marks) takes the
  // session written last as it is, as does an older build's mark that no file holds (a history
  // that build replaced). A mark that names a file but that no file holds is logged: the history it
  // records is gone (a file removed by hand), and no other stands in for it: the history shown is
  // empty and MissingHistory says why, until a turn stores a history again. The next
  // save goes on in the file read, unless the history was cut back: then it goes to a file of its
  // own and the longer one stays as it is (what it holds beyond may be another writer's answered
  // turn). Files no load reads any more are removed (RemoveUnrecordedHistories). Errors:
  // "读取历史: %w", "读取回应: %w" (nothing is shown then). Under the turn claim, or before the
  // session is shared.
  base::Status RestoreSaved();
  // Why the saved history is not known ("读取历史: 回应 N 记下的历史(…)不在任何会话文件中": its file
  // was removed), or "" when it is. Such a conversation can still be archived and its responses
  // retrieved; a turn needs its history, and only one that carries it whole ("vyx:history", taken
  // as it is) goes on.
  std::string MissingHistory();
  // The mark of the root's history as it is now, without a file (its encoding: call outside other
  // locks).
  HistoryMark MarkOfHistory() const;
  // Whether the root's history, whose mark `now` is, begins with the history saved last, so that a
  // save may go on in that history's file. Call outside other locks.
  bool ExtendsSaved(const HistoryMark& now);
  // The history saved last, as a snapshot records it; set under the turn claim or before the
  // session is shared.
  void SetSavedMark(HistoryMark mark);

  // ---- Unloading ----
  // Takes the digest of the history as loaded: until a save, a history with that digest is what a
  // load gives again. Called once the history is restored (RestoreSaved does).
  void MarkLoaded();
  // True when nothing of the conversation lives only in this process: no claim, no turn, no paused
  // turn waiting for its caller, no background work, no plan mode or open goal, and a history that
  // a load would give again (saved, or as loaded). Encodes the history: call outside other locks.
  bool Unloadable();
  // What a load cannot find in the folder (see CarriedState).
  CarriedState Carry();
  // About the memory its root's history holds (the written size of its messages). Takes the
  // agent's lock: call outside other locks.
  size_t HistoryBytes() const;
  // Puts back what Carry took from the previous load, except the model (the server switches it).
  void Restore(const CarriedState& carried);

  // ---- Turn claims ----
  // Claims the conversation: {generation, true}, or {0, false} while another claim holds it.
  std::pair<uint64_t, bool> TryClaim();
  // True while a claim holds the conversation.
  bool Claimed();
  // Frees the claim of this generation; a release of an older generation changes nothing.
  void ReleaseClaim(uint64_t generation);
  // Records the running turn's cancel operation, and calls it at once when CancelTurn came for
  // this claim before the turn began.
  void BeginTurn(std::function<void()> cancel);
  // Ends the running turn: forgets its cancel operation and frees the claim of this generation.
  void EndTurn(uint64_t generation);
  // Calls the running turn's cancel operation; under a claim whose turn has not begun, that turn
  // will begin cancelled. Then interrupts the current turn of every agent of the harness. True
  // when a turn was running or claimed.
  bool CancelTurn();
  // Waits until no turn runs and no claim holds the conversation: true at once when none does,
  // false when the limit passed.
  bool WaitTurn(std::chrono::milliseconds limit);

  // ---- Response ids ----
  // Hands out the next response id "resp_<sid>_<%04d>" above every number handed out before, also
  // by an earlier process, skipping numbers whose snapshot exists. The number is recorded in
  // kIssuedFile before the id is returned, so that a crash never lets it name another turn; the
  // error of that write when it fails (nothing is handed out then). Called under the turn claim.
  base::Result<std::string> NextResp();
  // The id of the newest response handed out (the chain tail), or "" before the first.
  std::string CurRespID();
  // When id is the chain tail, the tail goes back to what it was before NextResp handed it out.
  void RollbackResp(const std::string& id);
  // As RollbackResp, but the number is never handed out again: the id may have reached its client
  // (a stream announces it before the turn is saved).
  void RetireResp(const std::string& id);
  // The greatest snapshot number in the responses folder; 0 when none or unreadable.
  int64_t MaxSnapSeq() const;
  // <dir>/responses/issued.
  std::string IssuedPath() const;
  // <dir>/responses/NNNN.json (at least four digits).
  std::string SnapPath(int64_t n) const;
  // Writes the resource's snapshot (one-space indent, mode 0600) with the history mark
  // (kSnapHistoryLength, kSnapHistoryDigest) under a temporary name, to be put in place under its
  // id's number by Commit. Error "malformed response id" for an id that does not parse.
  // Temporaries of snapshot writes that a killed process left are swept first.
  base::Result<base::StagedFile> StageSnap(const ResponseResource& response, const HistoryMark& mark);
  // Stores the resource at once with the mark of the history saved last; a failure is logged and
  // given back.
  base::Status SaveSnap(const ResponseResource& response);
  base::Result<ResponseResource> LoadSnap(int64_t n) const;

  // The history that messages (wire-form JSON texts) cut the current one back to: they must be a
  // prefix of it. Nothing changes: the turn that the cut belongs to puts it in place, and it is
  // saved with that turn or not at all. Errors: "长度 %d 超过当前历史 %d 条",
  // "第 %d 条与当前历史不一致（必须是当前历史的前缀）", "解析第 %d 条: %w". A history that is not
  // known (MissingHistory) takes the messages as they are. Under the turn claim.
  base::Result<std::vector<llm::Message>> HistoryCut(const std::vector<std::string>& messages);

  // The next stream-event sequence number of the conversation: 1, 2, 3 ... from its load on.
  int64_t NextSeq() { return seq_.fetch_add(1) + 1; }

 private:
  std::string RespID(int64_t n) const;
  // Removes the session files, but `kept` (the one the newest snapshot, numbered `newest`, names),
  // that no load reads any more: those named by no snapshot, and those holding no more than the
  // newest snapshot that names them recorded. A file that holds more (another writer's turn, a
  // killed turn's), one another store writes, and every file where a snapshot that names none (an
  // older build's) or cannot be read stands in the way, stay. Part of RestoreSaved.
  void RemoveUnrecordedHistories(int64_t newest, const std::string& kept);

  // Constant after construction.
  const std::string id_;
  const std::string dir_;
  const std::shared_ptr<agent::Harness> h_;
  const std::shared_ptr<agent::Agent> root_;
  const std::shared_ptr<BridgeSlot> bridges_;

  // Changed only under the turn claim.
  SessionMeta meta_;
  std::vector<std::string> client_tools_;
  std::set<std::string> known_client_;

  // The meta file as last written: the policy route changes its policy without the claim.
  base::Mutex meta_file_mu_;
  SessionMeta written_ VYX_GUARDED_BY(meta_file_mu_);

  std::atomic<bool> archived_;
  std::atomic<int64_t> client_fp_;
  std::atomic<int64_t> seq_{0};

  std::string start_notice_;
  std::string model_choice_;
  std::string effort_choice_;

  base::Mutex mu_;
  std::string loaded_digest_ VYX_GUARDED_BY(mu_);
  HistoryMark saved_ VYX_GUARDED_BY(mu_);
  std::string missing_history_ VYX_GUARDED_BY(mu_);  // see MissingHistory
  bool busy_ VYX_GUARDED_BY(mu_) = false;
  uint64_t claim_gen_ VYX_GUARDED_BY(mu_) = 0;
  std::function<void()> cancel_ VYX_GUARDED_BY(mu_);
  uint64_t cancel_pending_ VYX_GUARDED_BY(mu_) = 0;  // the claim whose turn is to begin cancelled
  base::CondVar settled_;                            // a turn ended or a claim was freed
  int64_t cur_seq_ VYX_GUARDED_BY(mu_) = 0;
  int64_t prev_seq_ VYX_GUARDED_BY(mu_) = 0;  // the tail before the last NextResp
  // Numbers at or below it never come again: kIssuedFile as loaded, and every retired id.
  int64_t reuse_floor_ VYX_GUARDED_BY(mu_) = 0;
  int64_t issued_ VYX_GUARDED_BY(mu_) = 0;    // what kIssuedFile holds now
};

// Splits a response id "resp_<sid>_<n>" into the conversation id and the number (decimal above 0;
// a sign and leading zeros accepted). Error "malformed response id".
base::Result<std::pair<std::string, int64_t>> ParseRespID(std::string_view id);
// The greatest snapshot number in a conversation folder's responses/ (names "N.json" or "N"); 0
// when none or no such folder; the error when the folder cannot be read.
base::Result<int64_t> ScanMaxSeq(const std::string& dir);
// True for 16 lower-case hexadecimal characters.
bool ValidSID(std::string_view id);

// Both texts parse as JSON and are equal as values (objects whatever their key order, numbers as
// doubles); false when either does not parse.
bool JsonSemanticallyEqual(std::string_view a, std::string_view b);
// A message from its wire form: "role", "content" (a string, null, or a list of content parts),
// "tool_calls", "tool_call_id", "name". Errors "content 数组: %w", "content 字符串: %w" or the
// parser's.
base::Result<llm::Message> WireToMessage(std::string_view text);

}  // namespace vyx::server
