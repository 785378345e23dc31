// A folder of records, each naming one folder by its absolute path: what several processes note
// for every one of them to read. The harness and the desktop keep the data folders of every
// `vyxh server` of a settings home there (kServerDataRecords), so that each confinement hides
// them all. Every named folder has a record file of its own, so two writers never share a file.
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

// Notes folder (absolute and clean) in records, made (mode 0700) where missing; a folder noted
// before is noted again in the same record.
Status RecordFolder(const std::string& records, const std::string& folder);

// The folders noted in records, each once, in the order of their records' names; none where
// records is missing. A record that does not name an absolute path is skipped.
std::vector<std::string> RecordedFolders(const std::string& records);

}  // namespace base
