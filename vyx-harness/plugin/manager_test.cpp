#include "vyx-harness/plugin/manager.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "testing/fakes/loopback_peer.h"
#include "testing/files.h"

namespace vyx::plugin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::fakes::SourceDir;


using ::testutil::WriteFile;

config::Plugin Entry(std::string name, std::vector<std::string> command = {}, std::string url = "",
                     std::string token = "", int64_t timeout = 0) {
  config::Plugin p;
  p.name = std::move(name);
  p.command = std::move(command);
  p.url = std::move(url);
  p.token = std::move(token);
  p.timeout = timeout;
  return p;
}

mcp::Content Part(std::string type, std::string text, std::string mime, std::string data) {
  mcp::Content c;
  c.type = std::move(type);
  c.text = std::move(text);
  c.mime_type = std::move(mime);
  c.data = std::move(data);
  return c;
}

config::Plugin Fake(std::string name, std::vector<std::string> flags = {}) {
  config::Plugin p;
  p.name = std::move(name);
  p.command = {"/usr/bin/python3", SourceDir() + "/testing/fakes/fake_mcp.py"};
  p.command.insert(p.command.end(), flags.begin(), flags.end());
  return p;
}


// Each test gets its own settings home.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = home_dir_.path();
    ::setenv("VYX_HOME", home_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VYX_HOME"); }
  // An executable in the plugins folder that starts the fake tool server.
  void AddPluginFile(const std::string& name) {
    WriteFile(PluginDir() + "/" + name,
              "#!/bin/sh\nexec /usr/bin/python3 " + SourceDir() + "/testing/fakes/fake_mcp.py \"$@\"\n", 0755);
  }
  testutil::TempDir home_dir_{"plug"};
  std::string home_;
};

TEST_F(PluginTest, EmptyListMeansNoPluginsAbsentKeyDiscoversTheFolder) {
  AddPluginFile("echoer");
  config::Settings none;
  none.plugins = std::vector<config::Plugin>{};
  auto m = Manager::New();
  m->Load(&none);
  EXPECT_TRUE(m->Conns().empty());
  EXPECT_TRUE(m->Warnings().empty());

  config::Settings absent;
  auto d = Manager::New();
  d->Load(&absent);
  ASSERT_EQ(d->Conns().size(), 1u);
  const auto& c = *d->Conns()[0];
  EXPECT_EQ(c.Name(), "echoer");
  EXPECT_EQ(c.Mode(), "stdio");
  EXPECT_EQ(c.Where(), PluginDir() + "/echoer");
  EXPECT_FALSE(c.DeadErr().has_value());
  EXPECT_EQ(c.ServerInfo().name, "fake-mcp");
  EXPECT_THAT(d->Tools(), ::testing::SizeIs(2));
  EXPECT_TRUE(d->Warnings().empty());
  d->Close();
  EXPECT_TRUE(d->Conns().empty());
  EXPECT_TRUE(d->Tools().empty());
  d->Load(&absent);  // loaded once: stays empty
  EXPECT_TRUE(d->Conns().empty());
}

TEST_F(PluginTest, DiscoveryTakesOnlyExecutableRegularFiles) {
  const std::string dir = PluginDir();
  WriteFile(dir + "/good", "#!/bin/sh\n", 0755);
  WriteFile(dir + "/notes.md", "", 0755);
  WriteFile(dir + "/README.md", "", 0755);
  WriteFile(dir + "/.hidden", "", 0755);
  WriteFile(dir + "/tool.old", "", 0755);
  WriteFile(dir + "/tool.old.2", "", 0755);
  WriteFile(dir + "/plain", "", 0644);
  ASSERT_EQ(::symlink((dir + "/good").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(dir + "/sub.d"));
  config::Settings s;
  auto entries = ResolveEntries(&s);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "good");
  EXPECT_THAT(entries[0].command, ElementsAre(dir + "/good"));

  EXPECT_TRUE(ResolveEntries(nullptr).empty());
}

TEST(PluginName, Derivation) {
  struct Case {
    config::Plugin p;
    std::string want;
  } cases[] = {
      {Entry("given", {"/x/y"}), "given"},
      {Entry("", {"/opt/bin/fs-server", "--flag"}), "fs-server"},
      {Entry("", {"C:\\tools\\win.exe"}), "win.exe"},
      {Entry("", {}, "https://tools.example.com:8443/mcp?x=1"), "tools.example.com"},
      {Entry("", {}, "http://user:secret@host.example/mcp"), "host.example"},
      {Entry("", {}, "http://host?q"), "host"},
      {Entry("", {""}, "http://ignored"), "ignored"},
      {Entry(""), ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(PluginName(tc.p), tc.want);
}

TEST_F(PluginTest, EntriesNamesAndRepeats) {
  config::Settings s;
  s.plugins = std::vector<config::Plugin>{Entry("a", {}, "http://127.0.0.1:1/"),
                                          Entry(""),  // no name at all: dropped
                                          Entry("a", {"x"}), Entry("b")};
  auto entries = ResolveEntries(&s);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].url, "http://127.0.0.1:1/");
  EXPECT_EQ(entries[1].name, "b");
}

TEST_F(PluginTest, RefusedToolsAndFailedPlugins) {
  config::Settings s;
  s.plugins = std::vector<config::Plugin>{
      Fake("first", {"--tools", R"([{"name":"read_file"},{"name":"has blank"},{"name":"bash"},{"name":"shared"}])"}),
      Fake("second", {"--tools", R"([{"name":"shared"}])"}),
      Entry("nothing"),
      Entry("emptycmd", {""}, "", "", 5),
      Fake("badlist", {"--tools", R"("not a list")"}),
      Entry("remote", {}, "http://me:hunter2@127.0.0.1:1/mcp", "t"),
  };
  auto m = Manager::New();
  m->Load(&s);

  auto tools = m->Tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools["read_file"].plugin, "first");
  std::string holder = tools["shared"].plugin;
  EXPECT_THAT(holder, ::testing::AnyOf("first", "second"));

  std::vector<std::string> names;
  for (const auto& c : m->Conns()) names.push_back(c->Name());
  EXPECT_THAT(names, UnorderedElementsAre("first", "second", "emptycmd", "badlist", "remote"));

  auto w = m->Warnings();
  EXPECT_THAT(w, ::testing::IsSupersetOf({
                     std::string("插件 first: 工具名 \"has blank\" 不合法（限 [a-zA-Z0-9_-]{1,64}），跳过"),
                     std::string("插件 first: 工具 \"bash\" 与内置工具重名，跳过"),
                     "工具 \"shared\" 在多个插件中重复出现，取先连接者（" + holder + "）",
                     std::string("插件 \"nothing\": command 与 url 均未配置，跳过"),
                     std::string("插件 emptycmd 连接失败: stdio 插件命令为空（该插件工具不可用，其余不受影响）"),
                 }));
  EXPECT_EQ(w.size(), 7u);
  bool saw_list = false, saw_remote = false;
  for (const auto& text : w) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter2")));
    if (text.rfind("插件 badlist 枚举工具失败: ", 0) == 0) saw_list = true;
    if (text.rfind("插件 remote 连接失败: initialize 握手失败: 请求 http://127.0.0.1:1/mcp: ", 0) == 0) saw_remote = true;
  }
  EXPECT_TRUE(saw_list);
  EXPECT_TRUE(saw_remote);

  for (const auto& c : m->Conns()) {
    if (c->Name() == "emptycmd") {
      EXPECT_EQ(c->Timeout(), std::chrono::seconds(5));
      // Before and after the next dial is due (a slow start of the others can take that long):
      // the same text.
      for (int call = 0; call < 2; call++) {
        if (call == 1) std::this_thread::sleep_for(kRedialFirstWait);
        auto r = c->CallTool(base::Context::Background(), "x", "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "插件 emptycmd 不可用: stdio 插件命令为空") << "call " << call;
      }
    }
    if (c->Name() == "remote") {
      EXPECT_EQ(c->Where(), "http://127.0.0.1:1/mcp");
      EXPECT_EQ(c->Mode(), "http");
    }
    if (c->Name() == "first") {
      EXPECT_EQ(c->Timeout(), kDefaultCallTimeout);
    }
  }
  m->Close();
}

TEST_F(PluginTest, RegisteredToolsCallThePlugin) {
  config::Settings s;
  s.plugins = std::vector<config::Plugin>{Fake(
      "fs", {"--tools", R"([{"name":"echo","description":"Echoes","inputSchema":{"type":"object","properties":{"text":{"type":"string"}}},
                            "annotations":{"readOnlyHint":true}},
                           {"name":"add","inputSchema":{"type":"object"}},
                           {"name":"iserror","inputSchema":{"type":"object","properties":null}}])"})};
  s.plugins->front().timeout = -1;
  auto m = Manager::New();
  m->Load(&s);
  ASSERT_TRUE(m->Warnings().empty()) << m->Warnings()[0];
  EXPECT_EQ(m->Conns()[0]->Timeout(), kDefaultCallTimeout);

  tools::Registry reg;
  EXPECT_THAT(m->RegisterInto(reg), UnorderedElementsAre("add", "iserror"));
  std::map<std::string, llm::Tool> defs;
  for (auto& d : reg.Defs()) defs[d.name] = d;
  ASSERT_EQ(defs.count("echo"), 1u);
  EXPECT_EQ(defs["echo"].description, "Echoes\n\n[vyx 插件 fs]");
  EXPECT_EQ(defs["add"].description, "\n\n[vyx 插件 fs]");
  EXPECT_EQ(defs["echo"].parameters["properties"]["text"]["type"], "string");
  EXPECT_EQ(defs["add"].parameters, base::Json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(defs["iserror"].parameters, base::Json::parse(R"({"type":"object","properties":{}})"));

  auto ctx = base::Context::Background();
  EXPECT_EQ(reg.Execute(ctx, "echo", R"({"text":"hi"})").text, "hi");
  auto failed = reg.Execute(ctx, "iserror", "{}");
  EXPECT_EQ(failed.text, "error: 插件工具执行失败");
  EXPECT_EQ(failed.err, "error: 插件工具执行失败");
  m->Close();
}

// Calls made while the conversation is confined tell the plugin so; the others carry nothing new.
TEST_F(PluginTest, ConfinedCallsAreMarked) {
  std::string record = home_ + "/calls.jsonl";
  config::Settings s;
  s.plugins = std::vector<config::Plugin>{Fake("fs", {"--record", record})};
  auto m = Manager::New();
  m->Load(&s);
  ASSERT_TRUE(m->Warnings().empty()) << m->Warnings()[0];
  bool confined = true;
  tools::Registry reg;
  (void)m->RegisterInto(reg, [&confined] { return confined; });
  auto ctx = base::Context::Background();
  EXPECT_EQ(reg.Execute(ctx, "echo", R"({"text":"a"})").text, "a");
  confined = false;
  EXPECT_EQ(reg.Execute(ctx, "echo", R"({"text":"b"})").text, "b");
  m->Close();
  std::vector<base::Json> calls;
  for (const std::string& line : base::Split(base::ReadFile(record).value_or(""), "\n")) {
    auto msg = base::ParseJson(line);
    if (msg && msg->value("method", "") == "tools/call") calls.push_back((*msg)["params"]);
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["_meta"], (base::Json{{kConfinedMeta, true}}));
  EXPECT_FALSE(calls[1].contains("_meta"));
}

TEST(ToResult, Parts) {
  mcp::CallResult r;
  r.content = {Part("text", "one", "", ""), Part("audio", "", "", "AAA"), Part("image", "", "", "iVBO"),
               Part("image", "", "image/jpeg", "/9j/")};
  auto got = ToResult(r);
  EXPECT_EQ(got.text, "one\n[audio 内容省略]");
  EXPECT_EQ(got.err, "");
  EXPECT_THAT(got.images, ElementsAre(tools::Image{"image/png", "iVBO"}, tools::Image{"image/jpeg", "/9j/"}));
  r.is_error = true;
  EXPECT_EQ(ToResult(r).err, "one\n[audio 内容省略]");
}

TEST(Names, StaleAndExecutable) {
  EXPECT_TRUE(IsStaleOldName("x.old"));
  EXPECT_TRUE(IsStaleOldName("x.old.1"));
  EXPECT_FALSE(IsStaleOldName("x.older"));
  EXPECT_FALSE(IsStaleOldName("old"));
  struct stat st {};
  st.st_mode = S_IFREG | 0010;
  EXPECT_TRUE(IsExecutableFile(st));
  st.st_mode = S_IFREG | 0644;
  EXPECT_FALSE(IsExecutableFile(st));
  st.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(IsExecutableFile(st));
  st.st_mode = S_IFLNK | 0777;
  EXPECT_FALSE(IsExecutableFile(st));
}

TEST_F(PluginTest, SharedIsMadeOnce) {
  config::Settings s;
  s.plugins = std::vector<config::Plugin>{};
  auto a = Shared(&s);
  config::Settings other;
  other.plugins = std::vector<config::Plugin>{Fake("late")};
  auto b = Shared(&other);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(b->Conns().empty());
}

}  // namespace
}  // namespace vyx::plugin
