// A folder of records, each naming one folder by its absolute path: what several processes note
// for every one of them to read. The harness and the desktop keep the data folders of every
// `vyxh server` of a settings home there (kServerDataRecords), so that each confinement hides
// them all. Every named folder has a record file of its own, so two writers never share a file.
// A record lasts as long as its folder: once the folder is gone, the next writer or reader
// removes the record (under the records' lock, which a writer holds from before its folder is
// looked at until its record is written), so records of folders long removed do not pile up.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The records of the servers' data folders, in the harness's settings home.
inline constexpr std::string_view kServerDataRecords = "server-data-folders";

// Notes folder (absolute and clean; it should exist) in records, made (mode 0700) where missing; a
// folder noted before is noted again in the same record. Removes the records of folders that are
// gone.
Status RecordFolder(const std::string& records, const std::string& folder);

// The folders noted in records that exist, each once, in the order of their records' names; none
// where records is missing. A record that does not name an absolute path is skipped. The records of
// folders that are gone are removed, unless a writer holds the lock meanwhile (they are skipped
// then).
std::vector<std::string> RecordedFolders(const std::string& records);

}  // namespace base
