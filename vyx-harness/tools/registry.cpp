/*
 * Keeps two layers of tool data: a process-wide table of built-in definitions, parsed from
 * embedded JSON on first use, and the per-registry maps that bind names to handlers, extra
 * definitions and switches. A tool has to be registered before Execute can run it, and Execute
 * looks up the handler under the lock but runs it after release. Listing, lookup and execution
 * share one test for whether a name is switched off, so what the model is offered matches what a
 * call accepts at that moment. Built-in names and added names never overlap, because both ways of
 * adding a definition refuse a built-in name.
 */
#include "vyx-harness/tools/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/mutex.h"
#include "base/text.h"
#include "vyx-harness/tools/tools_json.h"

namespace vyx::tools {

Result TextResult(std::string text) {
  Result r;
  r.text = std::move(text);
  return r;
}

base::Error InvalidArgumentsError(std::string_view arguments, const base::Error& cause) {
  return base::Wrap(cause, "invalid arguments {}", base::Quote(arguments));
}

// Blank input yields an empty object, so a call without arguments decodes like "{}". The error
// quotes the text as it came in, not the trimmed copy.
base::Result<base::Json> DecodeJSON(std::string_view arguments) {
  std::string trimmed = base::TrimSpace(arguments);
  if (trimmed.empty()) return base::Json::object();
  auto parsed = base::ParseJson(trimmed);
  if (!parsed) return base::Err(InvalidArgumentsError(arguments, parsed.error()));
  return std::move(*parsed);
}

// Stops at the first bad entry and returns no partial table. Positions in the errors count from
// zero, so the second entry is reported as "entry 1".
base::Result<std::vector<llm::Tool>> ParseToolDefinitions(std::string_view document) {
  VYX_ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(document));
  if (!doc.is_array()) return base::Errf("the document is a JSON {}, not an array", JsonKindName(doc));
  std::vector<llm::Tool> tools;
  tools.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const base::Json& entry = doc[i];
    if (!entry.is_object()) return base::Errf("entry {} is a JSON {}, not an object", i, JsonKindName(entry));
    llm::Tool tool;
    base::Status s = ReadField(entry, "name", &tool.name);
    // Runs only if the name was read, so the error wrapped below is that of the first field that
    // failed.
    if (s) s = ReadField(entry, "description", &tool.description);
    if (!s) return base::Err(base::Wrap(s.error(), "entry {}", i));
    const base::Json* params = FindField(entry, "parameters");
    // Missing and null parameters are both accepted and leave the tool's default in place; any
    // other value that is not an object is refused.
    if (params != nullptr && !params->is_null()) {
      if (!params->is_object()) return base::Errf("entry {}: parameters is a JSON {}, not an object", i, JsonKindName(*params));
      tool.parameters = *params;
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

namespace {

// A parse failure ends the process here, so callers of BuiltinTools never have to handle a missing
// or half-read table.
std::vector<llm::Tool> LoadEmbedded() {
  auto parsed = ParseToolDefinitions(EmbeddedToolsJson());
  if (!parsed) {
    std::fprintf(stderr, "tools: parse embedded tools.json: %s\n", parsed.error().what());
    std::abort();
  }
  return std::move(*parsed);
}

}  // namespace

const std::vector<llm::Tool>& BuiltinTools() {
  // Parsed on first use, not at program start: commands without tools (version, the first frame
  // of the full screen) skip it. The document is embedded at build time and registry_test reads it.
  static const std::vector<llm::Tool> table = LoadEmbedded();
  return table;
}

const llm::Tool* FindBuiltin(std::string_view name) {
  const auto& table = BuiltinTools();
  // Finds the first entry whose name is not less than the wanted one; that entry may be a
  // different name or the end, hence the check that follows.
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const llm::Tool& t, std::string_view n) { return t.name < n; });
  if (it != table.end() && it->name == name) return &*it;
  // The document is kept sorted, but a linear scan keeps lookups right if it is not.
  for (const auto& t : table) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

base::Status Registry::Register(const std::string& name, Handler handler) {
  if (FindBuiltin(name) == nullptr) return base::Errf("tools: unknown tool in spec: {}", name);
  base::WriterLock lock(mu_);
  // Replaces only the handler. A disabled mark or a gate set for this name earlier stays in force.
  handlers_[name] = std::move(handler);
  return base::Ok();
}

base::Status Registry::RegisterCustom(const std::string& name, std::string description,
                                      base::Json parameters, Handler handler) {
  if (name.empty()) return base::Errf("tools: custom tool definition needs a name");
  if (FindBuiltin(name) != nullptr) return base::Errf("tools: custom tool name conflicts with spec: {}", name);
  base::WriterLock lock(mu_);
  // Definition and handler change under one writer lock, so a reader never sees the new definition
  // with the old handler.
  custom_[name] = llm::Tool{name, std::move(description), std::move(parameters)};
  handlers_[name] = std::move(handler);
  // A plugin tool that takes over a client tool's name is no longer a client tool.
  client_.erase(name);
  return base::Ok();
}

base::Status Registry::RegisterClient(const std::string& name, std::string description, base::Json parameters) {
  if (name.empty()) return base::Errf("tools: client tool definition needs a name");
  if (FindBuiltin(name) != nullptr) return base::Errf("tools: client tool name conflicts with spec: {}", name);
  base::WriterLock lock(mu_);
  // A name with a handler that is not in client_ belongs to a plugin tool; a name in both is an
  // earlier client declaration and may be replaced. Testing and writing under the same lock leaves
  // no gap for another registration to take the name.
  if (handlers_.count(name) != 0 && client_.count(name) == 0) {
    return base::Errf("tools: client tool name conflicts with registered tool: {}", name);
  }
  custom_[name] = llm::Tool{name, std::move(description), std::move(parameters)};
  // The placeholder handler makes a client tool count as registered, so Has, Registered and Defs
  // include it without a special case.
  handlers_[name] = [](const base::Context&, std::string_view) -> base::Result<Result> {
    return TextResult(std::string(kClientPendingText));
  };
  client_.insert(name);
  return base::Ok();
}

// The caller must hold mu_. The gate is asked anew on each call, so its answer can change between
// two reads without any change to the registry. Either a closed gate or a disabled mark is enough
// to switch a name off.
bool Registry::OffLocked(const std::string& name) const {
  if (auto gate = gates_.find(name); gate != gates_.end() && !gate->second.allowed()) return true;
  auto it = disabled_.find(name);
  return it != disabled_.end() && it->second;
}

void Registry::Gate(const std::string& name, std::function<bool()> allowed, std::string refusal) {
  base::WriterLock lock(mu_);
  gates_[name] = GateRule{std::move(allowed), std::move(refusal)};
}

// Ignores gates and disabled marks, since a switched-off tool still owns its name. The lock is
// gone on return, so a later RegisterClient must still check for itself.
bool Registry::HeldByNonClient(const std::string& name) const {
  base::ReaderLock lock(mu_);
  return handlers_.count(name) != 0 && client_.count(name) == 0;
}

bool Registry::IsClient(const std::string& name) const {
  base::ReaderLock lock(mu_);
  if (OffLocked(name)) return false;
  return client_.count(name) != 0;
}

void Registry::Disable(const std::vector<std::string>& names) {
  base::WriterLock lock(mu_);
  for (const auto& n : names) disabled_[n] = true;
}

void Registry::EnableAll() {
  base::WriterLock lock(mu_);
  // Clears the disabled marks only; gates keep applying.
  disabled_.clear();
}

bool Registry::Has(const std::string& name) const {
  base::ReaderLock lock(mu_);
  return handlers_.count(name) != 0 && !OffLocked(name);
}

// Walks the definition tables rather than handlers_, which gives the order: with write, bash, zeta
// and alpha registered, the result is bash, write, alpha, zeta. No name can appear twice, because
// custom_ holds no built-in names.
std::vector<std::string> Registry::NamesLocked() const {
  std::vector<std::string> names;
  for (const auto& t : BuiltinTools()) {
    if (handlers_.count(t.name) != 0 && !OffLocked(t.name)) names.push_back(t.name);
  }
  // custom_ is a std::map, so its names already come in byte order.
  for (const auto& [name, def] : custom_) {
    if (handlers_.count(name) != 0 && !OffLocked(name)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> Registry::Registered() const {
  base::ReaderLock lock(mu_);
  return NamesLocked();
}

std::vector<llm::Tool> Registry::Defs() const {
  base::ReaderLock lock(mu_);
  std::vector<llm::Tool> defs;
  // Names and definitions come from one hold of the lock, so each name that is not built-in is
  // still a key of custom_ and at() finds it.
  for (const auto& name : NamesLocked()) {
    if (const llm::Tool* builtin = FindBuiltin(name)) {
      defs.push_back(*builtin);
    } else {
      defs.push_back(custom_.at(name));
    }
  }
  return defs;
}

Result Registry::Execute(const base::Context& ctx, const std::string& name, std::string_view arguments) const {
  Handler handler;
  bool off = false;
  std::string refusal;
  {
    base::ReaderLock lock(mu_);
    auto it = handlers_.find(name);
    // Copies the handler so that it outlives the lock: a registration that replaces it during the
    // call does not affect the copy being run.
    if (it != handlers_.end()) handler = it->second;
    off = OffLocked(name);
    auto disabled = disabled_.find(name);
    auto gate = gates_.find(name);
    // Picks the gate's own message only if the gate alone switched the name off. A disabled mark
    // wins, and the tool is then reported as unknown.
    if (off && gate != gates_.end() && !(disabled != disabled_.end() && disabled->second)) {
      refusal = gate->second.refusal;
    }
  }
  if (handler && !refusal.empty()) return Result{.text = "error: " + refusal, .images = {}, .err = refusal};
  if (!handler || off) {
    // Registered takes the lock itself, which works because the block above has released it. The
    // list is therefore a slightly later view than the lookup.
    std::string msg = "error: unknown tool " + base::Quote(name) + ", available: " + base::ListText(Registered());
    return Result{.text = msg, .images = {}, .err = msg};
  }

  std::string crash;
  try {
    base::Result<Result> out = handler(ctx, arguments);
    if (!out) {
      const std::string& m = out.error().Message();
      return Result{.text = "error: " + m, .images = {}, .err = m};
    }
    Result r = std::move(*out);
    // The error text is filled in before the check for no output, so a failure without text shows
    // its message instead of "(no output)". Text that came with an error is kept: "partial" with
    // err "cut" stays "partial".
    if (!r.err.empty() && r.text.empty()) r.text = "error: " + r.err;
    if (r.text.empty() && r.images.empty()) r.text = "(no output)";
    return r;
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown exception";
  }
  std::string msg = "error: tool " + base::Quote(name) + " panicked: " + crash;
  return Result{.text = msg, .images = {}, .err = msg};
}

}  // namespace vyx::tools
