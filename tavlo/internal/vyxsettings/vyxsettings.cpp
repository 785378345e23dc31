/*
 * Read-modify-write of a JSON settings file at the level of its top-level members. Transact reads
 * the file into a map of key to raw text, hands it to an edit callback and writes the map back;
 * Update narrows that callback to a parsed flag, and UpsertPlugin and RemovePlugin supply edits
 * that parse just the "plugins" value. An edit with nothing to do returns ErrSkipWrite, which
 * travels back as an error and becomes success without a write. write_mu is held from the read to
 * the write, so two edits in this process cannot undo each other.
 */
#include "tavlo/internal/vyxsettings/vyxsettings.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "tavlo/internal/atomicfile/atomicfile.h"

namespace tavlo::vyxsettings {
namespace {

base::Mutex write_mu;

struct Read {
  // The starting value covers the early returns in ReadSettings that set no state.
  ReadState state = ReadState::kUnreadable;
  std::string bytes;
  Members members;
};

Read ReadSettings(const std::string& path) {
  Read r;
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    r.state = bytes.error().Is(base::ErrorKind::kNotFound) ? ReadState::kMissing : ReadState::kUnreadable;
    return r;
  }
  // Stored before the checks, so an edit also sees the text of a file that is no object, such as
  // [1], with kUnreadable and no members.
  r.bytes = std::move(*bytes);
  // Only an object is a settings file; "null" would read as no members.
  if (base::TrimSpace(r.bytes).rfind('{', 0) != 0) return r;
  auto members = base::RawJsonMembers(r.bytes);
  if (!members) return r;
  for (const auto& m : *members) r.members[m.key] = std::string(m.raw);
  r.state = ReadState::kParsed;
  return r;
}

// The "plugins" list as objects (keys sorted, numbers in their shortest form when written).
base::Result<base::Json> PluginList(const std::string& raw) {
  auto list = base::ParseJson(raw);
  base::Status bad;
  if (!list) {
    bad = base::Err(list.error());
  } else if (!list->is_array()) {
    bad = base::Errf("cannot unmarshal {} into plugin list", base::JsonKind(*list));
  } else {
    for (const auto& entry : *list) {
      // A null entry passes, matches no name in Named and so stays in the list; a number or string
      // rejects the whole list.
      if (!entry.is_object() && !entry.is_null()) {
        bad = base::Errf("cannot unmarshal {} into plugin entry", base::JsonKind(entry));
        break;
      }
    }
  }
  if (!bad) return base::Err(base::Wrap(bad.error(), "settings.json plugins 数组解析失败"));
  return *list;
}

bool Named(const base::Json& entry, const std::string& name) {
  if (!entry.is_object()) return false;
  auto it = entry.find("name");
  return it != entry.end() && it->is_string() && it->get<std::string>() == name;
}

}  // namespace

const base::Error& ErrSkipWrite() {
  // Allocated once and never destroyed, so the reference stays valid even during static
  // destruction.
  static const base::Error* err = new base::Error("vyxsettings: 跳过写入");
  return *err;
}

base::Result<bool> Transact(const std::string& path, const TransactEdit& edit) {
  base::MutexLock lock(write_mu);
  Read r = ReadSettings(path);
  // The edit changes r.members in place; what it changed before a skip or an error is dropped with
  // r.
  if (auto st = edit(r.members, r.bytes, r.state); !st) {
    if (st.error().Is(ErrSkipWrite())) return false;
    return base::Err(st.error());
  }
  std::string out =
      base::WriteRawObject(r.members, base::JsonStyle{.indent = 2, .escape_html = true, .trailing_newline = true});
  // Bytes are compared, not meaning, so right values in another layout are still rewritten. For a
  // file that was not parsed an edit that succeeds does write: it creates a missing file and
  // replaces an unreadable one with the members alone, so edits must look at the state first.
  if (r.state == ReadState::kParsed && out == r.bytes) return false;
  VYX_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0755));
  VYX_RETURN_IF_ERROR(atomicfile::Write(path, out));
  return true;
}

base::Status Update(const std::string& path, const Edit& edit) {
  auto wrote = Transact(path, [&](Members& members, std::string_view, ReadState state) {
    return edit(members, state == ReadState::kParsed);
  });
  if (!wrote) return base::Err(wrote.error());
  return base::Ok();
}

std::optional<std::string> ExplicitPlugins(const Members& members) {
  auto it = members.find("plugins");
  if (it == members.end() || base::TrimSpace(it->second) == "null") return std::nullopt;
  return it->second;
}

Edit UpsertPlugin(const std::string& name, const std::vector<std::string>& command) {
  // Both arguments are captured by value, so the edit may outlive them and run more than once.
  return [name, command](Members& members, bool parsed) -> base::Status {
    auto raw = parsed ? ExplicitPlugins(members) : std::nullopt;
    // Without an explicit list vyxh discovers the plugins folder; that stays so.
    if (!raw) return base::Err(ErrSkipWrite());
    VYX_ASSIGN_OR_RETURN(base::Json list, PluginList(*raw));
    base::Json updated = {{"command", command}, {"name", name}};
    bool found = false;
    // The first match ends the search: a later entry of the same name keeps its old command,
    // whereas RemovePlugin drops them all.
    for (auto& entry : list) {
      if (!Named(entry, name)) continue;
      entry["name"] = name;
      entry["command"] = command;
      found = true;
      break;
    }
    if (!found) list.push_back(std::move(updated));
    members["plugins"] = base::WriteJson(list);
    return base::Ok();
  };
}

base::Result<bool> RemovePlugin(const std::string& path, const std::string& name) {
  bool removed = false;
  auto st = Update(path, [&](Members& members, bool parsed) -> base::Status {
    auto raw = parsed ? ExplicitPlugins(members) : std::nullopt;
    if (!raw) return base::Err(ErrSkipWrite());
    VYX_ASSIGN_OR_RETURN(base::Json list, PluginList(*raw));
    base::Json kept = base::Json::array();
    for (auto& entry : list) {
      if (!Named(entry, name)) kept.push_back(std::move(entry));
    }
    // Moving entries out empties them but leaves the length of list as it was, so equal sizes mean
    // that no entry matched. Skipping then also keeps the file from being reformatted.
    if (kept.size() == list.size()) return base::Err(ErrSkipWrite());
    members["plugins"] = base::WriteJson(kept);
    removed = true;
    return base::Ok();
  });
  if (!st) return base::Err(st.error());
  return removed;
}

}  // namespace tavlo::vyxsettings
