// The tool table of one agent, and the process-wide table of built-in tool definitions.
//
// Built-in tools are defined by the embedded document tools.json (parsed once at program start; a
// broken document aborts the program) and can only be registered under its names. Plugin tools
// (custom) and tools that the harness's caller runs itself (client) bring their own definitions.
// Execute never fails: unknown names, handler errors and handler crashes all become results whose
// text begins with "error: ".
//
// Thread safety: every method may be called from any task. Handlers run outside the registry's lock,
// so they may run concurrently with each other and with registrations.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "vyx-harness/llm/message.h"
#include "vyx-harness/tools/args.h"

namespace vyx::tools {

// An image of a tool result: media type ("image/png") and the bytes in standard base64.
struct Image {
  std::string mime;
  std::string b64;

  bool operator==(const Image&) const = default;
};

// What a tool returns to the model. err is empty on success, else the failure message.
struct Result {
  std::string text;
  std::vector<Image> images;
  std::string err;

  bool operator==(const Result&) const = default;
};

// A tool: the call's context and its JSON argument text in, a Result or an error out. An error
// replaces the whole result with "error: " + its message.
using Handler = std::function<base::Result<Result>(const base::Context& ctx, std::string_view arguments)>;

// A Result with only the text set.
Result TextResult(std::string text);

// Parses a call's argument text as JSON: blank space trimmed, an empty text read as "{}". Fails
// with "invalid arguments %q: %w" (the untrimmed text quoted, the parser's error as the cause).
base::Result<base::Json> DecodeJSON(std::string_view arguments);

// Decodes the argument text into a record: parses as above, then calls FromJson(json, target),
// found by argument-dependent lookup, which reads the keys it knows (see args.h) and ignores the
// rest. A top-level value that is not an object (other than null) is refused. Any failure reads
// "invalid arguments %q: %w".
template <typename T>
base::Status DecodeJSON(std::string_view arguments, T* target);

// "invalid arguments %q: %w" with the cause kept reachable.
base::Error InvalidArgumentsError(std::string_view arguments, const base::Error& cause);

// The built-in definitions in document order (sorted by name).
const std::vector<llm::Tool>& BuiltinTools();
// The built-in definition of name, or nullptr.
const llm::Tool* FindBuiltin(std::string_view name);

// Parses a tools.json document: an array of objects with "name", "description" and "parameters".
// Exposed for tests; the program parses its embedded copy once.
base::Result<std::vector<llm::Tool>> ParseToolDefinitions(std::string_view document);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Binds a handler to a built-in tool (replacing an earlier one). Refuses names that are not
  // built-in: "tools: unknown tool in spec: NAME".
  base::Status Register(const std::string& name, Handler handler);
  // Adds a tool with its own definition (plugin tools), replacing a custom tool of that name.
  // Refuses "" and built-in names.
  base::Status RegisterCustom(const std::string& name, std::string description, base::Json parameters,
                              Handler handler);
  // Declares a tool that the harness's caller runs; executing it directly yields a fixed note.
  // Refuses "", built-in names and names held by a non-client tool. Re-declaring replaces it.
  base::Status RegisterClient(const std::string& name, std::string description, base::Json parameters);

  // The name is a client tool and not disabled.
  bool IsClient(const std::string& name) const;
  // The name has a handler that is not a client tool's, disabled or not: RegisterClient refuses it.
  bool HeldByNonClient(const std::string& name) const;
  // Marks names as absent for every read; names need not be registered.
  void Disable(const std::vector<std::string>& names);
  void EnableAll();
  // Offers the name only while allowed() holds: meanwhile every read treats it as absent and a call
  // of it gets refusal as its error. allowed runs under the registry's lock and must not call back
  // into the registry.
  void Gate(const std::string& name, std::function<bool()> allowed, std::string refusal);
  // The name has a handler and is not disabled.
  bool Has(const std::string& name) const;
  // Enabled names: built-ins in document order, then custom and client tools sorted by bytes.
  std::vector<std::string> Registered() const;
  // The definitions of Registered(), in that order: what the model is offered.
  std::vector<llm::Tool> Defs() const;

  // Runs one call; never fails (see the file comment).
  Result Execute(const base::Context& ctx, const std::string& name, std::string_view arguments) const;

  // The text the client pending handler answers with.
  static constexpr std::string_view kClientPendingText =
      "[client tool] not executed locally; the caller must run it and feed the result back via "
      "Agent.Resume";

 private:
  bool OffLocked(const std::string& name) const VYX_REQUIRES_SHARED(mu_);
  std::vector<std::string> NamesLocked() const VYX_REQUIRES_SHARED(mu_);

  mutable base::SharedMutex mu_;
  std::map<std::string, Handler> handlers_ VYX_GUARDED_BY(mu_);
  std::map<std::string, llm::Tool> custom_ VYX_GUARDED_BY(mu_);  // custom and client definitions
  std::set<std::string> client_ VYX_GUARDED_BY(mu_);
  std::map<std::string, bool> disabled_ VYX_GUARDED_BY(mu_);
  struct GateRule {
    std::function<bool()> allowed;
    std::string refusal;
  };
  std::map<std::string, GateRule> gates_ VYX_GUARDED_BY(mu_);
};

template <typename T>
base::Status DecodeJSON(std::string_view arguments, T* target) {
  VYX_ASSIGN_OR_RETURN(base::Json json, DecodeJSON(arguments));
  base::Status status = base::Ok();
  if (!json.is_null() && !json.is_object()) {
    status = base::Errf("cannot decode {} into an argument object", JsonKindName(json));
  } else {
    status = FromJson(json, target);
  }
  if (!status) return base::Err(InvalidArgumentsError(arguments, status.error()));
  return base::Ok();
}

}  // namespace vyx::tools
