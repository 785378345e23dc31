#include "vyx-harness/config/file.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "vyx-harness/config/address_secret.h"
#include "vyx-harness/config/atomic_write.h"
#include "vyx-harness/config/policy.h"

namespace vyx::config {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool IsSettingsKey(const std::string& key) {
  for (const std::string& k : SettingsKeys()) {
    if (k == key) return true;
  }
  return false;
}

// The top-level keys of the file on disk that Settings does not know, so that a save keeps what
// other writers put there. An unreadable or invalid file has none.
base::Json UnknownKeysOnDisk(const std::string& path) {
  base::Json extra = base::Json::object();
  auto data = base::ReadFile(path);
  if (!data) return extra;
  auto parsed = base::ParseJson(*data);
  if (!parsed || !parsed->is_object()) return extra;
  for (auto& [key, value] : parsed->items()) {
    if (!IsSettingsKey(key)) extra[key] = std::move(value);
  }
  return extra;
}

// Set once by PinHome, at start before any thread, then only read.
std::string& Pinned() {
  static auto* pinned = new std::string();
  return *pinned;
}

}  // namespace

std::string NamedHome() {
  std::string env = Env("VYX_HOME");
  if (!env.empty()) return env;
  std::string home = base::HomeDir();
  if (home.empty()) return ".vyx";
  return base::JoinPath(home, ".vyx");
}

std::string Home() {
  if (!Pinned().empty()) return Pinned();
  return NamedHome();
}

void PinHome() {
  if (!Pinned().empty()) return;
  // Fails only without a working folder to resolve a relative name against: left as named then.
  if (auto real = base::RealPathWalkUp(NamedHome())) Pinned() = *real;
}

std::string Path() { return base::JoinPath(Home(), "settings.json"); }

base::Result<Settings> LoadFileForUpdate() {
  std::string path = Path();
  Settings s;
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return s;
    return base::Err(base::Wrap(data.error(), "read {}", path));
  }
  auto parsed = base::ParseJson(*data);
  if (!parsed) return base::Err(base::Wrap(parsed.error(), "parse {}", path));
  auto loaded = Settings::FromJson(*parsed);
  if (!loaded) return base::Err(base::Wrap(loaded.error(), "parse {}", path));
  s = std::move(*loaded);
  // The normal form is kept in memory only; it reaches the file with the caller's next Save, so a
  // plain load never rewrites a file that other programs share.
  if (!s.policy.empty()) {
    std::string normal = NormalizePolicy(s.policy);
    if (normal != base::TrimSpace(s.policy)) s.policy = normal;
  } else {
    s.policy = "off";
  }
  return s;
}

base::Result<Connection> Load() {
  VYX_ASSIGN_OR_RETURN(Settings s, LoadFileForUpdate());
  ActiveModel active = s.Active();
  Connection c{active.name, kDefaultBaseURL, "", kDefaultModel};
  if (active.entry.has_value()) {
    if (!active.entry->base_url.empty()) c.base_url = active.entry->base_url;
    c.api_key = active.entry->api_key;
    if (!active.model.empty()) c.model = active.model;
  }
  if (std::string ref = Env("VYX_MODEL"); !ref.empty()) {
    ModelResolution r = s.ResolveModelEx(ref);
    if (r.found) {
      c.provider = r.provider;
      c.model = r.model;
    } else {
      ProviderModel pm = SplitDefault(ref);
      if (!pm.provider.empty() && !pm.model.empty() && s.providers.count(pm.provider) > 0) {
        c.provider = pm.provider;
        c.model = pm.model;
      } else {
        c.model = ref;
      }
    }
    if (c.provider != active.name) {
      if (auto it = s.providers.find(c.provider); it != s.providers.end()) {
        if (!it->second.base_url.empty()) c.base_url = it->second.base_url;
        c.api_key = it->second.api_key;
      }
    }
  }
  std::string url = Env("OPENAI_BASE_URL");
  std::string key = Env("OPENAI_API_KEY");
  // The environment's address gets the provider's stored key only when it is the stored address.
  if (!url.empty() && key.empty()) c.api_key = SecretFor(c.api_key, c.base_url, url);
  if (!url.empty()) c.base_url = url;
  if (!key.empty()) c.api_key = key;
  c.defaults_only = url.empty() && key.empty() && !base::FileExists(Path());
  return c;
}

base::Status Settings::Save() const {
  std::string path = Path();
  if (auto st = base::MkdirAll(base::DirName(path), 0755); !st) {
    return base::Err(base::Wrap(st.error(), "create config dir"));
  }
  base::OrderedJson out = ToJson();
  base::Json extra = UnknownKeysOnDisk(path);
  for (auto& [key, value] : extra.items()) out[key] = std::move(value);
  base::JsonStyle style;
  style.indent = 2;
  style.trailing_newline = true;
  return WriteFileAtomic(path, base::WriteJson(out, style), 0600);
}

}  // namespace vyx::config
