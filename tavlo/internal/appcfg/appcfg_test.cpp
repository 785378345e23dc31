/*
 * Runs the config store against real files in a temporary folder. A Home points the environment
 * there, and DefaultDir then finds the folder that a Store loads from and saves to. The
 * environment belongs to the whole process, so a Home has to exist before DefaultDir is called.
 * Saved files are read back directly as well as through the Store, so a mistake shared by saving
 * and loading would still show. The last test goes below the store, to the atomic write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/fs.h"
#include "tavlo/internal/appcfg/config.h"
#include "tavlo/internal/appcfg/store.h"
#include "tavlo/internal/atomicfile/atomicfile.h"
#include "testing/files.h"

namespace tavlo::appcfg {
namespace {

// A temporary HOME and XDG_CONFIG_HOME for one case.
class Home {
 public:
  // Overwrites both variables each time, which also undoes an unset or changed value left by an
  // earlier case.
  Home() {
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
  }
  std::string Xdg() const { return root_ + "/xdg"; }

 private:
  // Has to stay above root_, which is initialised from it; members are built in order of
  // declaration.
  testutil::TempDir tmp_{"appcfg"};
  std::string root_ = tmp_.path();
};

// Builds an expected config from the defaults, so a case names only the fields that differ.
Config With(std::function<void(Config&)> edit) {
  Config c = Default();
  edit(c);
  return c;
}

TEST(AppcfgTest, LoadOverDefaults) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no config.json
    Config want;
  };
  // Broken JSON drops the whole file, even the serverMode before the cut. A wrong type costs only
  // its own field: with scope 7 the default scope stays, while the token and binary are taken and
  // the unknown key is ignored.
  const Case cases[] = {
      {"no file", nullptr, Default()},
      {"only serverMode", R"({"serverMode": "remote"})", With([](Config& c) { c.server_mode = "remote"; })},
      {"empty serverAddr kept", R"({"serverAddr": ""})", With([](Config& c) { c.server_addr = ""; })},
      {"cut-off file", R"({"serverMode": "remote", "scope": "x)", Default()},
      {"numeric scope", R"({"scope": 7, "remoteToken": "t", "vyxhBinary": "/opt/vyxh", "extra": 1})",
       With([](Config& c) {
         c.remote_token = "t";
         c.vyxh_binary = "/opt/vyxh";
       })},
      {"not an object", "[1, 2]", Default()},
  };
  for (const auto& c : cases) {
    Home home;
    auto dir = DefaultDir();
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    EXPECT_EQ(*dir, home.Xdg() + "/tavlo");
    if (c.file) {
      ASSERT_TRUE(base::WriteFileAtomic(*dir + "/config.json", c.file, 0600));
    }
    auto got = Store{*dir}.Load();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  Home home;
  // Pins the default values themselves; the cases above compare with Default() and would not
  // notice a change in it.
  EXPECT_EQ(Default(), (Config{"app", "managed", "http://127.0.0.1:7400", "", "vyxh", "127.0.0.1:7400"}));
  // A config.json that cannot be read is an error (a folder in its place).
  ASSERT_TRUE(base::MkdirAll(home.Xdg() + "/tavlo/config.json"));
  EXPECT_FALSE(Store{home.Xdg() + "/tavlo"}.Load().has_value());
}

TEST(AppcfgTest, SaveLayoutByteForByte) {
  Home home;
  const std::string dir = home.Xdg() + "/fresh/tavlo";  // Save creates the folder
  ASSERT_TRUE(base::MkdirAll(dir));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/config.json", R"({"unknown": true, "scope": "s"})", 0644));
  Store store{dir};
  // Load takes scope "s" from the file and fills in the rest, so the text below mixes both.
  Config c = *store.Load();
  c.remote_token = "a<b&c";
  ASSERT_TRUE(store.Save(c));
  EXPECT_EQ(*base::ReadFile(dir + "/config.json"),
            "{\n"
            "  \"scope\": \"s\",\n"
            "  \"serverMode\": \"managed\",\n"
            "  \"remoteUrl\": \"http://127.0.0.1:7400\",\n"
            "  \"remoteToken\": \"a\\u003cb\\u0026c\",\n"
            "  \"vyxhBinary\": \"vyxh\",\n"
            "  \"serverAddr\": \"127.0.0.1:7400\"\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/config.json").c_str(), &st), 0);
  // The file was written with 0644 above, so this shows that saving sets the mode on an existing
  // file too. The mask removes the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*store.Load(), c);
  EXPECT_EQ(testutil::FolderNames(dir), std::vector<std::string>{"config.json"});  // no temporary left
}

TEST(AppcfgTest, IndexFiles) {
  Home home;
  Store store{*DefaultDir()};
  struct Case {
    std::string key, file;
  };
  // ASCII letters, digits, - and _ stay; other characters become one _ each, not one per byte: 中文
  // is six bytes but gives two. The stray byte 0xff also gives one.
  const Case cases[] = {
      {"app", "index-app.json"},
      {"my scope/x", "index-my_scope_x.json"},
      {"中文", "index-__.json"},
      {"", "index-.json"},
      {"a.b-C_9\xff", "index-a_b-C_9_.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IndexFileName(c.key), c.file);
    // An index that was never saved loads as empty text, not as an error.
    auto never = store.LoadIndex(c.key);
    ASSERT_TRUE(never.has_value());
    EXPECT_EQ(*never, "");
    // Text that is not JSON shows that the store keeps an index as it is, without parsing it.
    ASSERT_TRUE(store.SaveIndex(c.key, "not json " + c.key));
    EXPECT_EQ(*base::ReadFile(store.dir + "/" + c.file), "not json " + c.key);
    EXPECT_EQ(*store.LoadIndex(c.key), "not json " + c.key);
  }
}

TEST(AppcfgTest, FolderMigration) {
  {  // Only the older folder: moved with its files.
    Home home;
    ASSERT_TRUE(base::MkdirAll(home.Xdg() + "/vyx-harness-ui"));
    ASSERT_TRUE(base::WriteFileAtomic(home.Xdg() + "/vyx-harness-ui/config.json", R"({"scope":"old"})", 0600));
    auto dir = DefaultDir();
    ASSERT_TRUE(dir.has_value());
    // DefaultDir itself moves the folder, before any Store exists.
    EXPECT_FALSE(base::FileExists(home.Xdg() + "/vyx-harness-ui"));
    EXPECT_EQ(Store{*dir}.Load()->scope, "old");
  }
  {  // Both: the older one is left alone.
    Home home;
    ASSERT_TRUE(base::MkdirAll(home.Xdg() + "/vyx-harness-ui"));
    ASSERT_TRUE(base::WriteFileAtomic(home.Xdg() + "/vyx-harness-ui/config.json", R"({"scope":"old"})", 0600));
    ASSERT_TRUE(base::MkdirAll(home.Xdg() + "/tavlo"));
    auto dir = DefaultDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(base::FileExists(home.Xdg() + "/vyx-harness-ui/config.json"));
    // "app" is the default scope: the newer folder has no config.json, and nothing is taken from
    // the older one.
    EXPECT_EQ(Store{*dir}.Load()->scope, "app");
  }
  {  // Without XDG_CONFIG_HOME: ~/.config; a relative one or no home at all is the error.
    Home home;
    ::unsetenv("XDG_CONFIG_HOME");
    auto dir = DefaultDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, std::string(std::getenv("HOME")) + "/.config/tavlo");
    ::setenv("XDG_CONFIG_HOME", "rel/dir", 1);
    // HOME is still set here, so a relative path is refused rather than replaced by ~/.config.
    EXPECT_EQ(DefaultDir().error().Message(), "path in $XDG_CONFIG_HOME is relative");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "", 1);
    // An empty HOME counts as not defined.
    EXPECT_EQ(DefaultDir().error().Message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
}

TEST(AppcfgTest, TemporaryNameKeepsFirst64Characters) {
  Home home;
  const std::string dir = home.Xdg();
  ASSERT_TRUE(base::MkdirAll(dir));
  std::string name(36, 'a');
  for (int i = 0; i < 64; ++i) name += "é";  // 100 characters, 164 bytes
  // A folder in the target's place makes the rename fail, and its error names the temporary.
  ASSERT_TRUE(base::MkdirAll(dir + "/" + name + "/sub"));
  auto failed = atomicfile::Write(dir + "/" + name, "x");
  ASSERT_FALSE(failed.has_value());
  // The limit counts characters, not bytes: 36 + 28 = 64 characters take 92 bytes, whereas a cut
  // at 64 bytes would keep only 14 of the é.
  std::string first64(36, 'a');
  for (int i = 0; i < 28; ++i) first64 += "é";
  const std::string prefix = "rename " + dir + "/." + first64 + "-";
  const std::string& text = failed.error().Message();
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // The part between the prefix and .tmp is left open; only the text around it is checked.
  EXPECT_TRUE(text.substr(prefix.size()).find(".tmp " + dir + "/" + name + ":") != std::string::npos) << text;
  // Only the blocking folder remains, so the failed write removed its temporary.
  EXPECT_EQ(testutil::FolderNames(dir), std::vector<std::string>{name});
}

}  // namespace
}  // namespace tavlo::appcfg
