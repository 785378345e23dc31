/*
 * Checks the built-in table, the registry and argument decoding through their public functions,
 * using the real embedded tool document. Registry tests build a local Registry and fill it with
 * small handlers that return a fixed result or throw, then compare names, definitions and results
 * exactly. Because Register accepts only built-in names, these tests borrow names such as "read"
 * and "bash" while the handlers behind them do nothing of the kind. The last test runs calls and
 * registrations on several threads at once.
 */
#include "vyx-harness/tools/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/text.h"

namespace vyx::tools {
namespace {

// The result is captured by value and copied out on each call, so one handler can be registered
// under several names and run repeatedly.
Handler Returning(base::Result<Result> out) {
  return [out](const base::Context&, std::string_view) { return out; };
}

TEST(BuiltinToolsTest, DocumentHoldsTheSortedTwentyEightDefinitions) {
  const auto& tools = BuiltinTools();
  ASSERT_EQ(tools.size(), 28u);
  // Strictly less, so the loop rules out duplicate names as well as disorder; FindBuiltin's binary
  // search relies on this order.
  for (size_t i = 1; i < tools.size(); ++i) EXPECT_LT(tools[i - 1].name, tools[i].name);
  for (const auto& t : tools) {
    SCOPED_TRACE(t.name);
    EXPECT_FALSE(t.description.empty());
    ASSERT_TRUE(t.parameters.is_object());
    EXPECT_EQ(t.parameters.value("type", ""), "object");
    // Stops the test if the key is absent, since the loop below looks up names inside
    // "properties".
    ASSERT_TRUE(t.parameters.contains("properties"));
    // Every required parameter is declared.
    for (const auto& r : t.parameters.value("required", base::Json::array())) {
      EXPECT_TRUE(t.parameters["properties"].contains(r.get<std::string>())) << r;
    }
  }
  ASSERT_NE(FindBuiltin("bash"), nullptr);
  // Compares the whole array, so adding a second required parameter to bash would fail here.
  EXPECT_EQ(FindBuiltin("bash")->parameters["required"], base::Json::parse(R"(["command"])"));
  EXPECT_EQ(FindBuiltin("todo_write")->parameters["properties"]["todos"]["items"]["additionalProperties"],
            false);
  EXPECT_EQ(FindBuiltin("nope"), nullptr);
}

TEST(BuiltinToolsTest, ParseRefusesBrokenDocuments) {
  // The four refusals hit different checks in turn: text that does not parse, a top level that is
  // an object, a name of the wrong type, and parameters given as an array.
  EXPECT_FALSE(ParseToolDefinitions("{").has_value());
  EXPECT_FALSE(ParseToolDefinitions(R"({"name":"x"})").has_value());
  EXPECT_FALSE(ParseToolDefinitions(R"([{"name":1}])").has_value());
  EXPECT_FALSE(ParseToolDefinitions(R"([{"name":"a","parameters":[]}])").has_value());
  auto ok = ParseToolDefinitions(R"([{"name":"a","description":"d","parameters":{"type":"object"}}])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0].name, "a");
}

TEST(RegistryTest, OrderDisabledNamesAndDefinitions) {
  Registry r;
  auto h = Returning(TextResult("ok"));
  // Registered out of order on purpose, so the expected lists show that the order comes from the
  // definitions and not from the calls.
  ASSERT_TRUE(r.Register("write", h));
  ASSERT_TRUE(r.Register("bash", h));
  ASSERT_TRUE(r.Register("read", h));
  ASSERT_TRUE(r.RegisterCustom("zeta", "z", base::Json::object(), h));
  ASSERT_TRUE(r.RegisterCustom("alpha", "a", base::Json::object(), h));
  using V = std::vector<std::string>;
  EXPECT_EQ(r.Registered(), (V{"bash", "read", "write", "alpha", "zeta"}));

  // The second name has no handler; disabling it must be harmless and must not make it appear in
  // the lists.
  r.Disable({"read", "never-registered"});
  EXPECT_EQ(r.Registered(), (V{"bash", "write", "alpha", "zeta"}));
  EXPECT_FALSE(r.Has("read"));
  std::vector<std::string> def_names;
  for (const auto& d : r.Defs()) def_names.push_back(d.name);
  EXPECT_EQ(def_names, (V{"bash", "write", "alpha", "zeta"}));
  EXPECT_EQ(r.Defs()[0].description, FindBuiltin("bash")->description);
  // Index 2 is alpha, the first custom tool after bash and write, so its description comes from
  // the custom definition and not from the built-in table.
  EXPECT_EQ(r.Defs()[2].description, "a");

  r.EnableAll();
  EXPECT_EQ(r.Registered(), (V{"bash", "read", "write", "alpha", "zeta"}));
  EXPECT_TRUE(r.Has("read"));
}

TEST(RegistryTest, AGatedToolIsOfferedOnlyWhileItsGateAllows) {
  Registry r;
  ASSERT_TRUE(r.RegisterCustom("term", "t", base::Json::object(), Returning(TextResult("ran"))));
  // The gate captures this flag by reference, so changing it opens or closes the gate without
  // another call to Gate.
  std::atomic<bool> allowed{false};
  r.Gate("term", [&] { return allowed.load(); }, "term is not available here");
  using V = std::vector<std::string>;
  EXPECT_EQ(r.Registered(), V{});
  EXPECT_TRUE(r.Defs().empty());
  EXPECT_FALSE(r.Has("term"));
  // The handler would answer "ran", so the refusal text also shows that it was not called.
  Result refused = r.Execute(base::Context::Background(), "term", "{}");
  EXPECT_EQ(refused.text, "error: term is not available here");
  EXPECT_EQ(refused.err, "term is not available here");

  allowed = true;
  EXPECT_EQ(r.Registered(), V{"term"});
  EXPECT_EQ(r.Execute(base::Context::Background(), "term", "{}").text, "ran");

  // A disabled name stays unknown whatever its gate says.
  allowed = false;
  // With the gate closed and the name disabled, both reasons apply; the answer must be the one for
  // unknown tools, not the gate's refusal.
  r.Disable({"term"});
  EXPECT_TRUE(r.Execute(base::Context::Background(), "term", "{}").text.starts_with("error: unknown tool"));
}

TEST(RegistryTest, RefusedRegistrationsLeaveTheRegistryUnchanged) {
  Registry r;
  auto h = Returning(TextResult("ok"));
  ASSERT_TRUE(r.RegisterCustom("plug", "p", base::Json::object(), h));
  ASSERT_TRUE(r.RegisterClient("fn", "f", base::Json::object()));
  struct Case {
    std::string what;
    base::Status status;
    std::string message;
  };
  // The registrations run while this list is being built, so all six refusals have already
  // happened when the loop checks their messages.
  std::vector<Case> cases = {
      {"unknown built-in", r.Register("nope", h), "tools: unknown tool in spec: nope"},
      {"custom without name", r.RegisterCustom("", "", {}, h), "tools: custom tool definition needs a name"},
      {"custom built-in", r.RegisterCustom("read", "", {}, h), "tools: custom tool name conflicts with spec: read"},
      {"client without name", r.RegisterClient("", "", {}), "tools: client tool definition needs a name"},
      {"client built-in", r.RegisterClient("bash", "", {}), "tools: client tool name conflicts with spec: bash"},
      {"client over plugin", r.RegisterClient("plug", "", {}),
       "tools: client tool name conflicts with registered tool: plug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must stop the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(c.status.has_value());
    EXPECT_EQ(c.status.error().Message(), c.message);
  }
  // Only the two names registered at the start remain, and "plug" is still a plugin tool after the
  // refused client declaration.
  EXPECT_EQ(r.Registered(), (std::vector<std::string>{"fn", "plug"}));
  EXPECT_FALSE(r.IsClient("plug"));

  // Re-declaring a client tool replaces its definition.
  ASSERT_TRUE(r.RegisterClient("fn", "second", base::Json::object()));
  EXPECT_TRUE(r.IsClient("fn"));
  EXPECT_EQ(r.Defs()[0].description, "second");
  // The arguments are not even JSON; the placeholder handler never looks at them.
  EXPECT_EQ(r.Execute(base::Context::Background(), "fn", "ignored").text, Registry::kClientPendingText);
  r.Disable({"fn"});
  EXPECT_FALSE(r.IsClient("fn"));
}

TEST(RegistryTest, ExecuteTurnsEveryOutcomeIntoAResult) {
  Registry r;
  Image img{"image/png", "AAAA"};
  ASSERT_TRUE(r.Register("read", Returning(TextResult("lines"))));
  ASSERT_TRUE(r.Register("write", Returning(base::Err(base::Error("disk full")))));
  // An entirely empty result, used at the end for the "(no output)" case; until then the name is
  // disabled to produce the unknown-tool error.
  ASSERT_TRUE(r.Register("edit", Returning(Result{})));
  ASSERT_TRUE(r.Register("read_image", Returning(Result{.text = "", .images = {img}, .err = ""})));
  ASSERT_TRUE(r.Register("glob", Returning(Result{.text = "", .images = {}, .err = "bad pattern"})));
  ASSERT_TRUE(r.Register("grep", Returning(Result{.text = "partial", .images = {img}, .err = "cut"})));
  ASSERT_TRUE(r.Register("bash", [](const base::Context&, std::string_view) -> base::Result<Result> {
    throw std::runtime_error("index out of range [3] with length 2");
  }));
  ASSERT_TRUE(r.Register("skill", [](const base::Context&, std::string_view) -> base::Result<Result> {
    // An int has no what(), so this reaches the catch-all branch and reads "unknown exception".
    throw 42;
  }));
  r.Disable({"edit"});
  // The seven names that stay enabled, in document order; edit is missing because it is disabled.
  const std::string available = "[bash glob grep read read_image skill write]";

  struct Case {
    std::string name;
    Result want;
  };
  // Unknown tools and crashes put the same full message in both text and err, whereas a handler's
  // own error has the "error: " prefix only in text.
  auto err_both = [](std::string m) { return Result{.text = m, .images = {}, .err = m}; };
  std::vector<Case> cases = {
      {"read", TextResult("lines")},
      {"write", Result{.text = "error: disk full", .images = {}, .err = "disk full"}},
      {"read_image", Result{.text = "", .images = {img}, .err = ""}},
      {"glob", Result{.text = "error: bad pattern", .images = {}, .err = "bad pattern"}},
      {"grep", Result{.text = "partial", .images = {img}, .err = "cut"}},
      {"bash", err_both("error: tool \"bash\" panicked: index out of range [3] with length 2")},
      {"skill", err_both("error: tool \"skill\" panicked: unknown exception")},
      {"edit", err_both("error: unknown tool \"edit\", available: " + available)},
      {"nope\n", err_both("error: unknown tool \"nope\\n\", available: " + available)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.Execute(base::Context::Background(), c.name, "{}"), c.want);
  }
  // A handler that returns nothing at all reads "(no output)".
  r.EnableAll();
  EXPECT_EQ(r.Execute(base::Context::Background(), "edit", "{}").text, "(no output)");
  // The registry stays usable after a crash.
  EXPECT_EQ(r.Execute(base::Context::Background(), "read", "{}").text, "lines");

  // With nothing registered the list of available tools is still printed, as empty brackets.
  Registry empty;
  EXPECT_EQ(empty.Execute(base::Context::Background(), "x", "").text, "error: unknown tool \"x\", available: []");
}

TEST(RegistryTest, HandlersRunOutsideTheLock) {
  // A handler that registers another tool would deadlock if Execute held the registry's lock.
  Registry r;
  ASSERT_TRUE(r.Register("read", [&r](const base::Context&, std::string_view) -> base::Result<Result> {
    // Needs the writer lock while Execute is still on the stack, then Has takes the reader lock to
    // see the new tool.
    VYX_RETURN_IF_ERROR(r.Register("grep", Returning(TextResult("g"))));
    return TextResult(r.Has("grep") ? "registered" : "missing");
  }));
  EXPECT_EQ(r.Execute(base::Context::Background(), "read", "").text, "registered");
}

// The default count of 7 differs from zero, so a field left untouched can be told from one that
// was overwritten with an empty value.
struct Sample {
  std::string name;
  int count = 7;
  bool flag = false;
};
// Found by argument-dependent lookup from the DecodeJSON template, which is why it sits in the
// same namespace as Sample.
base::Status FromJson(const base::Json& j, Sample* s) {
  VYX_RETURN_IF_ERROR(ReadField(j, "name", &s->name));
  VYX_RETURN_IF_ERROR(ReadField(j, "count", &s->count));
  VYX_RETURN_IF_ERROR(ReadField(j, "flag", &s->flag));
  return base::Ok();
}

TEST(DecodeJSONTest, BlankMeansEmptyObjectAndFailuresQuoteTheText) {
  for (std::string_view blank : {"", "  \n\t "}) {
    Sample s;
    ASSERT_TRUE(DecodeJSON(blank, &s));
    EXPECT_EQ(s.count, 7);
    EXPECT_EQ(s.name, "");
  }
  Sample s;
  // Covers surrounding blanks, an unknown key that is ignored, and a present key that replaces the
  // default count.
  ASSERT_TRUE(DecodeJSON(R"( {"name":"a","count":3,"extra":[1]} )", &s));
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.count, 3);

  // The cases fail at different stages: the first in the parser, the array at the check of the
  // top-level value, and the string and the fraction while FromJson reads count. All must give the
  // same prefix.
  for (std::string_view bad : {R"({"name":)", R"({"count":"x"})", R"([1,2])", R"({"count":1.5})"}) {
    Sample t;
    auto st = DecodeJSON(bad, &t);
    ASSERT_FALSE(st.has_value()) << bad;
    std::string want_prefix = "invalid arguments " + base::Quote(bad) + ": ";
    EXPECT_EQ(st.error().Message().substr(0, want_prefix.size()), want_prefix);
    // The underlying error must stay reachable through the wrapper, not just be pasted into the
    // message.
    ASSERT_NE(st.error().Cause(), nullptr);
  }
}

TEST(RegistryTest, ConcurrentExecuteAndRegistration) {
  Registry r;
  ASSERT_TRUE(r.Register("read", Returning(TextResult("x"))));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Runs until the readers are done, so writes overlap the reads. Names cycle through c0 to c49,
    // so after 50 rounds each declaration replaces an earlier one and the table stops growing.
    for (int i = 0; !stop; ++i) {
      (void)r.RegisterClient("c" + std::to_string(i % 50), "d", base::Json::object());
      r.Disable({"c1"});
      r.EnableAll();
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The writer never touches "read", so each of the 8000 calls must succeed whatever else is
        // changing.
        EXPECT_EQ(r.Execute(base::Context::Background(), "read", "").text, "x");
        (void)r.Defs();
      }
    });
  }
  for (auto& t : readers) t.join();
  // Set only after the readers have finished, and before joining the writer, whose loop would
  // otherwise never end.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace vyx::tools
