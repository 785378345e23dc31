// The model settings routes: providers, default model, step limit, mouse, policy; the probe of a
// provider's model list and the resolution of a model reference. Keys and tokens never leave here.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "vyx-harness/config/address_secret.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/config/policy.h"
#include "vyx-harness/config/settings.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/ors/fields.h"
#include "vyx-harness/server/api.h"
#include "vyx-harness/server/http_surface.h"
#include "vyx-harness/server/server.h"
#include "vyx-harness/server/settings_raw.h"
#include "vyx-harness/term/clip.h"

namespace vyx::server {

namespace http = base::http;
using base::OrderedJson;
using base::TrimSpace;

namespace {

constexpr auto kDetectTimeout = std::chrono::seconds(20);

struct ProviderDTO {
  std::string name;
  std::string type;
  std::string base_url;      // "baseUrl"
  std::string api_key;       // "apiKey": never in answers
  std::vector<std::string> models;
  bool has_key = false;      // "hasKey"
  std::string keep_key_from; // "keepKeyFrom": PUT only
};

struct ModelCfgDTO {
  std::string path;
  std::vector<ProviderDTO> providers;
  bool providers_given = false;   // a PUT body held "providers" (not null)
  std::string default_model;      // "default"
  bool writable = false;
  std::optional<int64_t> max_steps;  // "maxSteps"
  std::optional<bool> mouse;
  std::string policy;
};

struct DetectRequest {
  std::string name;
  std::string base_url;  // "baseUrl"
  std::string api_key;   // "apiKey"
};

base::Status FromJson(std::string_view text, ProviderDTO* out) {
  VYX_ASSIGN_OR_RETURN(ors::Fields f, ors::Fields::Parse(text, "provider"));
  VYX_RETURN_IF_ERROR(f.Get("name", &out->name));
  VYX_RETURN_IF_ERROR(f.Get("type", &out->type));
  VYX_RETURN_IF_ERROR(f.Get("baseUrl", &out->base_url));
  VYX_RETURN_IF_ERROR(f.Get("apiKey", &out->api_key));
  VYX_RETURN_IF_ERROR(f.Get("models", &out->models));
  VYX_RETURN_IF_ERROR(f.Get("hasKey", &out->has_key));
  return f.Get("keepKeyFrom", &out->keep_key_from);
}

base::Status FromJson(std::string_view text, ModelCfgDTO* out) {
  VYX_ASSIGN_OR_RETURN(ors::Fields f, ors::Fields::Parse(text, "model settings"));
  VYX_RETURN_IF_ERROR(f.Get("path", &out->path));
  auto providers = f.Raw("providers");
  out->providers_given = providers && *providers != "null";
  VYX_RETURN_IF_ERROR(f.GetList("providers", &out->providers));
  VYX_RETURN_IF_ERROR(f.Get("default", &out->default_model));
  VYX_RETURN_IF_ERROR(f.Get("writable", &out->writable));
  VYX_RETURN_IF_ERROR(f.Get("maxSteps", &out->max_steps));
  VYX_RETURN_IF_ERROR(f.Get("mouse", &out->mouse));
  return f.Get("policy", &out->policy);
}

base::Status FromJson(std::string_view text, DetectRequest* out) {
  VYX_ASSIGN_OR_RETURN(ors::Fields f, ors::Fields::Parse(text, "detect request"));
  VYX_RETURN_IF_ERROR(f.Get("name", &out->name));
  VYX_RETURN_IF_ERROR(f.Get("baseUrl", &out->base_url));
  return f.Get("apiKey", &out->api_key);
}

OrderedJson ToJson(const ProviderDTO& p) {
  OrderedJson j = OrderedJson::object();
  j["name"] = p.name;
  j["type"] = p.type;
  j["baseUrl"] = p.base_url;
  j["apiKey"] = p.api_key;
  j["models"] = p.models;
  j["hasKey"] = p.has_key;
  if (!p.keep_key_from.empty()) j["keepKeyFrom"] = p.keep_key_from;
  return j;
}

OrderedJson ToJson(const ModelCfgDTO& c) {
  OrderedJson providers = OrderedJson::array();
  for (const auto& p : c.providers) providers.push_back(ToJson(p));
  OrderedJson j = OrderedJson::object();
  j["path"] = c.path;
  j["providers"] = std::move(providers);
  j["default"] = c.default_model;
  j["writable"] = c.writable;
  j["maxSteps"] = c.max_steps ? OrderedJson(*c.max_steps) : OrderedJson(nullptr);
  j["mouse"] = c.mouse ? OrderedJson(*c.mouse) : OrderedJson(nullptr);
  j["policy"] = c.policy;
  return j;
}

// The stored value of key parsed, when it holds valid JSON.
std::optional<base::Json> StoredValue(const RawSettings& raw, const std::string& key) {
  auto it = raw.find(key);
  if (it == raw.end()) return std::nullopt;
  auto value = base::ParseJson(it->second);
  if (!value) return std::nullopt;
  return *value;
}

// The stored providers by name; a value that does not read as providers gives none.
std::map<std::string, config::Provider> StoredProviders(const RawSettings& raw) {
  auto value = StoredValue(raw, "providers");
  if (!value || !value->is_object()) return {};
  std::map<std::string, config::Provider> out;
  for (const auto& [name, entry] : value->items()) {
    auto provider = config::Provider::FromJson(entry);
    if (!provider) return {};
    out[name] = std::move(*provider);
  }
  return out;
}

// The stored key of the provider name for a provider at base_url: none when there is no such
// provider or its key was stored for another address.
std::string StoredKeyFor(const std::map<std::string, config::Provider>& stored, const std::string& name,
                         std::string_view base_url) {
  auto it = stored.find(name);
  return it == stored.end() ? std::string() : config::SecretFor(it->second.api_key, it->second.base_url, base_url);
}

// What the model settings page may not write: a provider without a name, with a NUL in it, or
// named twice (one would be lost), an address that is no http(s) URL, a negative step limit, a policy of unknown words
// (read as the workspace policy). A step limit or policy the file already holds is taken back
// as it is: the page sends the whole configuration with every edit.
std::optional<Refusal> CheckModels(const ModelCfgDTO& in, const RawSettings& raw) {
  std::set<std::string> names;
  for (size_t i = 0; i < in.providers.size(); ++i) {
    const ProviderDTO& p = in.providers[i];
    const std::string field = fmt::format("providers[{}]", i);
    const std::string name = TrimSpace(p.name);
    if (name.empty()) return Refusal{field + ".name", "every provider needs a name"};
    // A name is a key of the file and the first part of "provider/model"; a NUL cuts it wherever
    // it is passed on as a C string.
    if (name.find('\0') != std::string::npos) {
      return Refusal{field + ".name", "a provider name cannot hold a NUL character"};
    }
    if (!names.insert(name).second) {
      return Refusal{field + ".name", fmt::format("provider {} is given twice", base::Quote(name))};
    }
    if (auto st = CheckAddress(p.base_url); !st) return Refusal{field + ".baseUrl", st.error().Message()};
  }
  if (in.max_steps && *in.max_steps < 0) {
    auto stored = StoredValue(raw, "max_steps");
    if (!stored || !stored->is_number_integer() || stored->get<int64_t>() != *in.max_steps) {
      return Refusal{"maxSteps", "must not be negative (0 keeps the agent's own limit)"};
    }
  }
  if (std::string policy = TrimSpace(in.policy); !policy.empty() && !config::ValidPolicy(policy)) {
    auto stored = StoredValue(raw, "policy");
    if (!stored || !stored->is_string() || TrimSpace(stored->get<std::string>()) != policy) {
      return Refusal{"policy",
                     "must be \"off\" or \"read-workspace\" and/or \"write-workspace\" joined by \"|\""};
    }
  }
  return std::nullopt;
}

std::string RawText(std::string_view text) { return base::JsonQuote(text, false); }

}  // namespace

void Server::HandleAgentModelsGet(const http::ServerRequest&, http::ServerResponse& w) {
  ModelCfgDTO out;
  out.path = config::Path();
  out.writable = SettingsWritable(out.path);
  auto raw = ReadSettingsRaw(false);
  if (!raw) return WriteError(w, 500, "server_error", raw.error().Message());
  if (auto v = StoredValue(*raw, "default"); v && v->is_string()) out.default_model = v->get<std::string>();
  if (auto v = StoredValue(*raw, "max_steps"); v && v->is_number_integer()) out.max_steps = v->get<int64_t>();
  if (auto v = StoredValue(*raw, "mouse"); v && v->is_boolean()) out.mouse = v->get<bool>();
  if (auto v = StoredValue(*raw, "policy"); v && v->is_string()) out.policy = v->get<std::string>();
  for (const auto& [name, p] : StoredProviders(*raw)) {
    ProviderDTO dto;
    dto.name = name;
    dto.type = p.type;
    dto.base_url = p.base_url;
    dto.models = p.models;
    dto.has_key = !TrimSpace(p.api_key).empty();
    out.providers.push_back(std::move(dto));
  }
  WriteJSON(w, 200, ToJson(out));
}

void Server::HandleAgentModelsPut(const http::ServerRequest& r, http::ServerResponse& w) {
  ModelCfgDTO in;
  if (!DecodeJSON(w, r, &in, kBodyLimit)) return;
  // The body is the whole configuration: one without the provider list would delete every provider.
  if (!in.providers_given) {
    return WriteError(w, 400, "invalid_request",
                      "missing key \"providers\": the body replaces the whole model configuration", "providers");
  }
  base::MutexLock lock(settings_mu_);
  auto raw = ReadSettingsRaw(true);
  if (!raw) return WriteError(w, 500, "server_error", raw.error().Message());
  if (auto refused = CheckModels(in, *raw)) return WriteRefusal(w, *refused);
  const auto stored = StoredProviders(*raw);
  std::map<std::string, config::Provider> providers;
  for (const auto& p : in.providers) {
    std::string name = TrimSpace(p.name);
    config::Provider entry;
    entry.type = TrimSpace(p.type);
    entry.base_url = TrimSpace(p.base_url);
    for (const auto& m : p.models) {
      std::string model = TrimSpace(m);
      if (!model.empty()) entry.models.push_back(std::move(model));
    }
    entry.api_key = TrimSpace(p.api_key);
    if (entry.api_key.empty()) {
      std::string from = TrimSpace(p.keep_key_from);
      entry.api_key = StoredKeyFor(stored, !from.empty() && stored.count(from) != 0 ? from : name, entry.base_url);
    }
    providers[name] = std::move(entry);
  }
  OrderedJson object = OrderedJson::object();
  for (const auto& [name, p] : providers) object[name] = p.ToJson();
  (*raw)["providers"] = base::WriteJson(object, base::JsonStyle{.escape_html = false});
  // No default is no key, as the harness writes it itself: an empty "default" names no model.
  if (std::string dflt = TrimSpace(in.default_model); !dflt.empty()) {
    (*raw)["default"] = RawText(dflt);
  } else {
    raw->erase("default");
  }
  if (in.max_steps) (*raw)["max_steps"] = std::to_string(*in.max_steps);
  if (in.mouse) (*raw)["mouse"] = *in.mouse ? "true" : "false";
  if (std::string policy = TrimSpace(in.policy); !policy.empty()) {
    std::string stored;
    if (auto v = StoredValue(*raw, "policy"); v && v->is_string()) stored = v->get<std::string>();
    if (config::PolicyWidens(stored, policy) && !FromUser(r)) {
      return WriteError(w, 403, "permission_denied", std::string(kWidenRefusal), "policy");
    }
    (*raw)["policy"] = RawText(policy);
  }
  if (auto st = WriteSettingsRaw(*raw); !st) return WriteError(w, 500, "server_error", st.error().Message());
  WriteJSON(w, 200, OrderedJson{{"ok", true}});
}

void Server::HandleAgentModelsDetect(const http::ServerRequest& r, http::ServerResponse& w) {
  DetectRequest in;
  if (!DecodeJSON(w, r, &in, kBodyLimit)) return;
  const std::string name = TrimSpace(in.name);
  const std::string base_url = config::NormalAddress(in.base_url);
  if (base_url.empty()) return WriteError(w, 400, "invalid_request", "未配置 base_url", "baseUrl");
  std::string key = TrimSpace(in.api_key);
  if (key.empty()) {
    // A stored key goes only to the URL it was stored with, never to one the request names.
    if (auto raw = ReadSettingsRaw(false)) key = StoredKeyFor(StoredProviders(*raw), name, base_url);
  }
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kDetectTimeout);
  auto models = llm::NewClient(name, base_url, key, "")->ModelsRich(ctx);
  cancel();
  if (!models) {
    return WriteError(w, 502, "server_error", "探测失败: " + term::ClipRunes(models.error().Message(), 200));
  }
  OrderedJson ids = OrderedJson::array();
  OrderedJson rich = OrderedJson::array();
  for (const auto& m : *models) {
    ids.push_back(m.id);
    rich.push_back(OrderedJson{{"id", m.id}, {"ctxLen", m.ctx_len}});
  }
  WriteJSON(w, 200, OrderedJson{{"models", std::move(ids)}, {"modelsRich", std::move(rich)}});
}

void Server::HandleAgentModelsResolve(const http::ServerRequest& r, http::ServerResponse& w) {
  const std::string name = TrimSpace(r.Query("name"));
  // The file as it stands, without the normalising load: what the settings page shows is checked.
  std::optional<config::Settings> settings;
  auto text = base::ReadFile(config::Path());
  if (text) {
    auto json = base::ParseJson(*text);
    if (json) {
      auto parsed = config::Settings::FromJson(*json);
      if (parsed) settings = std::move(*parsed);
    }
  } else if (text.error().Is(base::ErrorKind::kNotFound)) {
    settings = config::Settings{};
  }
  OrderedJson out = OrderedJson::object();
  if (!settings) {
    out["status"] = "unreadable";
  } else if (name.empty()) {
    if (settings->default_model.empty()) {
      out["status"] = "no_default";
    } else {
      out["status"] = "ok";
      out["resolved"] = settings->default_model;
    }
  } else if (auto res = settings->ResolveModelEx(name); res.found) {
    out["status"] = "ok";
    out["resolved"] = res.provider + "/" + res.model;
  } else if (res.candidates.size() >= 2) {
    out["status"] = "ambiguous";
    out["candidates"] = res.candidates;
  } else {
    out["status"] = "not_found";
  }
  WriteJSON(w, 200, out);
}

}  // namespace vyx::server
