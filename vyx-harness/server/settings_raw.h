// The settings file as the agent settings routes edit it: a table of top-level keys to their JSON
// text, unparsed, so that a route replaces only its own keys and every other key (another program's
// section, a newer version's key) is written back as it was. Also the writability probe that the
// settings pages show. Stateless; any thread. Concurrent writers are coordinated by the caller.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_server.h"

namespace vyx::server {

// Top-level key -> the value's JSON text as written in the file.
using RawSettings = std::map<std::string, std::string>;

// The raw table of config::Path(). A missing file is an empty table; any other read failure is
// the error. Content that is not a JSON object (null counts as empty) is an empty table, or with
// for_write the error "parse PATH: CAUSE", so a writing route never replaces a file it cannot read.
base::Result<RawSettings> ReadSettingsRaw(bool for_write);

// Writes the table to config::Path(): the folder made (0755, with parents), two-space indent, keys
// in byte order, each kept value re-indented only, a final line end; atomic, mode 0600.
base::Status WriteSettingsRaw(const RawSettings& table);

// Whether path (a folder, or a file that may not exist yet) can be written: a folder is probed, an
// existing file opened for writing (never created or truncated), otherwise the parent folder is
// made and probed.
bool SettingsWritable(const std::string& path);
// Creates and removes a file ".vyx-write-test" + random digits in folder.
bool ProbeWritable(const std::string& folder);

// What a settings PUT refuses to write (400, the file unchanged): the field of the body, as in
// "providers[2].baseUrl", and why.
struct Refusal {
  std::string field;
  std::string reason;
};

// Answers 400 invalid_request "FIELD: REASON" with the field as its param.
void WriteRefusal(base::http::ServerResponse& w, const Refusal& refusal);

// Empty (the default address), or an absolute http:// or https:// URL; otherwise why not.
base::Status CheckAddress(std::string_view url);

// The skills folder: the settings home joined with "skills".
std::string SkillsDir();
// "非法技能名: NAME" for an empty name, ".", "..", one holding "/" or "\\" or a control character.
base::Status ValidSkillName(std::string_view name);

}  // namespace vyx::server
