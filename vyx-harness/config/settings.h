// The parsed settings file: model providers and the default model, workspace policy, limits,
// plugins and the sections of the WeChat channel and the wiki task node. A Settings value belongs to
// the caller that loaded it; there is no shared copy and no locking. Not for concurrent mutation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vyx::config {

// A configured model provider.
struct Provider {
  std::string type;      // "type": a label of the provider's kind for the front ends; omitted empty
  std::string base_url;  // "base_url": always written
  std::string api_key;   // "api_key": omitted empty; a secret, never logged or shown in errors
  std::vector<std::string> models;  // "models": omitted empty

  // Appends model unless the list already holds it exactly; true when appended.
  bool AddModel(std::string_view model);

  base::OrderedJson ToJson() const;
  // Unknown keys are ignored; null reads as empty. Errors name the offending key, never a value.
  static base::Result<Provider> FromJson(const base::Json& json);

  bool operator==(const Provider&) const = default;
};

// A configured plugin; every key omitted when empty.
struct Plugin {
  std::string name;                  // "name"
  std::vector<std::string> command;  // "command": program and arguments
  std::string url;                   // "url"
  std::string token;                 // "token": a secret
  int64_t timeout = 0;               // "timeout": seconds

  base::OrderedJson ToJson() const;
  static base::Result<Plugin> FromJson(const base::Json& json);

  bool operator==(const Plugin&) const = default;
};

// The WeChat channel section; both keys omitted when empty.
struct Weixin {
  std::vector<std::string> allow_senders;  // "allow_senders"
  std::string policy;                      // "policy"

  base::OrderedJson ToJson() const;
  static base::Result<Weixin> FromJson(const base::Json& json);

  bool operator==(const Weixin&) const = default;
};

// The wiki task node section; every key omitted when empty.
struct WikiNode {
  std::string url;                // "url"
  std::string token;              // "token": a secret
  std::string name;               // "name"
  std::vector<std::string> caps;  // "caps"
  int64_t interval = 0;           // "interval": seconds
  std::string workspace;          // "workspace"
  int64_t max_steps = 0;          // "max_steps"

  base::OrderedJson ToJson() const;
  static base::Result<WikiNode> FromJson(const base::Json& json);

  bool operator==(const WikiNode&) const = default;
};

// One row of Settings::ListModels.
struct ModelEntry {
  std::string provider;
  std::string model;
  bool is_default = false;  // "default" equals provider + "/" + model exactly

  bool operator==(const ModelEntry&) const = default;
};

// A reference split at its first "/": "a/b/c" gives ("a", "b/c"); "x" gives ("x", "").
struct ProviderModel {
  std::string provider;
  std::string model;
};
ProviderModel SplitDefault(std::string_view text);

// The active model of the settings. `entry` is empty when `name` is no configured provider.
struct ActiveModel {
  std::string name;
  std::optional<Provider> entry;
  std::string model;
};

// The outcome of resolving a model reference. `candidates` lists, in byte order, the providers
// that list an ambiguous bare model name (ResolveModelEx only).
struct ModelResolution {
  std::string provider;
  std::string model;
  bool found = false;
  std::vector<std::string> candidates;
};

// The settings file, keys in this order. Every key but "providers" is omitted when empty (empty
// text, 0, false, absent section); "plugins" only when absent, an empty list is written as [];
// "mouse" whenever set.
struct Settings {
  std::map<std::string, Provider> providers;  // "providers": by name, byte order; always written
  std::string default_model;                  // "default": provider + "/" + model
  std::optional<bool> mouse;                  // "mouse": absent means no preference
  std::string system_prompt;                  // "system_prompt"
  int64_t max_steps = 0;                      // "max_steps": <= 0 keeps the agent's limit
  std::string policy;                         // "policy": workspace policy words
  bool auto_approve = false;                  // "auto_approve"
  bool orchestrator = false;                  // "orchestrator"
  int64_t compact_threshold = 0;              // "compact_threshold": 0 default, < 0 off
  std::string reasoning_effort;               // "reasoning_effort"
  // "plugins": absent (or null in the file) lets the plugin manager discover the plugins folder;
  // an empty list means no plugins.
  std::optional<std::vector<Plugin>> plugins;
  std::optional<Weixin> weixin;      // "weixin"
  std::optional<WikiNode> wikinode;  // "wikinode"

  // The record in file order. Keys that Settings does not know are not part of it.
  base::OrderedJson ToJson() const;
  // Reads a settings object; unknown keys are ignored, null reads as absent or empty, a null or
  // absent "providers" as an empty map. Errors name the offending key, never a value.
  static base::Result<Settings> FromJson(const base::Json& json);

  // Writes the settings file (see file.h).
  base::Status Save() const;

  // The provider and model of "default": a configured provider with that model, or its first model
  // when the model part is empty; otherwise the first provider by name with its first model; with no
  // provider at all, the name "default" with no entry and no model.
  ActiveModel Active() const;

  // Resolves "provider/model" (exact, listed models only) or a bare model name (the default
  // provider's first, then the only provider listing it; several give candidates). Empty references
  // are not found.
  ModelResolution ResolveModelEx(std::string_view ref) const;
  // ResolveModelEx without candidates.
  ModelResolution ResolveModel(std::string_view ref) const;

  std::vector<std::string> SortedProviderNames() const;
  // Every provider by name, each model in stored order.
  std::vector<ModelEntry> ListModels() const;

  bool operator==(const Settings&) const = default;
};

// Every top-level key that Settings reads and writes, in file order.
const std::vector<std::string>& SettingsKeys();

}  // namespace vyx::config
