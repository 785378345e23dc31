// Saved sessions: one JSON file per conversation in ROOT/.vyx/sessions, named after the local time
// of its first save ("session-20060102-150405.json", then "-2", "-3" ... before ".json"). A Store
// remembers the file the current session writes to and the prompt cache key written with it.
// Thread-safe: one mutex guards the current file and the key, and is held through a whole save.
// Loading and listing take no lock; files are always replaced whole, so readers never see a
// partial session (but see SaveStep for one that reads for a whole step), and the first save of a
// session claims its name exclusively, so two stores (or processes) saving in the same second
// never share a file. Temporaries that killed saves left are looked for once, when the store first
// opens its folder. A store writes only a file it holds the lock of (a hidden lock file beside
// it, held while the file is current): a session another store or process writes is never
// continued, so nothing is written over it; a file that changed since this store wrote or read it
// (an older vyxh, which takes no lock, went on with it) is left as it is, and the save goes to a
// file of its own. Each new file carries its sequence in the folder, and every save records its
// file as the folder's session written last before it changes the file (see written_last.h), so a
// kill between the two never hides the save behind another session: LatestSessionFull loads the
// one the data says was written last, whatever the names say.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/opened_dir.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "vyx-harness/llm/message.h"
#include "vyx-harness/store/session_file.h"

namespace vyx::store {

// One listed session.
struct SessionInfo {
  std::string name;   // the file name
  std::string path;   // the full path
  std::string title;  // the session title, else the file name
  // The local time the file name carries; none for names outside the pattern.
  std::optional<std::chrono::system_clock::time_point> when;
};

// Reads a session file. A missing file is no session and no error; other read errors are returned
// as they are; invalid JSON is "解析会话 PATH: cause".
base::Result<LoadedSession> LoadSessionFull(const std::string& path);

// The title of a history: the first non-blank line, trimmed and cut to 60 characters plus "…", of
// the last user message (not a "[system notice]") that has one; "" when none has.
std::string SessionTitle(const std::vector<llm::Message>& messages);

class Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A store for root with no current file and no cache key. `clock` names new files (the system
  // clock when empty). Every file is reached through root's folder as it was opened (by the
  // session's start, or the first use of a root missing then), never through its path again: a
  // command that swaps the root for a link moves nothing the store reads or writes.
  explicit Store(std::string root, Clock clock = nullptr);
  explicit Store(std::shared_ptr<base::OpenedDir> root, Clock clock = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Removes the spare file of step saves, if one is left.
  ~Store();

  const std::string& Root() const { return root_->Path(); }
  // ROOT/.vyx/sessions, whatever the settings home is.
  std::string SessionsDir() const;

  // Writes the whole history to the current file, or, on the first save of a session, creates the
  // sessions folder (0755) and a new file under the first free name, which becomes current.
  // ".vyx" and "sessions" must be real folders: a symbolic link in place of either is refused
  // ("... is not a folder of its own ...") and nothing is written. Files
  // have mode 0600. A failed first save leaves no current file. A save of the same bytes as the
  // last one, with the file still there, writes nothing. Returns the current file's path.
  base::Result<std::string> SaveSession(const std::vector<llm::Message>& messages);
  // The same save of the messages that `lend` hands to its argument for the encoding only: a
  // holder that keeps its messages under its own lock lends them under it instead of copying them
  // (a history may hold tens of megabytes). The store's lock is held meanwhile.
  using MessagesLender = std::function<void(const std::function<void(const std::vector<llm::Message>&)>&)>;
  base::Result<std::string> SaveSession(const MessagesLender& lend);
  // A history as its holder lends it: the messages and their generation (see
  // agent::Agent::WithHistoryGeneration), under the holder's own lock, for the encoding only.
  using HistoryUse = std::function<void(const std::vector<llm::Message>&, uint64_t generation)>;
  using HistoryLender = std::function<void(const HistoryUse&)>;
  // Saves a history so that the save survives a kill of the process (a finished step): the file
  // is replaced whole as SaveSession replaces it, so no reader sees a part of it, but not flushed
  // to the disk. When the history only grew since this store wrote the file (the same generation
  // and cache key, no system message added), only the added messages are encoded and the rest is
  // copied as the file holds it; a history as the file holds it writes nothing. The file that a
  // step's save replaced stays as a spare (a temporary beside it), to which the next step's save
  // adds the last two steps' messages before swapping it in, so that a step costs neither a copy of
  // the file nor a new file. Only a file this store made, with no other name and holding no turn a
  // turn's end synced, is written in place; any other is copied. A reader that opened the file before one step's save and still reads
  // it at the next may find that save's records in place of the file's end.
  base::Result<std::string> SaveStep(const HistoryLender& lend);
  // SaveStep, lasting also through the machine going down (a turn's end): the file is synced to
  // the disk as SaveSession syncs it, and one that already holds the history is only synced. The
  // spare goes.
  base::Result<std::string> SaveTurn(const HistoryLender& lend);
  // Forgets the current file: the next save starts a new session file.
  void ResetCurrent();
  // Makes the file a loaded session was read from (a file of this store) the current file: a
  // resumed session is saved where it came from instead of beside it as a second entry. False when
  // another store (in this process or another) writes that file, or it changed since it was read:
  // then there is no current file, and the next save starts one of its own.
  bool Continue(const LoadedSession& loaded);
  // The key written with every later save.
  void SetCacheKey(std::string key);
  // The current file, "" before the first save and after ResetCurrent.
  std::string Current() const;
  // The current file's sequence, with which a save encodes it; 0 without one.
  uint64_t Sequence() const;
  // Whether the current file changed since this store wrote or read it (an older vyxh, which takes
  // no lock, went on with it): the next save goes to a file of its own.
  bool ChangedSince() const;
  // The SHA-256 (hex) of the bytes the current file holds as the last save wrote them (or found
  // them already written): of EncodeSession of its messages and key. "" before the first save,
  // after a failed one, after SaveStep and SaveTurn (which do not hash), and after ResetCurrent or
  // Continue.
  std::string SavedDigest() const;

  // The session file written last (NameWrittenLast), loaded as Load does. Nothing and no error when
  // there is none or no sessions folder. A folder, record or file that cannot be opened or read
  // (out of descriptors, a link in place of the folder) is an error, never an empty or older
  // history; a record that is not one (a link, a pipe, a broken one) leaves the choice to the files.
  base::Result<LoadedSession> LatestSessionFull() const;
  // A listed session's file, read from the sessions folder as opened; like LoadSessionFull, but a
  // link or another kind of file in its place is refused ("... is a symbolic link ...") unread.
  base::Result<LoadedSession> Load(const SessionInfo& info) const;
  // The first session that `fits`, looking at the file named `first` (when there is one) and then
  // at the others, written last first; nothing when none fits. Links and other kinds of file are
  // passed over unread; a file that cannot be read is the error.
  base::Result<std::optional<LoadedSession>> FindSession(const std::string& first,
                                                         const std::function<bool(const LoadedSession&)>& fits) const;
  // Removes the session file `path` (of this store) unless it is the current one.
  void Remove(const std::string& path);
  // Removes the session file `name` of the sessions folder unless it is the current one or another
  // store (in this process or another) writes it; true when removed.
  bool RemoveUnused(const std::string& name);

  // The sessions, newest first, at most n when n > 0: names with a time by that time and then by
  // their "-N" suffix ("session-T-2.json" after "session-T.json" is the newer), then the names
  // without a time in descending byte order. Never fails: an unreadable folder gives an empty list,
  // an unreadable file (a link among them: never followed) its name as title.
  std::vector<SessionInfo> ListSessions(int n) const;

 private:
  // What the current file holds as this store last wrote it with SaveStep or SaveTurn, for the
  // next of them to add to.
  struct Written {
    base::FileVersion version;
    uint64_t generation = 0;
    size_t messages = 0;  // the history's length, system messages included
    std::string cache_key;
    bool has_records = false;  // it ends with kSessionFileEnd
    bool lasts_crash = false;  // synced to the disk
  };
  // The file a step's save swapped out of the current file's place, kept under its temporary name:
  // the current file as it was one step's save before (its version and the history's length then).
  struct Spare {
    std::string name;  // in the sessions folder
    base::FileVersion version;
    size_t messages = 0;
  };

  // The sessions folder, opened (and made when `create`) without following a link at ".vyx" or
  // "sessions". The first time, the temporaries of session saves that a killed process left there
  // (older than a minute) are removed.
  base::Result<base::UniqueFd> OpenSessionsDir(bool create) const;
  // Makes a new file of data, whose sequence is `sequence`, under the first free name, recorded as
  // the one written last before it appears, and makes it current.
  base::Status ClaimNewFile(int dir_fd, const std::string& data, uint64_t sequence) VYX_REQUIRES(mu_);
  base::Result<std::string> SaveAndNote(const HistoryLender& lend, base::Lasts lasts);
  base::Result<std::string> SaveHistory(int dir_fd, const HistoryLender& lend, base::Lasts lasts) VYX_REQUIRES(mu_);
  // Puts `added` (EncodeAddedRecords) in place of the current file's end, or only syncs the file
  // when it is empty and the save must last a crash. False, with nothing written, when the file is
  // no longer the one written_ describes.
  base::Result<bool> AddToCurrent(int dir_fd, std::string_view added, base::Lasts lasts) VYX_REQUIRES(mu_);
  // Adds `added` (EncodeAddedRecords from the spare's length on) to the spare in place of its end
  // and swaps it with the current file. False when the spare is gone, no longer the one spare_
  // describes, has another name (a hard link) too, or cannot be swapped in; then it is forgotten
  // and the current file is as it was.
  base::Result<bool> AddToSpare(int dir_fd, std::string_view added) VYX_REQUIRES(mu_);
  // Removes the spare (opening the folder when dir_fd is -1) and forgets it.
  void DropSpare(int dir_fd = -1) VYX_REQUIRES(mu_);
  // Forgets the current file and lets its lock go, with the spare.
  void LeaveCurrent() VYX_REQUIRES(mu_);
  // Records the current file as the session written last, unless the record is still the one this
  // store wrote for it. Called before the file changes.
  base::Status NoteWritten(int dir_fd) VYX_REQUIRES(mu_);
  // Whether the current file is there and no longer as this store last wrote or read it.
  bool ChangedOutside(int dir_fd) const VYX_REQUIRES(mu_);

  const std::shared_ptr<base::OpenedDir> root_;
  const Clock clock_;
  mutable base::Mutex mu_;
  std::string cur_ VYX_GUARDED_BY(mu_);
  base::UniqueFd lock_ VYX_GUARDED_BY(mu_);  // holds cur_'s lock
  std::string saved_sum_ VYX_GUARDED_BY(mu_);  // SHA-256 of what the last save wrote to cur_
  std::optional<Written> written_ VYX_GUARDED_BY(mu_);
  std::optional<Spare> spare_ VYX_GUARDED_BY(mu_);  // only while written_ describes the current file
  std::optional<base::FileVersion> noted_ VYX_GUARDED_BY(mu_);  // the record as this store wrote it for cur_
  uint64_t cur_seq_ VYX_GUARDED_BY(mu_) = 0;                    // cur_'s sequence (0: none)
  // cur_ as this store last wrote it or read it when it went on with it; none when unknown.
  std::optional<base::FileVersion> cur_version_ VYX_GUARDED_BY(mu_);
  mutable std::atomic<bool> swept_{false};
  std::string cache_key_ VYX_GUARDED_BY(mu_);
};

// A store for root (the harness keeps one per session).
std::unique_ptr<Store> New(std::string root);

}  // namespace vyx::store
