// Which session file of a sessions folder was written last, as the data says. Each file a store
// makes carries its sequence ("sequence", EncodeSession): one above every sequence of the folder
// when it was made. The folder's record names the file the last save wrote (kLastWritten, the
// name alone, as the builds before sequences read and write it) and, beside it, that file's
// sequence and the greatest sequence handed out (kWrittenSequences, which those builds neither
// read nor change). A save writes the record before it changes a file the record does not name,
// so a kill between the two leaves a record of a file not changed yet, never a changed file the
// record does not know. The record is a hint, checked against the file it names; the files decide
// when it cannot be used, and files without a sequence (written by older builds, which keep the
// name alone) count as written last when they were written after the newest file that has one.
//
// Pure functions of the open folder; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace vyx::store {

// The folder's record of the session file written last: its name alone.
inline constexpr char kLastWritten[] = ".last-written";
// The numbers of the record: "NAME\nSEQUENCE\nTOP\n", the sequence counting only while NAME is
// the one kLastWritten gives.
inline constexpr char kWrittenSequences[] = ".last-written-sequences";

struct LastWritten {
  std::string name;       // of the file
  uint64_t sequence = 0;  // the file's sequence (0: it has none)
  uint64_t top = 0;       // the greatest sequence handed out in the folder
};

// An entry of a sessions folder that lists as a session: a name ending in ".json" that is not a
// folder, with its status (not followed: a link is a link).
struct SessionFile {
  std::string name;
  struct stat st {};
};

// The session files of the open folder dir_fd; the reason when it cannot be read (texts show the
// folder as shown_dir).
base::Result<std::vector<SessionFile>> SessionFiles(int dir_fd, const std::string& shown_dir);

// The folder's record: nothing when there is none, or when what is there is not a record (a link, a
// pipe, a folder, too long, not in its form: the files decide then); an error naming it when it
// cannot be read (out of descriptors, say), as a load cannot tell then what it would have said.
// A record of the builds that kept the numbers in kLastWritten ("NAME\nSEQUENCE\nTOP\n") reads
// as it did.
base::Result<std::optional<LastWritten>> ReadLastWritten(int dir_fd, const std::string& shown_dir);

// Puts the record in place: the numbers first, so that the greatest sequence is raised before a
// file holding it can appear, then the name. It need only outlast a kill of the process: after a machine crash a
// record that names an older file is set right by the files' own times (see NameWrittenLast).
base::Result<base::FileVersion> WriteLastWritten(int dir_fd, const std::string& shown_dir, const LastWritten& record);

// The sequence for a new session file of the folder: above the record's, or, without a record,
// above every file's.
base::Result<uint64_t> NextSequence(int dir_fd, const std::string& shown_dir);

// The session file written last: the file the record names when it holds the record's sequence,
// else the file with the greatest sequence; then, of the files written after it (by their time of
// writing) that the record cannot know (without a sequence, or with one above every sequence the
// record knows), the one written last. Where no file has a sequence, the newest by name (the
// order of Newer), as older builds pick. Nothing for a folder without session files; an error when
// the record cannot be read, or a file that cannot be read was not written before the one chosen
// (a file written before it, whatever it holds, is not the one written last).
base::Result<std::optional<std::string>> NameWrittenLast(int dir_fd, const std::string& shown_dir);

}  // namespace vyx::store
