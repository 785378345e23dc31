/*
 * Runs the settings edits and the plugin wrapper writer on files in temporary folders and compares
 * whole texts, which pins key order, indentation and escaping too. The upsert tests pass their
 * edit through Update or Transact. The removal and wrapper tests make several calls on one file,
 * so their steps depend on the order. Where nothing may be written, inode and modification time
 * are compared as well, because an atomic replacement with equal bytes would go unseen in the
 * text.
 */
#include "tavlo/internal/vyxsettings/vyxsettings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tavlo/internal/vyxsettings/wrapper.h"
#include "testing/files.h"

namespace tavlo::vyxsettings {
namespace {

using ::testutil::TempDir;

// The fallback text makes a comparison with a file that cannot be read fail with a clear message.
std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

struct stat Stat(const std::string& path) {
  // Zeroed because the result of stat is ignored: a failed lookup leaves mode 0, which matches
  // none of the modes expected below.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

TEST(UpsertPlugin, Golden) {
  struct Case {
    const char* what;
    const char* before;  // nullptr: no file
    const char* after;   // nullptr: the file as before (or still none)
  } cases[] = {
      {"no file", nullptr, nullptr},
      {"no plugins key", "{\"b\": 1, \"a\": 2}", nullptr},
      {"null plugins", "{\"plugins\": null}", nullptr},
      {"not an object", "[1]", nullptr},
      {"empty list gains an entry",
       "{\"zeta\": {\"y\": 1.50, \"x\": \"<&>\"}, \"plugins\": [], \"alpha\": true}",
       "{\n  \"alpha\": true,\n  \"plugins\": [\n    {\n      \"command\": [\n        \"/p/tavlo\",\n"
       "        \"console-shim\"\n      ],\n      \"name\": \"tavlo-console\"\n    }\n  ],\n"
       "  \"zeta\": {\n    \"y\": 1.50,\n    \"x\": \"\\u003c\\u0026\\u003e\"\n  }\n}\n"},
      {"an entry keeps its other keys",
       "{\"plugins\": [{\"name\": \"tavlo-console\", \"token\": \"t\", \"timeout\": 30.0, \"command\": [\"old\"]},"
       " {\"name\": \"other\", \"url\": \"http://x\"}]}",
       "{\n  \"plugins\": [\n    {\n      \"command\": [\n        \"/p/tavlo\",\n        \"console-shim\"\n"
       "      ],\n      \"name\": \"tavlo-console\",\n      \"timeout\": 30,\n      \"token\": \"t\"\n    },\n"
       "    {\n      \"name\": \"other\",\n      \"url\": \"http://x\"\n    }\n  ]\n}\n"},
      {"four spaces become two even when right",
       "{\n    \"plugins\": [\n        {\n            \"command\": [\n                \"/p/tavlo\",\n"
       "                \"console-shim\"\n            ],\n            \"name\": \"tavlo-console\"\n        }\n"
       "    ]\n}\n",
       "{\n  \"plugins\": [\n    {\n      \"command\": [\n        \"/p/tavlo\",\n        \"console-shim\"\n"
       "      ],\n      \"name\": \"tavlo-console\"\n    }\n  ]\n}\n"},
  };
  for (const auto& tc : cases) {
    TempDir dir("vyxsettings");
    std::string path = dir / "home/settings.json";
    if (tc.before) testutil::WriteFile(path, tc.before);
    auto st = Update(path, UpsertPlugin("tavlo-console", {"/p/tavlo", "console-shim"}));
    // A skipped write counts as success, so the cases that leave the file alone, "not an object"
    // among them, must pass here too.
    ASSERT_TRUE(st) << tc.what << ": " << st.error().Message();
    if (!tc.before) {
      EXPECT_FALSE(base::FileExists(path)) << tc.what;
      continue;
    }
    EXPECT_EQ(Read(path), tc.after ? tc.after : tc.before) << tc.what;
    if (tc.after) {
      // The mask drops the file type bits. Files left alone are not checked, as they keep the mode
      // they had.
      EXPECT_EQ(Stat(path).st_mode & 0777, 0600u) << tc.what;
    }
  }
}

TEST(UpsertPlugin, SecondUpsertLeavesBytesAndTime) {
  TempDir dir("vyxsettings");
  std::string path = dir / "settings.json";
  testutil::WriteFile(path, "{\"plugins\": []}");
  // The first upsert brings the file into the written layout; from then on the same edit gives the
  // same bytes.
  ASSERT_TRUE(Update(path, UpsertPlugin("x", {"/bin/x"})));
  struct stat first = Stat(path);
  std::string bytes = Read(path);
  // Transact is called directly because Update does not pass on whether a write took place.
  auto wrote = Transact(path, [](Members& m, std::string_view, ReadState s) {
    return UpsertPlugin("x", {"/bin/x"})(m, s == ReadState::kParsed);
  });
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  struct stat second = Stat(path);
  EXPECT_EQ(Read(path), bytes);
  // The inode can reveal a replacement even when both files carry the same timestamp.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
}

TEST(UpsertPlugin, AListThatIsNoListOfObjectsIsAnError) {
  // In the third list {"name": 1} is an acceptable entry and the string after it is not, so the
  // check has to go on past the first entry.
  for (const char* plugins : {"{}", "[1]", "[{\"name\": 1}, \"x\"]"}) {
    TempDir dir("vyxsettings");
    std::string path = dir / "settings.json";
    std::string before = std::string("{\"plugins\": ") + plugins + "}";
    testutil::WriteFile(path, before);
    auto st = Update(path, UpsertPlugin("x", {"/bin/x"}));
    ASSERT_FALSE(st) << plugins;
    // rfind with position 0 can match at the start alone, so this tests the prefix and leaves the
    // parser's own text open.
    EXPECT_EQ(st.error().Message().rfind("settings.json plugins 数组解析失败: ", 0), 0u) << st.error().Message();
    EXPECT_EQ(Read(path), before);
  }
}

TEST(RemovePlugin, LastRemovalLeavesAnEmptyList) {
  TempDir dir("vyxsettings");
  std::string path = dir / "settings.json";
  // The two entries named "a" stand on both sides of "b": one call has to drop both and keep what
  // lies between.
  testutil::WriteFile(path, "{\"plugins\": [{\"name\": \"a\"}, {\"name\": \"b\"}, {\"name\": \"a\"}]}");
  auto removed = RemovePlugin(path, "a");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(Read(path), "{\n  \"plugins\": [\n    {\n      \"name\": \"b\"\n    }\n  ]\n}\n");
  removed = RemovePlugin(path, "a");
  ASSERT_TRUE(removed);
  // Nothing named "a" is left, which is success with false, not an error.
  EXPECT_FALSE(*removed);
  removed = RemovePlugin(path, "b");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // The key stays with an empty list, so the list remains explicit and a later UpsertPlugin can
  // still add to it; without the key it would skip.
  EXPECT_EQ(Read(path), "{\n  \"plugins\": []\n}\n");
  removed = RemovePlugin(dir / "none.json", "b");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
}

TEST(PluginWrapper, QuotingAndMode) {
  // Quotes in the program path and in a value exercise the escaping. The variables are given out
  // of name order, and the map puts A_FIRST first.
  PluginWrapperSpec spec{"tavlo-console", {"/opt/it's/tavlo", "console-shim", "http://127.0.0.1:7450/mcp"},
                         {{"TAVLO_CONSOLE_TOKEN", "it's"}, {"A_FIRST", "1"}}};
  EXPECT_EQ(PluginWrapperContent(spec),
            "#!/bin/sh\nexport A_FIRST='1'\nexport TAVLO_CONSOLE_TOKEN='it'\\''s'\n"
            "exec '/opt/it'\\''s/tavlo' 'console-shim' 'http://127.0.0.1:7450/mcp' \"$@\"\n");

  TempDir dir("wrapper");
  std::string folder = dir / "plugins";
  std::string path = folder + "/tavlo-console";
  ASSERT_TRUE(WritePluginWrapper(folder, spec));
  // 07777 takes in the set-id and sticky bits as well, so none of them may be set.
  EXPECT_EQ(Stat(path).st_mode & 07777, 0700u);
  EXPECT_EQ(Read(path), PluginWrapperContent(spec));

  struct stat first = Stat(path);
  ASSERT_TRUE(WritePluginWrapper(folder, spec));  // unchanged: not rewritten
  struct stat second = Stat(path);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  ::chmod(path.c_str(), 0755);  // holding the text under a wider mode
  ASSERT_TRUE(WritePluginWrapper(folder, spec));
  // The text was already right, so the mode alone had to change.
  EXPECT_EQ(Stat(path).st_mode & 07777, 0700u);

  testutil::WriteFile(path, "old text", 0755);  // changed text under a wider mode
  spec.env["TAVLO_CONSOLE_TOKEN"] = "new";
  ASSERT_TRUE(WritePluginWrapper(folder, spec));
  // Here text and mode both differ, so the replacement has to bring its own mode instead of taking
  // over 0755.
  EXPECT_EQ(Stat(path).st_mode & 07777, 0700u);
  EXPECT_EQ(Read(path), PluginWrapperContent(spec));

  // A regular file in place of a parent folder makes the creation fail even for root, whom
  // permission bits would not stop.
  testutil::WriteFile(dir / "file", "x");
  auto bad = WritePluginWrapper(dir / "file/sub", spec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("创建插件目录: ", 0), 0u) << bad.error().Message();
}

}  // namespace
}  // namespace tavlo::vyxsettings
