/*
 * Reads and writes config.json and one index file per key inside the Store's folder. Loads go
 * straight to the file without a lock; saves create the folder and then pass through AtomicWrite,
 * which lets one writer in at a time. A missing file counts as nothing saved yet, not as an error.
 */
#include "tavlo/internal/appcfg/store.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "tavlo/internal/atomicfile/atomicfile.h"

namespace tavlo::appcfg {
namespace {

constexpr char kConfigFile[] = "config.json";

// Every write of this package, settings and indexes alike, goes through this one lock.
base::Status AtomicWrite(const std::string& path, std::string_view bytes) {
  static base::Mutex write_mu;
  base::MutexLock lock(write_mu);
  return atomicfile::Write(path, bytes);
}

}  // namespace

// Works by decoded character, so a multi-byte one becomes a single underscore and not one per
// byte: "a/é" gives "index-a__.json". An empty key gives "index-.json".
std::string IndexFileName(std::string_view key) {
  std::string name = "index-";
  while (!key.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(key);
    char32_t r = d.rune;
    bool keep = d.size == 1 && ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') ||
                                r == '_' || r == '-');
    name.push_back(keep ? static_cast<char>(r) : '_');
    key.remove_prefix(static_cast<size_t>(d.size));
  }
  return name + ".json";
}

base::Result<Config> Store::Load() const {
  auto text = base::ReadFile(base::JoinPath(dir, kConfigFile));
  if (!text) {
    // Only absence turns into the defaults here; another read failure is passed on as an error,
    // without a Config.
    if (text.error().Is(base::ErrorKind::kNotFound)) return Default();
    return base::Err(text.error());
  }
  auto parsed = base::ParseJson(*text);
  if (!parsed) return Default();
  return FromJson(*parsed);
}

base::Status Store::Save(const Config& config) const {
  VYX_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  base::JsonStyle style;
  style.indent = 2;
  return AtomicWrite(base::JoinPath(dir, kConfigFile), base::WriteJson(ToJson(config), style));
}

base::Result<std::string> Store::LoadIndex(std::string_view key) const {
  auto text = base::ReadFile(base::JoinPath(dir, IndexFileName(key)));
  if (!text) {
    // A key saved with empty text therefore reads the same as one never saved.
    if (text.error().Is(base::ErrorKind::kNotFound)) return std::string();
    return base::Err(text.error());
  }
  return *text;
}

base::Status Store::SaveIndex(std::string_view key, std::string_view text) const {
  VYX_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return AtomicWrite(base::JoinPath(dir, IndexFileName(key)), text);
}

}  // namespace tavlo::appcfg
