// Client tools and tool choice of a create request (Server::ApplyTools).
#include <algorithm>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "vyx-harness/server/api.h"
#include "vyx-harness/server/server.h"

namespace vyx::server {
namespace {

// The names of the "tools" list of a tool choice {"type": "allowed_tools", "tools": [{"name"}]}.
base::Result<std::set<std::string>> AllowedNames(std::string_view raw) {
  auto parsed = base::ParseJson(raw);
  if (!parsed) return base::Errf("parse allowed_tools: {}", parsed.error().Message());
  std::set<std::string> names;
  if (!parsed->is_object()) return base::Errf("parse allowed_tools: cannot unmarshal {} into object", base::JsonKind(*parsed));
  auto tools = parsed->find("tools");
  if (tools == parsed->end() || tools->is_null()) return names;
  if (!tools->is_array()) return base::Errf("parse allowed_tools: cannot unmarshal {} into field \"tools\"", base::JsonKind(*tools));
  for (const auto& t : *tools) {
    if (!t.is_object()) return base::Errf("parse allowed_tools: cannot unmarshal {} into tool", base::JsonKind(t));
    auto name = t.find("name");
    if (name == t.end() || name->is_null()) continue;
    if (!name->is_string()) return base::Errf("parse allowed_tools: cannot unmarshal {} into field \"name\"", base::JsonKind(*name));
    names.insert(name->get<std::string>());
  }
  return names;
}

// Registers the "function" entries of a request's tools list in order; the first failing entry
// ends the step with the entries before it registered.
base::Status RegisterRequestTools(Session& s, const std::vector<ToolParam>& tools) {
  tools::Registry& reg = s.Root()->Reg();
  for (const ToolParam& t : tools) {
    if (t.type != "function") continue;
    if (t.name.empty()) return base::Errf("function tool needs a name");
    if (tools::FindBuiltin(t.name) != nullptr) {
      return base::Errf("function tool name conflicts with a built-in tool: {}", t.name);
    }
    auto& names = s.ClientTools();
    if (std::find(names.begin(), names.end(), t.name) != names.end()) {
      return base::Errf("duplicate function tool name in request: {}", t.name);
    }
    // A plugin's tool or one the agent loop registers itself: the registry would refuse it.
    if (reg.HeldByNonClient(t.name)) {
      return base::Errf("function tool name conflicts with a registered tool: {}", t.name);
    }
    VYX_RETURN_IF_ERROR(reg.RegisterClient(t.name, t.description, t.parameters));
    names.push_back(t.name);
    s.KnownClientTools().insert(t.name);
    s.Meta().client_tools.push_back(ToolDef{t.name, t.description, t.parameters});
  }
  // Kept with the conversation, so that a turn paused on one of them resumes after a restart.
  if (auto st = s.SaveMeta(); !st) {
    return base::Err(MakeApiError("server_error", "client tools not saved: " + st.error().Message(), "tools"));
  }
  return base::Ok();
}

}  // namespace

base::Status Server::ApplyTools(Session& s, const CreateRequest& request) {
  tools::Registry& reg = s.Root()->Reg();
  // EnableAll undoes the previous request's tool choice, and with it every other mark: the tools
  // the harness leaves out go off again at once.
  reg.EnableAll();
  if (auto left_out = s.Harness()->RootLeavesOut(); !left_out.empty()) reg.Disable(left_out);
  base::Status registered = base::Ok();
  if (request.tools) {
    std::vector<std::string> names = std::exchange(s.ClientTools(), {});
    std::vector<ToolDef> defs = std::exchange(s.Meta().client_tools, {});
    registered = RegisterRequestTools(s, *request.tools);
    // Unsaved, the request's tools are not the conversation's: those it had stay (the new ones
    // are turned off below).
    if (!registered && AsApiError(registered.error()) != nullptr) {
      s.ClientTools() = std::move(names);
      s.Meta().client_tools = std::move(defs);
    }
  }
  // Client tools the conversation no longer declares stay registered but off, for this and every
  // later turn of the loaded conversation, until a "tools" list names them again.
  std::vector<std::string> dropped;
  for (const std::string& name : s.KnownClientTools()) {
    if (std::find(s.ClientTools().begin(), s.ClientTools().end(), name) == s.ClientTools().end()) {
      dropped.push_back(name);
    }
  }
  if (!dropped.empty()) reg.Disable(dropped);
  VYX_RETURN_IF_ERROR(registered);

  std::string choice = base::TrimSpace(request.tool_choice);
  if (choice == "\"none\"") {
    reg.Disable(reg.Registered());
  } else if (choice.find("\"allowed_tools\"") != std::string::npos) {
    VYX_ASSIGN_OR_RETURN(std::set<std::string> allowed, AllowedNames(choice));
    std::vector<std::string> others;
    for (const std::string& name : reg.Registered()) {
      if (allowed.count(name) == 0) others.push_back(name);
    }
    if (!others.empty()) reg.Disable(others);
  }
  return base::Ok();
}

}  // namespace vyx::server
