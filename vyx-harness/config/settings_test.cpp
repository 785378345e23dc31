// Records, their JSON form and the model questions of Settings.
#include "vyx-harness/config/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/json.h"

namespace vyx::config {
namespace {

// A file that cannot be read records a failure under its name and yields an empty text. The check
// is EXPECT because ASSERT returns without a value, which does not compile in a function that
// returns a string. With VYX_SOURCE_DIR unset the path is relative to the working directory.
std::string Golden(const std::string& name) {
  const char* src = std::getenv("VYX_SOURCE_DIR");
  std::string root = src != nullptr ? src : ".";
  auto data = base::ReadFile(root + "/vyx-harness/config/testdata/" + name);
  EXPECT_TRUE(data.has_value()) << name;
  return data.value_or("");
}

// The expected texts in these tests match byte for byte, so a change of indent or of the final
// newline here breaks the inline ones and the golden file alike.
std::string Write(const Settings& s) {
  base::JsonStyle style;
  style.indent = 2;
  style.trailing_newline = true;
  return base::WriteJson(s.ToJson(), style);
}

// Any value changed here must change in settings_full.json too. "zeta" is set before "alpha", and
// the prompt mixes angle brackets, an ampersand, a line break and non-ASCII text, so that key
// order and string escaping show in the output.
Settings FullSettings() {
  Settings s;
  s.providers["zeta"] = Provider{"", "http://127.0.0.1:9/v1", "", {}};
  s.providers["alpha"] =
      Provider{"openai", "https://example.test/v1", "sk-<secret>&", {"m1", "m2/x"}};
  s.default_model = "alpha/m1";
  s.mouse = false;
  s.system_prompt = "Be brief <really> & kind\n\u4e2d\u6587";
  s.max_steps = 40;
  s.policy = "write-workspace|read-workspace";
  s.auto_approve = true;
  s.orchestrator = true;
  s.compact_threshold = -1;
  s.reasoning_effort = "high";
  // One plugin has a command, one a URL and one nothing at all; the bare one must still keep its
  // place in the list when read back.
  s.plugins = std::vector<Plugin>{
      Plugin{"fs", {"/usr/bin/fs-plugin", "--stdio"}, "", "", 20},
      Plugin{"web", {}, "http://127.0.0.1:8080/mcp", "tok", 0},
      Plugin{},
  };
  s.weixin = Weixin{{"wx_1", "wx_2"}, "read-workspace"};
  s.wikinode = WikiNode{"http://127.0.0.1:7000", "wt", "node-a", {"code", "docs"}, 15, "/w", 30};
  return s;
}

TEST(SettingsJsonTest, FullRecordMatchesGoldenAndReadsBack) {
  Settings s = FullSettings();
  std::string text = Write(s);
  // Reading back alone would miss a key that is wrong in the same way in both directions; the
  // golden text pins the written form itself.
  EXPECT_EQ(text, Golden("settings_full.json"));

  auto parsed = base::ParseJson(text);
  ASSERT_TRUE(parsed.has_value());
  auto back = Settings::FromJson(*parsed);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(SettingsJsonTest, EmptyValuesAreOmittedExceptProvidersMousePluginsAndSections) {
  struct Case {
    const char* name;
    Settings settings;
    std::string want;
  };
  Settings empty;
  Settings mouse_false;
  mouse_false.mouse = false;
  Settings empty_plugins;
  // An engaged optional that holds an empty list differs from an unset one: this writes "plugins":
  // [], while the default record leaves the key out.
  empty_plugins.plugins = std::vector<Plugin>{};
  Settings empty_sections;
  empty_sections.weixin = Weixin{};
  empty_sections.wikinode = WikiNode{};
  Settings bare_provider;
  bare_provider.providers["p"] = Provider{};
  const Case cases[] = {
      {"empty", empty, "{\n  \"providers\": {}\n}\n"},
      {"mouse false", mouse_false, "{\n  \"providers\": {},\n  \"mouse\": false\n}\n"},
      {"plugins []", empty_plugins, "{\n  \"providers\": {},\n  \"plugins\": []\n}\n"},
      {"empty sections", empty_sections,
       "{\n  \"providers\": {},\n  \"weixin\": {},\n  \"wikinode\": {}\n}\n"},
      {"provider base_url always", bare_provider,
       "{\n  \"providers\": {\n    \"p\": {\n      \"base_url\": \"\"\n    }\n  }\n}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.settings), c.want) << c.name;
}

// JSON null counts as absent, whereas an empty list, false and an empty object each count as a
// given value.
TEST(SettingsJsonTest, ReadingKeepsAbsentNullAndEmptyApart) {
  struct Case {
    const char* json;
    bool has_plugins;
    bool has_mouse;
    bool has_weixin;
  };
  const Case cases[] = {
      {R"({})", false, false, false},
      {R"({"plugins": null, "mouse": null, "weixin": null})", false, false, false},
      {R"({"plugins": [], "mouse": false, "weixin": {}})", true, true, true},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so each row's text must be valid JSON.
    auto s = Settings::FromJson(*base::ParseJson(c.json));
    ASSERT_TRUE(s.has_value()) << c.json;
    EXPECT_EQ(s->plugins.has_value(), c.has_plugins) << c.json;
    EXPECT_EQ(s->mouse.has_value(), c.has_mouse) << c.json;
    EXPECT_EQ(s->weixin.has_value(), c.has_weixin) << c.json;
    EXPECT_TRUE(s->providers.empty());
  }
  // Unknown keys are ignored, also inside entries; null texts read as empty.
  auto s = Settings::FromJson(*base::ParseJson(
      R"({"extra": 1, "providers": {"p": {"base_url": null, "models": ["a", null], "x": true}},
          "plugins": [{"name": "n", "env": {"A": "1"}}]})"));
  ASSERT_TRUE(s.has_value());
  // The null model is not dropped: it becomes an empty name in second place.
  EXPECT_EQ(s->providers.at("p"), (Provider{"", "", "", {"a", ""}}));
  // Unknown keys are not carried along either, so reading a record and writing it back loses them.
  EXPECT_EQ(Write(*s).find("env"), std::string::npos);
}

TEST(SettingsJsonTest, WrongTypesNameTheKeyButNeverTheValue) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The path joins members with dots and counts list places from zero: the 1 in the first plugin's
  // command is plugins[0].command[1]. A fraction is reported as "number", its JSON type, although
  // the key does want a number.
  const Case cases[] = {
      {R"([])", "settings: expected an object, got array"},
      {R"({"providers": []})", "providers: expected an object, got array"},
      {R"({"providers": {"p": {"api_key": 5}}})", "providers.p.api_key: expected a string, got number"},
      {R"({"max_steps": "sk-secret"})", "max_steps: expected an integer, got string"},
      {R"({"max_steps": 1.5})", "max_steps: expected an integer, got number"},
      {R"({"mouse": "yes"})", "mouse: expected a boolean, got string"},
      {R"({"plugins": {}})", "plugins: expected a list, got object"},
      {R"({"plugins": [{"command": ["a", 1]}]})", "plugins[0].command[1]: expected a string, got number"},
      {R"({"wikinode": {"caps": "sk-secret"}})", "wikinode.caps: expected a list of strings, got string"},
  };
  for (const Case& c : cases) {
    auto s = Settings::FromJson(*base::ParseJson(c.json));
    ASSERT_FALSE(s.has_value()) << c.json;
    EXPECT_EQ(s.error().Message(), c.want);
    // This holds even if a row's expected message is edited: a key pasted into the wrong field
    // must not reach an error text.
    EXPECT_EQ(s.error().Message().find("secret"), std::string::npos);
  }
}

// Names compare by case, and the result tells whether the list grew.
TEST(ProviderTest, AddModelAppendsOnlyNewNames) {
  Provider p;
  EXPECT_TRUE(p.AddModel("a"));
  EXPECT_TRUE(p.AddModel("A"));
  EXPECT_FALSE(p.AddModel("a"));
  EXPECT_EQ(p.models, (std::vector<std::string>{"a", "A"}));
}

// Cutting at the first slash lets model names contain slashes themselves. Without a slash the
// whole text is the provider.
TEST(SplitDefaultTest, SplitsAtFirstSlash) {
  EXPECT_EQ(SplitDefault("a/b/c").provider, "a");
  EXPECT_EQ(SplitDefault("a/b/c").model, "b/c");
  EXPECT_EQ(SplitDefault("plain").provider, "plain");
  EXPECT_EQ(SplitDefault("plain").model, "");
  EXPECT_EQ(SplitDefault("/m").provider, "");
  EXPECT_EQ(SplitDefault("/m").model, "m");
}

// The entries are inserted out of name order, so a result that followed insertion would show.
// "shared" is listed by both a and b, "x/y" has a slash of its own, and c lists no models.
Settings ThreeProviders() {
  Settings s;
  s.providers["b"] = Provider{"", "http://b", "kb", {"shared", "b1"}};
  s.providers["a"] = Provider{"", "http://a", "ka", {"shared", "a1", "x/y"}};
  s.providers["c"] = Provider{"", "", "kc", {}};
  return s;
}

TEST(SettingsTest, ActiveFallsBackToFirstProviderThenDefault) {
  struct Case {
    std::string def;
    std::string name;
    std::string model;
  };
  const Case cases[] = {
      {"b/other", "b", "other"},  // the model part need not be listed
      {"b", "b", "shared"},       // empty model part: the entry's first model
      {"c/", "c", ""},            // ... or nothing when it lists none
      {"nope/m", "a", "shared"},  // unknown provider: first by name, its model part ignored
      {"", "a", "shared"},
  };
  for (const Case& c : cases) {
    Settings s = ThreeProviders();
    s.default_model = c.def;
    ActiveModel a = s.Active();
    EXPECT_EQ(a.name, c.name) << c.def;
    EXPECT_EQ(a.model, c.model) << c.def;
    // ASSERT stops the test before the next line would dereference an empty entry.
    ASSERT_TRUE(a.entry.has_value());
    EXPECT_EQ(*a.entry, s.providers.at(c.name));
  }
  // With no providers there is nothing to fall back to: the name becomes "default" and the model
  // part "y" is dropped.
  Settings none;
  none.default_model = "x/y";
  ActiveModel a = none.Active();
  EXPECT_EQ(a.name, "default");
  EXPECT_FALSE(a.entry.has_value());
  EXPECT_EQ(a.model, "");
}

TEST(SettingsTest, ResolveModelEx) {
  struct Case {
    std::string def;
    std::string ref;
    ModelResolution want;
  };
  // A bare name is looked up across the providers. "a1" is listed by a alone and resolves;
  // "shared" is listed by a and b, so neither is picked and both return as candidates. A reference
  // with a slash resolves only if the named provider lists the rest.
  const Case cases[] = {
      {"", "", {}},
      {"", "a1", {"a", "a1", true, {}}},
      {"", "shared", {"", "", false, {"a", "b"}}},
      {"b/b1", "shared", {"b", "shared", true, {}}},  // the default provider wins
      {"", "missing", {}},
      {"", "a/a1", {"a", "a1", true, {}}},
      {"", "a/x/y", {"a", "x/y", true, {}}},
      {"", "a/b1", {}},  // listed by another provider only
      {"", "a/", {}},
      {"", "/a1", {}},
      {"", "zz/a1", {}},
  };
  for (const Case& c : cases) {
    Settings s = ThreeProviders();
    s.default_model = c.def;
    ModelResolution r = s.ResolveModelEx(c.ref);
    EXPECT_EQ(r.provider, c.want.provider) << c.ref;
    EXPECT_EQ(r.model, c.want.model) << c.ref;
    EXPECT_EQ(r.found, c.want.found) << c.ref;
    EXPECT_EQ(r.candidates, c.want.candidates) << c.ref;
    // ResolveModel reports no candidates even for the ambiguous "shared", so telling ambiguous
    // from unknown takes ResolveModelEx.
    EXPECT_TRUE(s.ResolveModel(c.ref).candidates.empty());
  }
  EXPECT_FALSE(Settings{}.ResolveModelEx("m").found);
}

// Uppercase "B" is byte 0x42 and sorts before "a", 0x61. Only providers are sorted; models keep
// the order of their entry, so "shared" stays ahead of "a1".
TEST(SettingsTest, ProviderNamesAndModelListInByteOrder) {
  Settings s = ThreeProviders();
  s.providers["B"] = Provider{"", "", "", {"up"}};
  s.providers["\xc3\xa9"] = Provider{"", "", "", {"e"}};  // non-ASCII sorts after ASCII
  s.default_model = "b/b1";
  EXPECT_EQ(s.SortedProviderNames(),
            (std::vector<std::string>{"B", "a", "b", "c", "\xc3\xa9"}));
  // The flag is true only where provider and model both match the default "b/b1". Provider c is
  // among the names above but has no row here, as it lists no models.
  std::vector<ModelEntry> want = {
      {"B", "up", false},     {"a", "shared", false}, {"a", "a1", false},
      {"a", "x/y", false},    {"b", "shared", false}, {"b", "b1", true},
      {"\xc3\xa9", "e", false},
  };
  EXPECT_EQ(s.ListModels(), want);
}

}  // namespace
}  // namespace vyx::config
