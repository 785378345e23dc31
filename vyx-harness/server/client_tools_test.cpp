// Client tools and tool choice of create requests on a real conversation.
#include "vyx-harness/server/testing_util.h"

namespace vyx::server {
namespace {

using testing::ServerTest;

// The type matters: ApplyTools skips entries that are not "function".
ToolParam Fn(std::string name) {
  ToolParam t;
  t.type = "function";
  t.name = std::move(name);
  t.parameters = base::Json::parse(R"({"type":"object"})");
  return t;
}

// The tools list is set even when empty, so WithTools({}) stands for "tools": [], which drops the
// conversation's client tools.
CreateRequest WithTools(std::vector<ToolParam> tools, std::string choice = "") {
  CreateRequest r;
  r.tools = std::move(tools);
  r.tool_choice = std::move(choice);
  return r;
}

// Leaves the optional list unset, so ApplyTools keeps the client tools declared earlier and only
// the tool choice changes.
CreateRequest NoToolsKey(std::string choice = "") {
  CreateRequest r;
  r.tool_choice = std::move(choice);
  return r;
}

// The steps share one conversation and run in order, each starting from the state the one before
// left. Moving or removing a step changes what later ones should expect.
TEST_F(ServerTest, ApplyToolsSequence) {
  VyxSessionConfig cfg;
  // ApplyTools enables everything before it applies a request, so these two staying off shows that
  // they are disabled again each time.
  cfg.disabled_tools = {"web_search", "bash"};
  auto s = MustCreate(&cfg);
  ASSERT_TRUE(s);
  tools::Registry& reg = s->Root()->Reg();
  // Registered as a plugin would do it, not as a client tool, so a request that declares the same
  // name must be refused.
  ASSERT_TRUE(reg.RegisterCustom("plug_tool", "a plugin's", base::Json::object(),
                                 [](const base::Context&, std::string_view) -> base::Result<tools::Result> {
                                   return tools::TextResult("p");
                                 }));
  // A refused list keeps the entries before the bad one: {gamma, read} fails on read, leaving
  // gamma as the only client tool and alpha and beta off. A bad tool choice fails later, after the
  // tools are settled, so the client list stays {alpha, beta}. "none" lasts for one request, as
  // the next call enables the tools again.
  struct Step {
    std::string what;
    CreateRequest request;
    std::string error;                 // "" when accepted
    std::vector<std::string> on;       // available afterwards
    std::vector<std::string> off;      // unavailable afterwards
    // Compared whole and in order, while on and off check just the names they list.
    std::vector<std::string> client;   // the conversation's client tool names
  } steps[] = {
      {"two client tools", WithTools({Fn("alpha"), Fn("beta")}), "", {"alpha", "beta", "read", "plug_tool"},
       {"web_search", "bash"}, {"alpha", "beta"}},
      {"a built-in name", WithTools({Fn("gamma"), Fn("read")}), "function tool name conflicts with a built-in tool: read",
       {"gamma"}, {"alpha", "beta", "bash"}, {"gamma"}},
      {"a repeat", WithTools({Fn("alpha"), Fn("alpha"), Fn("beta")}), "duplicate function tool name in request: alpha",
       {"alpha"}, {"beta", "gamma"}, {"alpha"}},
      {"a plugin's name", WithTools({Fn("alpha"), Fn("plug_tool")}),
       "function tool name conflicts with a registered tool: plug_tool", {"alpha", "plug_tool"}, {"gamma"}, {"alpha"}},
      {"an empty name", WithTools({Fn("")}), "function tool needs a name", {"plug_tool"}, {"alpha"}, {}},
      {"named again", WithTools({Fn("alpha"), Fn("beta")}), "", {"alpha", "beta"}, {"gamma", "web_search"}, {"alpha", "beta"}},
      {"a dropped tool stays off without a tools key", NoToolsKey(), "", {"alpha", "beta", "read"}, {"gamma"}, {"alpha", "beta"}},
      {"none for one turn", NoToolsKey(R"( "none" )"), "", {}, {"alpha", "read", "plug_tool"}, {"alpha", "beta"}},
      {"back after none", NoToolsKey(R"("auto")"), "", {"alpha", "read", "plug_tool"}, {"web_search"}, {"alpha", "beta"}},
      {"allowed tools", NoToolsKey(R"({"type":"allowed_tools","mode":"auto","tools":[{"type":"function","name":"beta"},{"name":"read"}]})"),
       "", {"beta", "read"}, {"alpha", "plug_tool", "write"}, {"alpha", "beta"}},
      {"bad allowed tools", NoToolsKey(R"({"type":"allowed_tools","tools":"x"})"), "parse allowed_tools: ", {}, {}, {"alpha", "beta"}},
      {"[] removes the client tools", WithTools({}), "", {"read", "plug_tool"}, {"alpha", "beta", "bash"}, {}},
  };
  for (auto& step : steps) {
    auto st = srv_->ApplyTools(*s, step.request);
    if (step.error.empty()) {
      EXPECT_TRUE(st) << step.what << ": " << st.error().Message();
    } else {
      // Fatal, because the next line reads the error, which a success does not have.
      ASSERT_FALSE(st) << step.what;
      // rfind from position 0 is a prefix test, so a step may give just the start of a message, as
      // "parse allowed_tools: " does.
      EXPECT_EQ(st.error().Message().rfind(step.error, 0), 0u) << step.what << ": " << st.error().Message();
    }
    for (const auto& name : step.on) EXPECT_TRUE(reg.Has(name)) << step.what << ": " << name;
    for (const auto& name : step.off) EXPECT_FALSE(reg.Has(name)) << step.what << ": " << name;
    EXPECT_EQ(s->ClientTools(), step.client) << step.what;
  }
}

TEST_F(ServerTest, ClientToolsAreStoredAndRegisteredOnLoad) {
  auto s = MustCreateAnswered();
  ToolParam f = Fn("lookup");
  f.description = "looks up";
  ASSERT_TRUE(srv_->ApplyTools(*s, WithTools({f, Fn("other")})));
  // Read back from disk: ApplyTools saves the declarations itself, without waiting for a turn to
  // finish.
  auto meta = ReadMeta(s->Dir());
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->client_tools.size(), 2u);
  EXPECT_EQ(meta->client_tools[0], (ToolDef{"lookup", "looks up", base::Json::parse(R"({"type":"object"})")}));

  // Loaded again, with a stored tool whose name is now taken by a built-in: it is skipped.
  meta->client_tools.push_back(ToolDef{"read", "", base::Json()});
  // Written straight to the file, because a request could not declare a built-in's name.
  ASSERT_TRUE(WriteMeta(s->Dir(), *meta));
  // A restarted server has to load the conversation from its folder, so what follows comes from
  // the stored meta.
  auto loaded = Restart()->GetSession(s->ID());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // The clashing entry is left out without failing the load, and the others keep their order.
  EXPECT_EQ((*loaded)->ClientTools(), (std::vector<std::string>{"lookup", "other"}));
  EXPECT_TRUE((*loaded)->Root()->Reg().IsClient("lookup"));
}

TEST_F(ServerTest, OrchestratedRootKeepsItsToolsOff) {
  ::setenv("VYX_ORCHESTRATOR", "on", 1);
  // The variable is set around the creation only, so it does not reach other tests in this
  // process.
  auto s = MustCreate();
  ::unsetenv("VYX_ORCHESTRATOR");
  ASSERT_TRUE(s->Harness()->Orchestrated());
  // Even a request without tools runs EnableAll, which would bring back the tools an orchestrating
  // root leaves out if they were not disabled again right after.
  ASSERT_TRUE(srv_->ApplyTools(*s, NoToolsKey()));
  for (const char* name : {"read", "grep", "glob", "web_search"}) EXPECT_FALSE(s->Root()->Reg().Has(name)) << name;
  // Delegation stays available, so the call has not simply turned everything off.
  EXPECT_TRUE(s->Root()->Reg().Has("subagent"));
}

}  // namespace
}  // namespace vyx::server
