// The five tools through which a model reaches the sub-agent manager.
#include <fmt/format.h>

#include "base/text.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/manager.h"
#include "vyx-harness/tools/args.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::agent {
namespace {

// The two file lists are decoded only so that the handler can refuse them with an explanation. The
// background flag starts as true, so a subagent runs in the background unless the decoded
// arguments say otherwise.
struct SubagentArgs {
  std::string description;
  std::string prompt;
  bool run_in_background = true;
  std::vector<std::string> seed_files;
  std::vector<std::string> return_files;
};

// Stops at the first field that cannot be read; the fields before it have been written by then, so
// out is usable only on success.
base::Status FromJson(const base::Json& json, SubagentArgs* out) {
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "description", &out->description));
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "prompt", &out->prompt));
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "run_in_background", &out->run_in_background));
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "seed_files", &out->seed_files));
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "return_files", &out->return_files));
  return base::Ok();
}

struct SendArgs {
  std::string subagent_id;
  std::string message;
};

base::Status FromJson(const base::Json& json, SendArgs* out) {
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "subagent_id", &out->subagent_id));
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "message", &out->message));
  return base::Ok();
}

struct InterruptArgs {
  std::string agent_id;
};

base::Status FromJson(const base::Json& json, InterruptArgs* out) {
  return tools::ReadField(json, "agent_id", &out->agent_id);
}

struct ListArgs {
  std::string scope;
};

base::Status FromJson(const base::Json& json, ListArgs* out) { return tools::ReadField(json, "scope", &out->scope); }

// Builds the handler for both ways of starting a subagent; fork is fixed at registration and just
// picks the manager call. The weak pointers keep a registered handler from extending the life of
// the session it serves.
tools::Handler SubagentHandler(std::weak_ptr<Agent> agent, std::weak_ptr<Manager> manager, bool fork) {
  return [agent, manager, fork](const base::Context& ctx, std::string_view arguments) -> base::Result<tools::Result> {
    SubagentArgs args;
    VYX_RETURN_IF_ERROR(tools::DecodeJSON(arguments, &args));
    // Trimming serves only the check for blank text; the prompt is passed on exactly as given.
    if (base::TrimSpace(args.prompt).empty()) {
      return base::Errf("prompt is required (complete and self-contained — the subagent does not see this conversation)");
    }
    if (base::TrimSpace(args.description).empty()) return base::Errf("description is required (3-5 words, for display)");
    if (!args.seed_files.empty() || !args.return_files.empty()) {
      return base::Errf(
          "seed_files/return_files belong to the removed cluster dispatch; local subagents share this "
          "machine's filesystem already");
    }
    // Taken after the argument checks, so a bad argument is reported as such even when the session
    // has ended. The strong references in bound then hold agent and manager until the handler
    // returns, including the whole wait for a foreground run.
    VYX_ASSIGN_OR_RETURN(BoundSession bound, LockSession(agent, manager));
    auto& [self, mgr] = bound;
    // The manager gets the one-line short label, while the replies below use the full description.
    std::string label = OneLine(args.description, 60);
    VYX_ASSIGN_OR_RETURN(StartResult started,
                         fork ? mgr->Fork(ctx, self, label, args.prompt, args.run_in_background)
                              : mgr->Subagent(ctx, self, label, args.prompt, args.run_in_background));
    // In the background case there is no result to report yet, so the reply carries the id needed
    // for follow-up calls; otherwise the call returns with the subagent's text.
    if (args.run_in_background) {
      return tools::TextResult(fmt::format(
          "subagent started in the background: id={} label={}\nYou will be notified when it settles; "
          "recall continuable subagents with list_agents and give follow-up work via send_message.",
          started.id, base::Quote(args.description)));
    }
    return tools::TextResult(fmt::format("subagent {} ({}) result:\n\n{}", started.id, args.description, started.text));
  };
}

}  // namespace

// Turns the weak pair into owning pointers for one call. Both must still be alive, as either alone
// is of no use to a handler. The agent is first and the manager second, an order the handlers rely
// on when they use the pair.
base::Result<BoundSession> LockSession(const std::weak_ptr<Agent>& agent, const std::weak_ptr<Manager>& manager) {
  auto a = agent.lock();
  auto m = manager.lock();
  if (!a || !m) return base::Errf("the agent's session has ended");
  return BoundSession{std::move(a), std::move(m)};
}

// Stops at the first name the registry refuses. Tools registered before that stay in place, so
// after an error the registry may hold part of the set.
base::Status RegisterAgentTools(tools::Registry& registry, const std::shared_ptr<Agent>& agent,
                                const std::shared_ptr<Manager>& manager) {
  // The handlers copy these weak pointers. Capturing the shared pointers instead would let the
  // registry keep agent and manager alive, and the check for an ended session could never fire.
  std::weak_ptr<Agent> weak_agent = agent;
  std::weak_ptr<Manager> weak_manager = manager;
  VYX_RETURN_IF_ERROR(registry.Register("subagent", SubagentHandler(weak_agent, weak_manager, false)));
  VYX_RETURN_IF_ERROR(registry.Register("subagent_fork", SubagentHandler(weak_agent, weak_manager, true)));
  VYX_RETURN_IF_ERROR(registry.Register(
      "send_message",
      [weak_agent, weak_manager](const base::Context&, std::string_view arguments) -> base::Result<tools::Result> {
        SendArgs args;
        VYX_RETURN_IF_ERROR(tools::DecodeJSON(arguments, &args));
        // Only the message is checked here; the id goes to the manager as given, and its error
        // comes back in the reply below.
        if (base::TrimSpace(args.message).empty()) return base::Errf("message is required");
        VYX_ASSIGN_OR_RETURN(BoundSession bound, LockSession(weak_agent, weak_manager));
        auto sent = bound.second->SendMessage(*bound.first, args.subagent_id, args.message);
        // The manager's error is wrapped, so the model reads plainly that nothing was delivered
        // and does not wait for a settle notice.
        if (!sent) return base::Errf("message NOT delivered: {}", sent.error().Message());
        return tools::TextResult(fmt::format(
            "message delivered to {}; it becomes the subagent's next turn (queued if it is still working). "
            "No answer comes back through this call — the settle notice will carry its outcome.",
            args.subagent_id));
      }));
  VYX_RETURN_IF_ERROR(registry.Register(
      "interrupt_agent",
      [weak_agent, weak_manager](const base::Context&, std::string_view arguments) -> base::Result<tools::Result> {
        InterruptArgs args;
        VYX_RETURN_IF_ERROR(tools::DecodeJSON(arguments, &args));
        VYX_ASSIGN_OR_RETURN(BoundSession bound, LockSession(weak_agent, weak_manager));
        // The calling agent is passed along with the target id, so the manager knows who asks for
        // the stop; its error is returned as it stands.
        VYX_RETURN_IF_ERROR(bound.second->Interrupt(*bound.first, args.agent_id));
        return tools::TextResult(fmt::format(
            "stop request accepted for {}; only its current turn stops — queued messages stay parked and "
            "the agent stays available",
            args.agent_id));
      }));
  VYX_RETURN_IF_ERROR(registry.Register(
      "list_agents",
      [weak_agent, weak_manager](const base::Context&, std::string_view arguments) -> base::Result<tools::Result> {
        ListArgs args;
        VYX_RETURN_IF_ERROR(tools::DecodeJSON(arguments, &args));
        // An empty scope means "children". Another value, such as "all", is refused with the two
        // accepted words instead of being silently replaced by the default.
        std::string scope = args.scope.empty() ? "children" : args.scope;
        if (scope != "children" && scope != "descendants") return base::Errf("scope must be children or descendants");
        VYX_ASSIGN_OR_RETURN(BoundSession bound, LockSession(weak_agent, weak_manager));
        return tools::TextResult(bound.second->ListAgents(*bound.first, scope));
      }));
  return base::Ok();
}

}  // namespace vyx::agent
