/*
 * Converts the settings file between JSON and records, and answers which provider and model a text
 * refers to. Reading goes top down: Settings::FromJson hands sections to the Read helpers with
 * their path, and the first error ends the read. Writing leaves out values equal to their
 * defaults, which reading then restores. The lookups work on the providers map, whose name order
 * decides the fallback provider and the order of candidates and rows.
 */
#include "vyx-harness/config/settings.h"

#include <algorithm>

#include "vyx-harness/config/json_fields.h"

namespace vyx::config {

using base::Json;
using base::OrderedJson;
using internal::Field;
using internal::ReadBool;
using internal::ReadInt;
using internal::ReadString;
using internal::ReadStrings;
using internal::TypeError;

namespace {

OrderedJson StringList(const std::vector<std::string>& items) {
  OrderedJson list = OrderedJson::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

// A record must be an object; null reads as the empty record. Readers below take `where`, the
// path of the record in the file, for their errors.
base::Status ExpectObject(const Json& json, const std::string& where) {
  if (json.is_object() || json.is_null()) return base::Ok();
  // An empty where means the record is the root, which has no path to show, so a fixed word stands
  // in.
  return base::Err(TypeError(where.empty() ? "settings" : where, "an object", json));
}

// Exact, case-sensitive comparison, so "GPT" does not match "gpt".
bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The first stored model serves as the provider's default, so the order of the models list carries
// meaning. An empty list gives an empty name.
std::string FirstModel(const Provider& p) { return p.models.empty() ? "" : p.models.front(); }

// Fills a local record field by field; an error discards it, so callers never see a half-read
// provider. With where "providers.x", a bad key is reported as "providers.x.base_url".
base::Result<Provider> ReadProvider(const Json& json, const std::string& where) {
  VYX_RETURN_IF_ERROR(ExpectObject(json, where));
  Provider p;
  if (json.is_null()) return p;
  VYX_RETURN_IF_ERROR(ReadString(json, "type", where, &p.type));
  VYX_RETURN_IF_ERROR(ReadString(json, "base_url", where, &p.base_url));
  VYX_RETURN_IF_ERROR(ReadString(json, "api_key", where, &p.api_key));
  VYX_RETURN_IF_ERROR(ReadStrings(json, "models", where, &p.models));
  return p;
}

base::Result<Plugin> ReadPlugin(const Json& json, const std::string& where) {
  VYX_RETURN_IF_ERROR(ExpectObject(json, where));
  Plugin p;
  if (json.is_null()) return p;
  VYX_RETURN_IF_ERROR(ReadString(json, "name", where, &p.name));
  VYX_RETURN_IF_ERROR(ReadStrings(json, "command", where, &p.command));
  VYX_RETURN_IF_ERROR(ReadString(json, "url", where, &p.url));
  VYX_RETURN_IF_ERROR(ReadString(json, "token", where, &p.token));
  // A missing timeout leaves the member's initial 0, which ToJson in turn omits.
  VYX_RETURN_IF_ERROR(ReadInt(json, "timeout", where, &p.timeout));
  return p;
}

base::Result<Weixin> ReadWeixin(const Json& json, const std::string& where) {
  VYX_RETURN_IF_ERROR(ExpectObject(json, where));
  Weixin w;
  if (json.is_null()) return w;
  VYX_RETURN_IF_ERROR(ReadStrings(json, "allow_senders", where, &w.allow_senders));
  VYX_RETURN_IF_ERROR(ReadString(json, "policy", where, &w.policy));
  return w;
}

base::Result<WikiNode> ReadWikiNode(const Json& json, const std::string& where) {
  VYX_RETURN_IF_ERROR(ExpectObject(json, where));
  WikiNode w;
  if (json.is_null()) return w;
  VYX_RETURN_IF_ERROR(ReadString(json, "url", where, &w.url));
  VYX_RETURN_IF_ERROR(ReadString(json, "token", where, &w.token));
  VYX_RETURN_IF_ERROR(ReadString(json, "name", where, &w.name));
  VYX_RETURN_IF_ERROR(ReadStrings(json, "caps", where, &w.caps));
  VYX_RETURN_IF_ERROR(ReadInt(json, "interval", where, &w.interval));
  VYX_RETURN_IF_ERROR(ReadString(json, "workspace", where, &w.workspace));
  VYX_RETURN_IF_ERROR(ReadInt(json, "max_steps", where, &w.max_steps));
  return w;
}

}  // namespace

// ---- Provider ----

bool Provider::AddModel(std::string_view model) {
  // Keeps a repeated add from producing duplicate rows. Lists read from a file are not checked
  // this way and may hold repeats.
  if (Contains(models, model)) return false;
  models.emplace_back(model);
  return true;
}

OrderedJson Provider::ToJson() const {
  OrderedJson j = OrderedJson::object();
  if (!type.empty()) j["type"] = type;
  j["base_url"] = base_url;
  if (!api_key.empty()) j["api_key"] = api_key;
  if (!models.empty()) j["models"] = StringList(models);
  return j;
}

// The empty path makes errors name the bare key, as in "type: expected a string", since the record
// stands alone here.
base::Result<Provider> Provider::FromJson(const Json& json) { return ReadProvider(json, ""); }

// ---- Plugin ----

OrderedJson Plugin::ToJson() const {
  OrderedJson j = OrderedJson::object();
  if (!name.empty()) j["name"] = name;
  if (!command.empty()) j["command"] = StringList(command);
  if (!url.empty()) j["url"] = url;
  if (!token.empty()) j["token"] = token;
  // Only 0 is left out; a negative timeout is written back as it is.
  if (timeout != 0) j["timeout"] = timeout;
  return j;
}

base::Result<Plugin> Plugin::FromJson(const Json& json) { return ReadPlugin(json, ""); }

// ---- Weixin ----

OrderedJson Weixin::ToJson() const {
  OrderedJson j = OrderedJson::object();
  if (!allow_senders.empty()) j["allow_senders"] = StringList(allow_senders);
  if (!policy.empty()) j["policy"] = policy;
  return j;
}

base::Result<Weixin> Weixin::FromJson(const Json& json) { return ReadWeixin(json, ""); }

// ---- WikiNode ----

OrderedJson WikiNode::ToJson() const {
  OrderedJson j = OrderedJson::object();
  if (!url.empty()) j["url"] = url;
  if (!token.empty()) j["token"] = token;
  if (!name.empty()) j["name"] = name;
  if (!caps.empty()) j["caps"] = StringList(caps);
  if (interval != 0) j["interval"] = interval;
  if (!workspace.empty()) j["workspace"] = workspace;
  if (max_steps != 0) j["max_steps"] = max_steps;
  return j;
}

base::Result<WikiNode> WikiNode::FromJson(const Json& json) { return ReadWikiNode(json, ""); }

// ---- Settings ----

const std::vector<std::string>& SettingsKeys() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. A key added to Settings has to be added here, in ToJson and in FromJson, at the same
  // position in the first two.
  static const std::vector<std::string> kKeys = {
      "providers", "default",           "mouse",            "system_prompt", "max_steps",
      "policy",    "auto_approve",      "orchestrator",     "compact_threshold",
      "reasoning_effort", "plugins",    "weixin",           "wikinode"};
  return kKeys;
}

// Insertion order is the file order. Omitted values equal the member defaults that FromJson starts
// from, so writing and reading back gives an equal Settings.
OrderedJson Settings::ToJson() const {
  OrderedJson j = OrderedJson::object();
  OrderedJson provs = OrderedJson::object();
  for (const auto& [name, p] : providers) provs[name] = p.ToJson();  // std::map: byte order
  j["providers"] = std::move(provs);
  if (!default_model.empty()) j["default"] = default_model;
  // Tests presence, not value: an explicit false is written, because it differs from having no
  // preference.
  if (mouse.has_value()) j["mouse"] = *mouse;
  if (!system_prompt.empty()) j["system_prompt"] = system_prompt;
  if (max_steps != 0) j["max_steps"] = max_steps;
  if (!policy.empty()) j["policy"] = policy;
  if (auto_approve) j["auto_approve"] = true;
  if (orchestrator) j["orchestrator"] = true;
  if (compact_threshold != 0) j["compact_threshold"] = compact_threshold;
  if (!reasoning_effort.empty()) j["reasoning_effort"] = reasoning_effort;
  // An engaged but empty list is written as [], which keeps "no plugins" distinct from an absent
  // key.
  if (plugins.has_value()) {
    OrderedJson list = OrderedJson::array();
    for (const Plugin& p : *plugins) list.push_back(p.ToJson());
    j["plugins"] = std::move(list);
  }
  if (weixin.has_value()) j["weixin"] = weixin->ToJson();
  if (wikinode.has_value()) j["wikinode"] = wikinode->ToJson();
  return j;
}

// Starts from defaults and overwrites what the JSON holds. Policy words and the default model are
// stored as text without checking that they are known or configured.
base::Result<Settings> Settings::FromJson(const Json& json) {
  VYX_RETURN_IF_ERROR(ExpectObject(json, ""));
  Settings s;
  if (json.is_null()) return s;
  if (auto it = json.find("providers"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) return base::Err(TypeError("providers", "an object", *it));
    for (const auto& [name, value] : it->items()) {
      // The provider's name becomes part of the path, so an error tells which entry is at fault. A
      // null entry still creates a provider, with empty fields.
      VYX_ASSIGN_OR_RETURN(Provider p, ReadProvider(value, "providers." + name));
      s.providers[name] = std::move(p);
    }
  }
  VYX_RETURN_IF_ERROR(ReadString(json, "default", "", &s.default_model));
  // ReadBool reports Ok for an absent key as well, so presence is tested first; otherwise s.mouse
  // would be set to false when the file says nothing.
  if (auto it = json.find("mouse"); it != json.end() && !it->is_null()) {
    bool mouse = false;
    VYX_RETURN_IF_ERROR(ReadBool(json, "mouse", "", &mouse));
    s.mouse = mouse;
  }
  VYX_RETURN_IF_ERROR(ReadString(json, "system_prompt", "", &s.system_prompt));
  VYX_RETURN_IF_ERROR(ReadInt(json, "max_steps", "", &s.max_steps));
  VYX_RETURN_IF_ERROR(ReadString(json, "policy", "", &s.policy));
  VYX_RETURN_IF_ERROR(ReadBool(json, "auto_approve", "", &s.auto_approve));
  VYX_RETURN_IF_ERROR(ReadBool(json, "orchestrator", "", &s.orchestrator));
  VYX_RETURN_IF_ERROR(ReadInt(json, "compact_threshold", "", &s.compact_threshold));
  VYX_RETURN_IF_ERROR(ReadString(json, "reasoning_effort", "", &s.reasoning_effort));
  if (auto it = json.find("plugins"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return base::Err(TypeError("plugins", "a list", *it));
    // Assigned to s.plugins after the loop even when empty, so [] gives an engaged empty list and
    // not an absent one.
    std::vector<Plugin> list;
    for (size_t i = 0; i < it->size(); ++i) {
      VYX_ASSIGN_OR_RETURN(Plugin p, ReadPlugin((*it)[i], "plugins[" + std::to_string(i) + "]"));
      list.push_back(std::move(p));
    }
    s.plugins = std::move(list);
  }
  // A null section stays absent, while {} gives a present section with default fields.
  if (auto it = json.find("weixin"); it != json.end() && !it->is_null()) {
    VYX_ASSIGN_OR_RETURN(s.weixin, ReadWeixin(*it, "weixin"));
  }
  if (auto it = json.find("wikinode"); it != json.end() && !it->is_null()) {
    VYX_ASSIGN_OR_RETURN(s.wikinode, ReadWikiNode(*it, "wikinode"));
  }
  return s;
}

ProviderModel SplitDefault(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {std::string(text), ""};
  // The slash itself is dropped. "p/" gives ("p", ""), the same as "p", and "/m" gives an empty
  // provider name.
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

// Returns a copy of the provider entry, so the result stays usable after the settings change.
ActiveModel Settings::Active() const {
  ProviderModel def = SplitDefault(default_model);
  if (auto it = providers.find(def.provider); it != providers.end()) {
    // A model named in default_model is taken without looking in the provider's list: "p/new"
    // gives "new" even if p does not list it.
    std::string model = def.model.empty() ? FirstModel(it->second) : def.model;
    return {it->first, it->second, model};
  }
  // The configured provider is unknown, so its model part is dropped too and the first provider's
  // own first model is used. An empty default_model normally ends up here as well.
  if (!providers.empty()) {
    const auto& [name, entry] = *providers.begin();
    return {name, entry, FirstModel(entry)};
  }
  return {"default", std::nullopt, ""};
}

ModelResolution Settings::ResolveModelEx(std::string_view ref) const {
  if (ref.empty()) return {};
  // Any slash makes the reference a qualified one. A model stored as "b/c" under provider "a" is
  // therefore found as "a/b/c", while "b/c" alone looks for a provider "b".
  if (ref.find('/') == std::string_view::npos) {
    std::string def_provider = SplitDefault(default_model).provider;
    // Checked before counting holders, so a name listed by several providers is not ambiguous when
    // the default provider is one of them.
    if (auto it = providers.find(def_provider);
        it != providers.end() && Contains(it->second.models, ref)) {
      return {it->first, std::string(ref), true, {}};
    }
    // With "m" listed by providers x and y, neither of them the default, holders is {x, y} and the
    // result is not found with both as candidates. With x alone it resolves to x.
    std::vector<std::string> holders;
    for (const auto& [name, p] : providers) {
      if (Contains(p.models, ref)) holders.push_back(name);
    }
    if (holders.size() == 1) return {holders.front(), std::string(ref), true, {}};
    if (holders.size() > 1) return {"", "", false, std::move(holders)};
    return {};
  }
  ProviderModel pm = SplitDefault(ref);
  // Unlike Active, a reference such as "p/" does not fall back to the provider's first model.
  if (pm.model.empty()) return {};
  auto it = providers.find(pm.provider);
  if (it == providers.end() || !Contains(it->second.models, pm.model)) return {};
  return {pm.provider, pm.model, true, {}};
}

ModelResolution Settings::ResolveModel(std::string_view ref) const {
  ModelResolution r = ResolveModelEx(ref);
  // An ambiguous name then looks the same as an unknown one: not found, with empty provider and
  // model.
  r.candidates.clear();
  return r;
}

std::vector<std::string> Settings::SortedProviderNames() const {
  std::vector<std::string> names;
  names.reserve(providers.size());
  // The map already iterates by name, so no sort is needed.
  for (const auto& entry : providers) names.push_back(entry.first);
  return names;
}

std::vector<ModelEntry> Settings::ListModels() const {
  std::vector<ModelEntry> rows;
  for (const auto& [name, p] : providers) {
    for (const std::string& model : p.models) {
      // Compares the whole text, so a default of just "p" marks no row, although Active would pick
      // p's first model.
      rows.push_back({name, model, default_model == name + "/" + model});
    }
  }
  return rows;
}

}  // namespace vyx::config
