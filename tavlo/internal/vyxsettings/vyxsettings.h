// The desktop's editor of the harness settings file (settings.json of the settings home), which
// belongs to vyxh: only the "plugins" value changes, every other top-level value is kept as raw
// JSON, and nothing is written when the file is missing, unreadable, has no explicit plugin list,
// or would come out byte for byte the same. A written file has sorted top-level keys, two-space
// indentation and mode 0600, replaced atomically.
//
// Thread safety: any thread; one process-wide lock serialises every Transact. Nothing locks the
// file against vyxh, which replaces it whole too: the last writer wins.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo::vyxsettings {

// Each top-level key and its value as raw JSON text, exactly as it stood in the file.
using Members = std::map<std::string, std::string>;

enum class ReadState { kMissing, kParsed, kUnreadable };

// The error an edit returns to leave the file untouched; Transact turns it into success.
const base::Error& ErrSkipWrite();

using TransactEdit = std::function<base::Status(Members& members, std::string_view bytes, ReadState state)>;
// Reads the file, runs edit on its members and writes the result unless the edit failed (its
// error returned) or skipped, or a parsed file would not change. Returns whether it wrote.
base::Result<bool> Transact(const std::string& path, const TransactEdit& edit);

using Edit = std::function<base::Status(Members& members, bool parsed)>;
// Transact with parsed = the file was read as a JSON object.
base::Status Update(const std::string& path, const Edit& edit);

// An edit that sets "command" of the first entry named name (keeping its other keys) or appends
// {"command", "name"}; skips the write without an explicit list.
Edit UpsertPlugin(const std::string& name, const std::vector<std::string>& command);

// Drops every entry named name; whether one was removed. The last removal leaves "[]".
base::Result<bool> RemovePlugin(const std::string& path, const std::string& name);

// The raw "plugins" value when the key is present and not null.
std::optional<std::string> ExplicitPlugins(const Members& members);

}  // namespace tavlo::vyxsettings
