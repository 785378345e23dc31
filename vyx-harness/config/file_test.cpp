// The settings file on disk and the environment overrides, against real files in a temporary home.
#include "vyx-harness/config/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "testing/files.h"
#include "vyx-harness/config/runtime.h"

namespace vyx::config {
namespace {

// SetUp and TearDown clear exactly these names. A test that sets another variable must add it
// here, or the value leaks into the tests that follow. HOME is listed because the settings home
// falls back to it when VYX_HOME is empty.
const char* const kVars[] = {"VYX_HOME",          "VYX_MODEL",          "OPENAI_BASE_URL",
                             "OPENAI_API_KEY",    "VYX_ORCHESTRATOR",   "VYX_WIKINODE_URL",
                             "VYX_WIKINODE_TOKEN", "VYX_WIKINODE_NAME", "VYX_WIKINODE_CAPS",
                             "VYX_WIKINODE_INTERVAL", "HOME"};

// A temporary settings home with every variable this package reads cleared, restored afterwards.
class SettingsFileTest : public ::testing::Test {
 protected:
  // Records only the variables that were set, so that TearDown can tell an unset one from an empty
  // one. The folder home_ is named but not created, which lets a test start without any settings
  // file.
  void SetUp() override {
    for (const char* name : kVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
    home_ = dir_ + "/home";
    setenv("VYX_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // Clears everything first: a variable that was unset before the test has no entry in saved_,
    // so the restoring loop alone would leave the test's value in place.
    for (const char* name : kVars) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  // Creates home_ but writes to Path(), which follows VYX_HOME. The two agree only while VYX_HOME
  // still names home_, so call this before pointing the variable elsewhere.
  void WriteSettings(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(home_).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(Path(), text, 0600).has_value());
  }
  // The marker keeps a file that cannot be read apart from an empty one in a failed comparison.
  std::string ReadSettings() { return base::ReadFile(Path()).value_or("<missing>"); }

  std::map<std::string, std::string> saved_;
  // Must stay above dir_, since members are initialised in declaration order and dir_ takes its
  // path from here.
  testutil::TempDir tmp_{"config"};
  std::string dir_ = tmp_.path();
  std::string home_;
};

// Relies on PinHome not having run in this process: once a home is pinned, Home() ignores later
// changes of VYX_HOME, and the other tests here would lose their temporary home too.
TEST_F(SettingsFileTest, HomeAndPath) {
  setenv("VYX_HOME", " /x/y/ ", 1);  // taken as it is, not trimmed
  EXPECT_EQ(Home(), " /x/y/ ");
  setenv("VYX_HOME", "/x/y/", 1);
  EXPECT_EQ(Path(), "/x/y/settings.json");
  // An empty VYX_HOME counts as not given, so the home folder joined with ".vyx" is used.
  setenv("VYX_HOME", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Home(), "/home/u/.vyx");
  EXPECT_EQ(Path(), "/home/u/.vyx/settings.json");
}

TEST_F(SettingsFileTest, MissingFileLoadsEmptyAndCreatesNothing) {
  auto s = LoadFileForUpdate();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(s->providers.empty());
  EXPECT_EQ(s->policy, "");  // only a file that exists gets "off" for an empty policy
  EXPECT_FALSE(base::FileExists(home_));
}

TEST_F(SettingsFileTest, EmptyObjectSavesProvidersAndPolicy) {
  WriteSettings("{}");
  auto s = LoadFileForUpdate();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->policy, "off");
  ASSERT_TRUE(s->Save().has_value());
  // The empty providers object is written even though the stored file had none, and "off" is the
  // value that the load filled in.
  EXPECT_EQ(ReadSettings(), "{\n  \"providers\": {},\n  \"policy\": \"off\"\n}\n");
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SettingsFileTest, SaveCreatesTheHomeFolder) {
  setenv("VYX_HOME", (dir_ + "/a/b/c").c_str(), 1);
  Settings s;
  // These settings were built in memory and not loaded, so the policy is still empty and the
  // expected text has no policy row.
  s.default_model = "p/m";
  ASSERT_TRUE(s.Save().has_value());
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadSettings(), "{\n  \"providers\": {},\n  \"default\": \"p/m\"\n}\n");

  // A file where the folder should be: the folder error, wrapped.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/f", "x", 0600).has_value());
  // The parent of the wanted folder is a regular file, so Save fails while creating the folder,
  // before it reaches the write.
  setenv("VYX_HOME", (dir_ + "/f/sub").c_str(), 1);
  auto st2 = s.Save();
  ASSERT_FALSE(st2.has_value());
  EXPECT_TRUE(base::HasPrefix(st2.error().Message(), "create config dir: "))
      << st2.error().Message();
}

TEST_F(SettingsFileTest, PolicyIsNormalisedInMemoryAndLoadNeverWrites) {
  struct Case {
    std::string stored;
    std::string loaded;
  };
  // The loaded text changes only if the normal form differs from the trimmed stored text. "
  // write-workspace " trims to its own normal form and therefore keeps its spaces, while "   "
  // trims to "", differs from "off" and is replaced.
  const Case cases[] = {
      {"read-workspace|write-workspace", "write-workspace|read-workspace"},
      {" write-workspace ", " write-workspace "},  // already normal once trimmed
      {"OFF", "write-workspace"},
      {"read-workspace | bogus", "read-workspace"},
      {"", "off"},
      {"   ", "off"},  // a blank policy is none given, as an empty one: the default
  };
  for (const Case& c : cases) {
    // One line with an unknown key "x" is not how Save would lay the file out, so a rewrite during
    // the load would show even where the policy itself is unchanged.
    std::string text = "{\"policy\": \"" + c.stored + "\", \"x\": 1}";
    WriteSettings(text);
    auto s = LoadFileForUpdate();
    ASSERT_TRUE(s.has_value()) << c.stored;
    EXPECT_EQ(s->policy, c.loaded) << c.stored;
    EXPECT_EQ(ReadSettings(), text) << "a load rewrote the file for " << c.stored;
  }
  // The normal form reaches the file with the next save.
  WriteSettings(R"({"policy": "read-workspace|write-workspace"})");
  ASSERT_TRUE(LoadFileForUpdate()->Save().has_value());
  EXPECT_EQ(ReadSettings(),
            "{\n  \"providers\": {},\n  \"policy\": \"write-workspace|read-workspace\"\n}\n");
}

TEST_F(SettingsFileTest, SaveKeepsTopLevelKeysOfOtherWriters) {
  // The null providers load as an empty map. The key unknown_inner sits inside a plugin entry,
  // below the top level, so the save does not carry it over.
  WriteSettings(R"({"zz_server": {"b": 1, "a": [true]}, "providers": null,
                    "plugins": [{"name": "p", "unknown_inner": 1}], "aa": "<x>"})");
  auto s = LoadFileForUpdate();
  ASSERT_TRUE(s.has_value());
  // Another writer adds a key after our load, and removes one.
  WriteSettings(R"({"zz_server": {"b": 1, "a": [true]}, "later": 2, "default": "stale/m"})");
  // An edit of our own, to show that it is saved together with the keys of the other writer.
  s->reasoning_effort = "low";
  ASSERT_TRUE(s->Save().has_value());
  // Unknown keys are read from the disk at save time, not at load time: "later" is kept, and "aa"
  // is gone because the second file lacks it. "default" is a key that Settings knows, so the
  // memory copy decides, and its being unset there drops "stale/m". Kept keys follow the known
  // ones in byte order, also inside zz_server, where "a" now precedes "b".
  EXPECT_EQ(ReadSettings(),
            "{\n"
            "  \"providers\": {},\n"
            "  \"policy\": \"off\",\n"
            "  \"reasoning_effort\": \"low\",\n"
            "  \"plugins\": [\n"
            "    {\n"
            "      \"name\": \"p\"\n"
            "    }\n"
            "  ],\n"
            "  \"later\": 2,\n"
            "  \"zz_server\": {\n"
            "    \"a\": [\n"
            "      true\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}\n");
}

// An empty list is a value of its own and survives the round trip, whereas null loads like an
// absent key and is not written back.
TEST_F(SettingsFileTest, PluginsListAbsentEmptyAndNullRoundTrip) {
  struct Case {
    std::string stored;
    bool has_plugins_key;
    std::string want_fragment;
  };
  const Case cases[] = {
      {R"({"plugins": []})", true, "\"plugins\": []"},
      {R"({})", false, ""},
      {R"({"plugins": null})", false, ""},
  };
  for (const Case& c : cases) {
    WriteSettings(c.stored);
    ASSERT_TRUE(LoadFileForUpdate()->Save().has_value());
    std::string text = ReadSettings();
    EXPECT_EQ(text.find("plugins") != std::string::npos, c.has_plugins_key) << c.stored;
    // The fragment is empty for the other rows, and a search for an empty string succeeds in any
    // text, so it would check nothing there.
    if (c.has_plugins_key) {
      EXPECT_NE(text.find(c.want_fragment), std::string::npos) << text;
    }
  }
}

TEST_F(SettingsFileTest, ReadAndParseErrorsNameThePathButNoContent) {
  // The C++ literal puts \q into the file, which is no valid JSON escape. The parse thus fails
  // inside the key's value, where a message quoting the nearby text would reveal it.
  WriteSettings("{\"providers\": {\"p\": {\"api_key\": \"sk-topsecret\\q\"}}}");
  auto s = LoadFileForUpdate();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::HasPrefix(s.error().Message(), "parse " + Path() + ": "))
      << s.error().Message();
  EXPECT_EQ(s.error().Message().find("topsecret"), std::string::npos) << s.error().Message();

  // Valid JSON of the wrong shape: this passes the parser and fails in Settings::FromJson. The
  // message gives the field's path and the two types, not the value.
  WriteSettings(R"({"providers": {"p": {"models": "sk-topsecret"}}})");
  s = LoadFileForUpdate();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "parse " + Path() +
                                     ": providers.p.models: expected a list of strings, got string");

  // The file has to go first, because a folder cannot be created under a name that a file holds.
  ASSERT_TRUE(base::RemoveAll(Path()).has_value());
  ASSERT_TRUE(base::MkdirAll(Path()).has_value());  // a folder cannot be read as the file
  s = LoadFileForUpdate();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::HasPrefix(s.error().Message(), "read " + Path() + ": "))
      << s.error().Message();
  // Load hands on the error of LoadFileForUpdate without another prefix, so both messages are
  // equal.
  auto conn = Load();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), s.error().Message());
}

// Settings with providers a (two models), b (one model, no base URL), both listing "shared".
const char kTwoProviders[] = R"({
  "providers": {
    "a": {"base_url": "http://a/v1", "api_key": "ka", "models": ["a1", "shared"]},
    "b": {"api_key": "kb", "models": ["shared", "b1"]},
    "other": {"base_url": "http://other/v1", "api_key": "ko", "models": ["o1"]}
  },
  "default": "a/a1"
})";

TEST_F(SettingsFileTest, LoadResolvesTheConnectionWithOverrides) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::map<std::string, std::string> env;
    // The field defaults_only is left at false in the rows and is not compared below; the first
    // row really yields true, having no file, address or key.
    Connection want;
  };
  const Case cases[] = {
      {"no provider", "", {}, {"default", kDefaultBaseURL, "", "gpt-4o"}},
      {"no provider, env key", "", {{"OPENAI_API_KEY", "sk-env"}},
       {"default", kDefaultBaseURL, "sk-env", "gpt-4o"}},
      {"default provider", kTwoProviders, {}, {"a", "http://a/v1", "ka", "a1"}},
      {"unknown default provider",
       R"({"providers": {"z": {"base_url": "http://z", "models": ["z1"]}}, "default": "q/m"})",
       {},
       {"z", "http://z", "", "z1"}},
      {"provider without models keeps gpt-4o",
       R"({"providers": {"z": {"base_url": "", "api_key": "kz"}}})",
       {},
       {"z", kDefaultBaseURL, "kz", "gpt-4o"}},
      {"VYX_MODEL listed bare", kTwoProviders, {{"VYX_MODEL", "b1"}},
       {"b", "http://a/v1", "kb", "b1"}},  // b has no base URL: a's is kept
      {"VYX_MODEL ambiguous bare", kTwoProviders, {{"VYX_MODEL", "shared"}},
       {"a", "http://a/v1", "ka", "shared"}},  // the default provider lists it
      {"VYX_MODEL unknown provider", kTwoProviders, {{"VYX_MODEL", "nobody/m"}},
       {"a", "http://a/v1", "ka", "nobody/m"}},
      {"VYX_MODEL configured provider, unlisted model", kTwoProviders,
       {{"VYX_MODEL", "other/new"}},
       {"other", "http://other/v1", "ko", "new"}},
      {"VYX_MODEL then OPENAI overrides", kTwoProviders,
       {{"VYX_MODEL", "other/o1"}, {"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"},
        {"OPENAI_API_KEY", "sk-x"}},
       {"other", "http://127.0.0.1:1/v1", "sk-x", "o1"}},
      {"VYX_MODEL with empty model part", kTwoProviders, {{"VYX_MODEL", "other/"}},
       {"a", "http://a/v1", "ka", "other/"}},
      // A stored key goes only to its own address.
      {"OPENAI_BASE_URL alone, elsewhere", kTwoProviders, {{"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"}},
       {"a", "http://127.0.0.1:1/v1", "", "a1"}},
      {"OPENAI_BASE_URL alone, the provider's own", kTwoProviders, {{"OPENAI_BASE_URL", "http://a/v1/"}},
       {"a", "http://a/v1/", "ka", "a1"}},
      {"VYX_MODEL then OPENAI_BASE_URL alone", kTwoProviders,
       {{"VYX_MODEL", "other/o1"}, {"OPENAI_BASE_URL", "http://a/v1"}},
       {"other", "http://a/v1", "", "o1"}},
  };
  for (const Case& c : cases) {
    (void)base::RemoveAll(home_);
    if (!c.file.empty()) WriteSettings(c.file);
    // The overrides of the previous row must not reach this one. VYX_HOME is spared because
    // without it Path() would leave the temporary home and miss the file just written.
    for (const char* name : kVars) {
      if (std::string(name) != "VYX_HOME") unsetenv(name);
    }
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    auto conn = Load();
    ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().Message();
    EXPECT_EQ(conn->provider, c.want.provider) << c.name;
    EXPECT_EQ(conn->base_url, c.want.base_url) << c.name;
    EXPECT_EQ(conn->api_key, c.want.api_key) << c.name;
    EXPECT_EQ(conn->model, c.want.model) << c.name;
  }
}

TEST_F(SettingsFileTest, VyxModelAmbiguousWithoutDefaultStaysUnresolved) {
  // Both b and c list "s" and the default provider a does not, so nothing settles the choice. The
  // reference has no provider part either, so a stays the provider and "s" is taken as the model
  // name. Compare "shared" above, which a lists itself.
  WriteSettings(R"({"providers": {"a": {"models": ["a1"]}, "b": {"models": ["s"]},
                                  "c": {"models": ["s"]}}, "default": "a/a1"})");
  setenv("VYX_MODEL", "s", 1);
  auto conn = Load();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->provider, "a");
  EXPECT_EQ(conn->model, "s");
}

// Surrounding spaces and case are ignored. An unknown word gives nullopt and not false, which lets
// a caller tell "no" from no usable answer.
TEST(ParseYesNo, AcceptsTheWordsInAnyCaseAndNothingElse) {
  for (const char* word : {"yes", "YES", " on ", "True", "1"}) EXPECT_EQ(ParseYesNo(word), true) << word;
  for (const char* word : {"no", "No", "OFF", "false", " 0"}) EXPECT_EQ(ParseYesNo(word), false) << word;
  for (const char* word : {"", "2", "y", "n", "enable", "nope"}) EXPECT_EQ(ParseYesNo(word), std::nullopt) << word;
}

TEST_F(SettingsFileTest, OrchestratorRuntime) {
  Settings on;
  on.orchestrator = true;
  struct Case {
    const char* env;  // nullptr: unset
    const Settings* settings;
    bool want;
  };
  // A recognised word in the variable wins over the settings in both directions: "false" turns off
  // what they turn on. With "2", an empty value or no variable the settings decide, and without
  // settings the result is false.
  const Case cases[] = {
      {nullptr, nullptr, false}, {nullptr, &on, true},   {" YES ", nullptr, true},
      {"On", nullptr, true},     {"1", nullptr, true},    {"false", &on, false},
      {"0", &on, false},         {"2", &on, true},        {"2", nullptr, false},
      {"", &on, true},
  };
  for (const Case& c : cases) {
    if (c.env != nullptr) {
      setenv("VYX_ORCHESTRATOR", c.env, 1);
    } else {
      unsetenv("VYX_ORCHESTRATOR");
    }
    EXPECT_EQ(OrchestratorRuntime(c.settings), c.want) << (c.env ? c.env : "unset");
  }
}

TEST_F(SettingsFileTest, WikiNodeRuntime) {
  setenv("VYX_WIKINODE_URL", "http://127.0.0.1:5", 1);
  EXPECT_FALSE(WikiNodeRuntime(nullptr).has_value());
  Settings s;
  EXPECT_FALSE(WikiNodeRuntime(&s).has_value());  // the environment alone makes no node

  // The values differ from those set in the environment below, so each expectation shows which
  // source won.
  s.wikinode = WikiNode{"http://w", "t", "n", {"c1"}, 10, "/ws", 5};
  setenv("VYX_WIKINODE_TOKEN", "  ", 1);  // blank: ignored
  setenv("VYX_WIKINODE_NAME", " node ", 1);
  // The list is split at each comma without trimming or dropping parts, so "a, b,,c" gives four
  // entries, among them " b" and an empty one.
  setenv("VYX_WIKINODE_CAPS", "a, b,,c", 1);
  // A negative interval is still a whole number and is passed on as it is.
  setenv("VYX_WIKINODE_INTERVAL", "-3", 1);
  auto node = WikiNodeRuntime(&s);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->url, "http://127.0.0.1:5");
  EXPECT_EQ(node->token, "t");
  EXPECT_EQ(node->name, "node");
  EXPECT_EQ(node->caps, (std::vector<std::string>{"a", " b", "", "c"}));
  EXPECT_EQ(node->interval, -3);
  EXPECT_EQ(node->workspace, "/ws");
  EXPECT_EQ(s.wikinode->caps, (std::vector<std::string>{"c1"}));  // a copy

  // None of these reads as one whole decimal number in range: a fraction, a word, hexadecimal, a
  // value beyond 64 bits, a lone sign and a doubled sign. Each leaves the 10 from the settings.
  for (const char* bad : {"1.5", "ten", "0x10", "99999999999999999999", "+", "--1"}) {
    setenv("VYX_WIKINODE_INTERVAL", bad, 1);
    EXPECT_EQ(WikiNodeRuntime(&s)->interval, 10) << bad;
  }
  // A single leading plus is accepted, and zero counts as a given value, so it replaces the 10.
  setenv("VYX_WIKINODE_INTERVAL", "+0", 1);
  EXPECT_EQ(WikiNodeRuntime(&s)->interval, 0);
}

}  // namespace
}  // namespace vyx::config
