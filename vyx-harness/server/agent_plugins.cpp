// The plugin settings routes: the "plugins" list of the settings file and the executables that
// the plugin manager would discover without it. Tokens never leave here.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "vyx-harness/config/address_secret.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/config/settings.h"
#include "vyx-harness/ors/fields.h"
#include "vyx-harness/plugin/manager.h"
#include "vyx-harness/server/api.h"
#include "vyx-harness/server/http_surface.h"
#include "vyx-harness/server/server.h"
#include "vyx-harness/server/settings_raw.h"

namespace vyx::server {

namespace http = base::http;
using base::OrderedJson;
using base::TrimSpace;

namespace {

struct PluginDTO {
  std::string name;
  std::vector<std::string> command;
  std::string url;
  std::string token;  // never in answers
  int64_t timeout = 0;
  bool has_token = false;  // "hasToken"
};

struct PluginsDTO {
  std::optional<bool> explicit_list;  // "explicit"
  std::vector<PluginDTO> plugins;
  bool plugins_given = false;  // the body held "plugins" (not null)
};

base::Status FromJson(std::string_view text, PluginDTO* out) {
  VYX_ASSIGN_OR_RETURN(ors::Fields f, ors::Fields::Parse(text, "plugin"));
  VYX_RETURN_IF_ERROR(f.Get("name", &out->name));
  VYX_RETURN_IF_ERROR(f.Get("command", &out->command));
  VYX_RETURN_IF_ERROR(f.Get("url", &out->url));
  VYX_RETURN_IF_ERROR(f.Get("token", &out->token));
  VYX_RETURN_IF_ERROR(f.Get("timeout", &out->timeout));
  return f.Get("hasToken", &out->has_token);
}

// The fields that a PUT reads; "path", "dir", "discovered" and "writable" are answers only.
base::Status FromJson(std::string_view text, PluginsDTO* out) {
  VYX_ASSIGN_OR_RETURN(ors::Fields f, ors::Fields::Parse(text, "plugin settings"));
  VYX_RETURN_IF_ERROR(f.Get("explicit", &out->explicit_list));
  auto plugins = f.Raw("plugins");
  out->plugins_given = plugins && *plugins != "null";
  return f.GetList("plugins", &out->plugins);
}

OrderedJson ToJson(const PluginDTO& p) {
  OrderedJson j = OrderedJson::object();
  j["name"] = p.name;
  j["command"] = p.command;
  j["url"] = p.url;
  j["token"] = "";
  j["timeout"] = p.timeout;
  j["hasToken"] = p.has_token;
  return j;
}

// The stored "plugins" entries (the vyxh plugin entries of the file); a value that does not read
// as such a list gives none.
std::vector<config::Plugin> StoredPlugins(const RawSettings& raw) {
  auto it = raw.find("plugins");
  if (it == raw.end()) return {};
  auto value = base::ParseJson(it->second);
  if (!value || !value->is_array()) return {};
  std::vector<config::Plugin> out;
  for (const auto& entry : *value) {
    auto plugin = config::Plugin::FromJson(entry);
    if (!plugin) return {};
    out.push_back(std::move(*plugin));
  }
  return out;
}

// The body's entries as they are written, trimmed, tokens not yet settled.
std::vector<config::Plugin> TrimmedEntries(const std::vector<PluginDTO>& body) {
  std::vector<config::Plugin> out;
  for (const auto& p : body) {
    config::Plugin entry;
    entry.name = TrimSpace(p.name);
    entry.url = TrimSpace(p.url);
    entry.timeout = p.timeout;
    for (const auto& arg : p.command) {
      std::string trimmed = TrimSpace(arg);
      if (!trimmed.empty()) entry.command.push_back(std::move(trimmed));
    }
    entry.token = TrimSpace(p.token);
    out.push_back(std::move(entry));
  }
  return out;
}

// What the plugin manager would skip: an entry with neither a command nor a URL, a URL that is no
// http(s) URL, a negative time-out, a second entry of one name.
std::optional<Refusal> CheckPlugins(const std::vector<config::Plugin>& entries) {
  std::set<std::string> names;
  for (size_t i = 0; i < entries.size(); ++i) {
    const config::Plugin& e = entries[i];
    const std::string field = fmt::format("plugins[{}]", i);
    if (e.command.empty() && e.url.empty()) return Refusal{field, "neither \"command\" nor \"url\" is given"};
    if (auto st = CheckAddress(e.url); !st) return Refusal{field + ".url", st.error().Message()};
    if (e.timeout < 0) return Refusal{field + ".timeout", "must not be negative (0 keeps the default)"};
    std::string name = plugin::PluginName(e);
    if (!names.insert(name).second) {
      return Refusal{field + ".name", fmt::format("plugin {} is given twice", base::Quote(name))};
    }
  }
  return std::nullopt;
}

}  // namespace

void Server::HandleAgentPluginsGet(const http::ServerRequest&, http::ServerResponse& w) {
  const std::string path = config::Path();
  const bool writable = SettingsWritable(path);
  auto raw = ReadSettingsRaw(false);
  if (!raw) return WriteError(w, 500, "server_error", raw.error().Message());
  OrderedJson plugins = OrderedJson::array();
  for (const auto& p : StoredPlugins(*raw)) {
    PluginDTO dto;
    dto.name = p.name;
    dto.command = p.command;
    // Credentials in the URL are a secret like the token: shown without them, kept on a write
    // that sends the shown form back.
    dto.url = base::http::RedactUrl(p.url);
    dto.timeout = p.timeout;
    dto.has_token = !TrimSpace(p.token).empty();
    plugins.push_back(ToJson(dto));
  }
  OrderedJson discovered = OrderedJson::array();
  for (const auto& p : plugin::DiscoverPlugins()) discovered.push_back(p.name);
  OrderedJson out = OrderedJson::object();
  out["path"] = path;
  out["dir"] = plugin::PluginDir();
  out["explicit"] = raw->count("plugins") != 0;
  out["plugins"] = std::move(plugins);
  out["discovered"] = std::move(discovered);
  out["writable"] = writable;
  WriteJSON(w, 200, out);
}

void Server::HandleAgentPluginsPut(const http::ServerRequest& r, http::ServerResponse& w) {
  PluginsDTO in;
  if (!DecodeJSON(w, r, &in, kBodyLimit)) return;
  // A list without "explicit" would read as "no list" and delete every configured plugin.
  if (in.plugins_given && !in.explicit_list) {
    return WriteError(w, 400, "invalid_request",
                      "missing key \"explicit\": a body with \"plugins\" must say whether the list is explicit",
                      "explicit");
  }
  const bool explicit_list = in.explicit_list.value_or(false);
  std::vector<config::Plugin> entries = TrimmedEntries(in.plugins);
  if (explicit_list) {
    if (auto refused = CheckPlugins(entries)) return WriteRefusal(w, *refused);
  }
  base::MutexLock lock(settings_mu_);
  auto raw = ReadSettingsRaw(true);
  if (!raw) return WriteError(w, 500, "server_error", raw.error().Message());
  if (!explicit_list) {
    raw->erase("plugins");  // the plugin manager then discovers the plugins folder
  } else {
    const auto stored = StoredPlugins(*raw);
    OrderedJson list = OrderedJson::array();
    for (auto& entry : entries) {
      for (const auto& s : stored) {
        if (TrimSpace(s.name) != entry.name) continue;
        if (entry.url != s.url && entry.url == base::http::RedactUrl(s.url)) entry.url = s.url;
        if (entry.token.empty()) entry.token = config::SecretFor(s.token, s.url, entry.url);
        break;
      }
      list.push_back(entry.ToJson());
    }
    (*raw)["plugins"] = base::WriteJson(list, base::JsonStyle{.escape_html = false});
  }
  if (auto st = WriteSettingsRaw(*raw); !st) return WriteError(w, 500, "server_error", st.error().Message());
  WriteJSON(w, 200, OrderedJson{{"ok", true}});
}

}  // namespace vyx::server
