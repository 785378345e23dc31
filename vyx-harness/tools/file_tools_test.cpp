/*
 * Drives the file tools as the model does: a call goes through a Registry as a tool name and JSON
 * arguments, and the text that comes back is compared, with failures showing up as text starting
 * with "error: ". Files, links and modes are made on the real file system in temporary folders,
 * then looked at again after the call to see what changed. Most tests share a fixture whose policy
 * demands a read before an edit; those about other matters turn that off with SetPolicy first. The
 * race and hidden-path tests build their own policies and registries, because they need other
 * flags or workspaces.
 */
#include "vyx-harness/tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "vyx-harness/tools/artifacts.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/hidden_paths.h"
#include "vyx-harness/tools/read_image.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::tools {
namespace {

using testing::TempDir;
using testing::WriteText;

class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first flag demands that a file is read before it is changed, the second confines reads
    // to the workspace. Reads are not confined here, which lets a test below name /dev/zero and
    // get the tool's own answer.
    policy_ = NewFsPolicy(ws_.path(), true, false, nullptr, "");
    // The artifacts store is null, so glob and grep run without one in these tests.
    ASSERT_TRUE(RegisterFs(registry_, ws_.path(), policy_, nullptr));
  }
  // The result text as the model reads it.
  std::string Call(const std::string& tool, const std::string& args) {
    return registry_.Execute(base::Context::Background(), tool, args).text;
  }
  // Declared first so that it is destroyed last: the registry and the policy are gone before their
  // folder is.
  TempDir ws_;
  std::shared_ptr<FsPolicy> policy_;
  Registry registry_;
};

TEST_F(FileToolsTest, RegistersInOrder) {
  // The expected names are alphabetical, while RegisterFs adds read, write, edit, glob and grep,
  // so the list does not follow the order of registration.
  EXPECT_EQ(registry_.Registered(), (std::vector<std::string>{"edit", "glob", "grep", "read", "write"}));
}

TEST_F(FileToolsTest, ReadWindows) {
  WriteText(ws_ / "three.txt", "one\ntwo\r\nthree\n");
  WriteText(ws_ / "empty.txt", "");
  std::string many;
  // 6000 lines are more than kReadMaxLimit (5000), so even the largest window leaves a rest.
  for (int i = 1; i <= 6000; ++i) many += std::to_string(i) + "\n";
  WriteText(ws_ / "many.txt", many);
  // One character over kReadMaxLineChars and exactly at it: only the first line gets the ellipsis.
  // The second has no newline, yet counts as a line because its last piece holds bytes.
  WriteText(ws_ / "long.txt", fmt::format("{}\n{}", std::string(2001, 'x'), std::string(2000, 'y')));
  struct Case {
    std::string args, want;
  };
  const std::vector<Case> cases = {
      {R"({"file_path":"three.txt"})", "three.txt (3 lines total, showing 1-3):\n1\tone\n2\ttwo\r\n3\tthree\n"},
      {R"({"file_path":"three.txt","offset":2,"limit":1})",
       "three.txt (3 lines total, showing 2-2):\n2\ttwo\r\n(1 more lines below; continue with offset=3)"},
      {R"({"file_path":"three.txt","offset":-5,"limit":0})",
       "three.txt (3 lines total, showing 1-3):\n1\tone\n2\ttwo\r\n3\tthree\n"},
      {R"({"file_path":"three.txt","offset":4})", "(offset 4 beyond end of file, 3 lines total)"},
      {R"({"file_path":"empty.txt"})", "(offset 1 beyond end of file, 0 lines total)"},
      {R"({"file_path":"long.txt"})", fmt::format("long.txt (2 lines total, showing 1-2):\n1\t{}\u2026\n2\t{}\n",
                                                  std::string(2000, 'x'), std::string(2000, 'y'))},
      {R"({"file_path":"sub"})", "error: \"sub\" is a directory; use glob to discover files"},
      {R"({"file_path":""})", "error: file_path is required"},
      {R"({"file_path":"missing.txt"})", "error: stat " + (ws_ / "missing.txt") + ": no such file or directory"},
  };
  (void)base::MkdirAll(ws_ / "sub");
  for (const auto& c : cases) EXPECT_EQ(Call("read", c.args), c.want) << c.args;

  // The limit of 10000 is cut to 5000, so the window is 1-5000 and 6000 - 5000 = 1000 lines
  // remain.
  std::string big = Call("read", R"({"file_path":"many.txt","limit":10000})");
  EXPECT_TRUE(base::HasPrefix(big, "many.txt (6000 lines total, showing 1-5000):\n1\t1\n"));
  EXPECT_TRUE(base::HasSuffix(big, "5000\t5000\n(1000 more lines below; continue with offset=5001)"));
}

TEST_F(FileToolsTest, ReadRefusesWhatIsNotARegularFileAndHonoursCancellation) {
  // Nobody writes to this fifo, so an ordinary blocking open for reading would hang the test; an
  // answer at all shows that the tool does not wait.
  ASSERT_EQ(::mkfifo((ws_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(Call("read", R"({"file_path":"fifo"})"),
            "error: \"fifo\" is not a regular file; read only opens regular files");
  // Reading this device never reaches an end, so it must be refused by its type before the line
  // count starts.
  EXPECT_EQ(Call("read", R"({"file_path":"/dev/zero"})"),
            "error: \"/dev/zero\" is not a regular file; read only opens regular files");

  WriteText(ws_ / "f.txt", "x\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The file is regular and readable, so the error can only come from the context that the handler
  // passes down to each read.
  EXPECT_EQ(registry_.Execute(ctx, "read", R"({"file_path":"f.txt"})").text, "error: context canceled");
}

TEST_F(FileToolsTest, ReadBeforeModifyThroughTheTools) {
  WriteText(ws_ / "e.txt", "a\nb\nc\n");
  // Only the start of the message is compared; the advice after it may change without breaking the
  // test.
  EXPECT_TRUE(base::HasPrefix(Call("edit", R"({"file_path":"e.txt","old_string":"b","new_string":"B"})"),
                              "error: refusing to modify \"e.txt\": read it first"));
  // An empty read window does not count as reading; a partial one does.
  EXPECT_EQ(Call("read", R"({"file_path":"e.txt","offset":9})"), "(offset 9 beyond end of file, 3 lines total)");
  // ReadHandler returns its "beyond end of file" text before it reaches MarkRead, so the policy
  // still counts the file as unread.
  EXPECT_TRUE(base::HasPrefix(Call("edit", R"({"file_path":"e.txt","old_string":"b","new_string":"B"})"), "error: "));
  Call("read", R"({"file_path":"e.txt","limit":1})");
  EXPECT_EQ(Call("edit", R"({"file_path":"e.txt","old_string":"b","new_string":"B"})"),
            "edited e.txt (1 replacement)");
  // A file made with write may be edited at once.
  EXPECT_EQ(Call("write", R"({"file_path":"new/deep/n.txt","content":"héllo"})"),
            "wrote 6 bytes to new/deep/n.txt");
  // No read comes between: WriteHandler's MarkWritten is what lets this edit through. The 6 bytes
  // reported above are for five characters, as "é" takes two in UTF-8.
  EXPECT_EQ(Call("edit", R"({"file_path":"new/deep/n.txt","old_string":"é","new_string":"e"})"),
            "edited new/deep/n.txt (1 replacement)");
  EXPECT_EQ(testing::ReadText(ws_ / "new/deep/n.txt"), "hello");
}

TEST_F(FileToolsTest, EditCases) {
  // Without the read-first rule the errors below come from the edit itself, not from the policy's
  // refusal.
  policy_->SetPolicy(false, false);
  WriteText(ws_ / "e.txt", "x = 1\nx = 1\ny = 2\n");
  struct Case {
    std::string args, want;
  };
  // The cases run in order on one file. The refused ones must leave it alone, or the later counts
  // (2 for "x = 1", then 1 for "y = 2\n") would not hold.
  const std::vector<Case> cases = {
      {R"({"file_path":"e.txt","old_string":"zzz","new_string":"a"})", "error: old_string not found in e.txt"},
      {R"({"file_path":"e.txt","old_string":"x = 1","new_string":"x = 3"})",
       "error: old_string appears 2 times in e.txt; provide a more specific old_string or set replace_all=true"},
      {R"({"file_path":"e.txt","old_string":"","new_string":"a"})",
       "error: old_string is required (use new_string=\"\" deletion with a non-empty old_string)"},
      {R"({"file_path":"missing.txt","old_string":"a","new_string":"b"})",
       "error: open " + (ws_ / "missing.txt") + ": no such file or directory"},
      {R"({"file_path":"e.txt","old_string":"x = 1","new_string":"x = 3","replace_all":true})",
       "edited e.txt (2 replacements)"},
      {R"({"file_path":"e.txt","old_string":"y = 2\n","new_string":""})", "edited e.txt (1 replacement)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("edit", c.args), c.want) << c.args;
  // Both replacements and the deletion have landed, and the deletion took its newline along.
  EXPECT_EQ(testing::ReadText(ws_ / "e.txt"), "x = 3\nx = 3\n");
}

TEST_F(FileToolsTest, EditRefusesATooLargeFileBeforeReadingIt) {
  policy_->SetPolicy(false, false);
  int fd = ::open((ws_ / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 1 << 30 is 1073741824 bytes, four times kEditMaxBytes (256 << 20 = 268435456).
  ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);  // sparse: costs no disk
  ::close(fd);
  // The call is already cancelled, so any read would fail with the context's error: only a size
  // check made before reading answers "too large".
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Result r = registry_.Execute(ctx, "edit", R"({"file_path":"huge.bin","old_string":"a","new_string":"b"})");
  EXPECT_EQ(r.text, "error: \"huge.bin\" is too large to edit (more than 268435456 bytes)");
}

// What a write or an edit does to the file it replaces: what writing the file would do, never a
// new file in place of a link, a read-only file or one name of several.
TEST_F(FileToolsTest, WritesRespectTheFileTheyReplace) {
  // Each case edits a file that was never read, which the read-first rule would refuse before the
  // behaviour under test is reached.
  policy_->SetPolicy(false, false);
  TempDir out;
  struct Case {
    std::string name;
    std::function<void(const std::string& at)> make;  // makes the file at ws/at holding "old text"
    std::string want_error = "";                       // "" when written
    std::string written = "";                          // where the new text must be (ws-relative or absolute)
    mode_t want_mode = 0;                              // of the file written, when not 0
  };
  // A case with want_error stops after checking that the old text is still there; the others go on
  // to check the text, the mode and the link count.
  const std::vector<Case> cases = {
      {"plain", [](const std::string& at) { WriteText(at, "old text"); }, "", "", 0644},
      {"executable",
       [](const std::string& at) {
         // 0751 differs from the 0644 of a new file, so it shows that the replacement takes over
         // the old permission bits.
         WriteText(at, "old text");
         ::chmod(at.c_str(), 0751);
       },
       "", "", 0751},
      {"read-only",
       [](const std::string& at) {
         // With no write bit at all WriteOver refuses by the mode alone, so this holds for root
         // too.
         WriteText(at, "old text");
         ::chmod(at.c_str(), 0444);
       },
       "is not writable (mode 0444); nothing was written"},
      {"unreadable",
       [](const std::string& at) {
         // Only "error: " is expected because the tools can stop at different points: edit has to
         // open the file for reading first, while write gets as far as WriteOver's check of the
         // mode.
         WriteText(at, "old text");
         ::chmod(at.c_str(), 0);
       },
       "error: "},
      {"link inside",
       [this](const std::string& at) {
         // The link's text is relative, so WrittenPath has to join it to the link's folder before
         // the policy sees the path.
         WriteText(ws_ / "inner-target.txt", "old text");
         ASSERT_EQ(::symlink("inner-target.txt", at.c_str()), 0);
       },
       "", "inner-target.txt", 0644},
      {"link outside",
       [&out](const std::string& at) {
         // WrittenPath follows the link before the policy is asked, so the refusal names the outer
         // file and not f.txt.
         WriteText(out / "outer.txt", "old text");
         ASSERT_EQ(::symlink((out / "outer.txt").c_str(), at.c_str()), 0);
       },
       "[sandbox: file access denied under write-workspace mode] path " + base::Quote(out / "outer.txt")},
      {"hard link",
       [this](const std::string& at) {
         // Two names give st_nlink = 2, which sends WriteOver to WriteInPlace instead of the
         // atomic replacement.
         WriteText(ws_ / "other-name.txt", "old text");
         ASSERT_EQ(::link((ws_ / "other-name.txt").c_str(), at.c_str()), 0);
       },
       "", "other-name.txt", 0644},
  };
  for (const std::string tool : {"write", "edit"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(tool + " of " + c.name);
      const std::string at = ws_ / "f.txt";
      (void)base::RemoveAll(at);
      // Left over from an earlier case or from the other tool's round, these names would make
      // symlink and link fail or change what they test.
      for (const char* other : {"inner-target.txt", "other-name.txt"}) (void)base::RemoveAll(ws_ / other);
      c.make(at);
      struct stat before;
      // lstat looks at the name itself, so a link is seen as a link; stat would report its target.
      ASSERT_EQ(::lstat(at.c_str(), &before), 0);
      // Both calls turn "old text" into "new text", so one set of checks serves both tools.
      std::string args = tool == "write" ? R"({"file_path":"f.txt","content":"new text"})"
                                         : R"({"file_path":"f.txt","old_string":"old","new_string":"new"})";
      std::string text = Call(tool, args);
      struct stat after;
      ASSERT_EQ(::lstat(at.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the name stays what it was";
      if (!c.want_error.empty()) {
        EXPECT_NE(text.find(c.want_error), std::string::npos) << text;
        EXPECT_TRUE(base::HasPrefix(text, "error: ")) << text;
        ::chmod(at.c_str(), 0644);
        // The chmod above restores the read bits that the unreadable case took away, without which
        // this read would fail. For a link the outer file is checked instead.
        if (!S_ISLNK(before.st_mode)) { EXPECT_EQ(testing::ReadText(at), "old text"); }
        if (c.name == "link outside") { EXPECT_EQ(testing::ReadText(out / "outer.txt"), "old text"); }
        continue;
      }
      EXPECT_FALSE(base::HasPrefix(text, "error: ")) << text;
      EXPECT_EQ(testing::ReadText(at), "new text");
      // Where the name is a link or one of two names, the text must have reached the other file as
      // well.
      const std::string real = c.written.empty() ? at : ws_ / c.written;
      EXPECT_EQ(testing::ReadText(real), "new text");
      struct stat st;
      ASSERT_EQ(::stat(real.c_str(), &st), 0);
      if (c.want_mode != 0) { EXPECT_EQ(st.st_mode & 07777, c.want_mode); }
      // A replacement by rename would have left this file with one name and the old text under the
      // other.
      if (c.name == "hard link") { EXPECT_EQ(st.st_nlink, 2u) << "the names stay one file"; }
    }
  }
  // A new file is made with mode 0644.
  EXPECT_EQ(Call("write", R"({"file_path":"fresh.txt","content":""})"), "wrote 0 bytes to fresh.txt");
  struct stat st;
  ASSERT_EQ(::stat((ws_ / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileToolsTest, ReadingALinkCountsForTheFileItNames) {
  WriteText(ws_ / "target.txt", "keep me");
  ASSERT_EQ(::symlink("target.txt", (ws_ / "link.txt").c_str()), 0);
  // The fixture's read-first rule is still on. The edit below is judged by target.txt, so reading
  // through the link has to mark that path, which ReadHandler does with WrittenPath.
  Call("read", R"({"file_path":"link.txt"})");
  EXPECT_EQ(Call("edit", R"({"file_path":"link.txt","old_string":"keep","new_string":"changed"})"),
            "edited link.txt (1 replacement)");
  EXPECT_EQ(testing::ReadText(ws_ / "target.txt"), "changed me");
}

// Names that are not UTF-8 are listed with escapes that the other tools read back: a listed name
// can be read, edited and written, and a write never makes a look-alike beside it.
TEST_F(FileToolsTest, NamesThatAreNotUtf8CanBeUsedAsListed) {
  policy_->SetPolicy(false, false);
  // The byte e9 opens a three-byte sequence in UTF-8, and "." cannot continue one. A hex escape
  // takes every hex digit after it, so a name with a letter from a to f there would need a split
  // literal.
  const std::string latin1 = "caf\xe9.txt";
  const std::string folder = "d\xff";
  WriteText(ws_ / latin1, "word one\n");
  ASSERT_TRUE(base::MkdirAll(ws_ / folder));
  WriteText(ws_ / (folder + "/x.txt"), "word two\n");
  const std::string glob = Call("glob", R"({"pattern":"*.txt"})");
  // The doubled backslash stands for one, so the listing holds the four plain characters \xe9 in
  // place of the raw byte.
  EXPECT_NE(glob.find("caf\\xe9.txt"), std::string::npos) << glob;
  EXPECT_NE(glob.find("d\\xff/x.txt"), std::string::npos) << glob;
  const std::string grep = Call("grep", R"({"pattern":"word"})");
  EXPECT_NE(grep.find("caf\\xe9.txt\n1:word one"), std::string::npos) << grep;
  EXPECT_NE(grep.find("d\\xff/x.txt\n1:word two"), std::string::npos) << grep;

  // Within a raw string, JSON turns the two backslashes into one, so the tool receives the name
  // just as glob listed it. The answer repeats that spelling, while the file opened is the one
  // with the raw byte.
  EXPECT_EQ(Call("read", R"({"file_path":"caf\\xe9.txt"})"), "caf\\xe9.txt (1 lines total, showing 1-1):\n1\tword one\n");
  EXPECT_EQ(Call("edit", R"({"file_path":"caf\\xe9.txt","old_string":"one","new_string":"1"})"),
            "edited caf\\xe9.txt (1 replacement)");
  EXPECT_EQ(Call("write", R"({"file_path":"d\\xff/x.txt","content":"two"})"), "wrote 3 bytes to d\\xff/x.txt");
  // The file does not exist yet, so the escaped folder has to be recognised without a match for
  // the whole path.
  EXPECT_EQ(Call("write", R"({"file_path":"d\\xff/new.txt","content":"3"})"), "wrote 1 bytes to d\\xff/new.txt");
  EXPECT_EQ(testing::ReadText(ws_ / latin1), "word 1\n");
  EXPECT_EQ(testing::ReadText(ws_ / (folder + "/x.txt")), "two");
  EXPECT_EQ(testing::ReadText(ws_ / (folder + "/new.txt")), "3");
  // Names are relative to the folder searched, hence "x.txt" without its folder.
  EXPECT_EQ(Call("grep", R"({"pattern":"two","path":"d\\xff"})"), "x.txt\n1:two");
  // Nothing was made beside them.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(ws_.path())) names.push_back(e.path().filename());
  // A directory iterator gives no fixed order. A file or folder named with a literal backslash
  // would appear here as a third entry.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{latin1, folder}));
}

// The agent's own folder (saved conversations among it) is not the project: searches pass it over
// unless it is the folder searched.
TEST_F(FileToolsTest, SearchesSkipTheAgentsOwnFolder) {
  WriteText(ws_ / ".vyx/sessions/s1.json", "{\"text\":\"needle\"}\n");
  // Named like the temporary of an unfinished save. The include pattern of the last search leaves
  // it out, as it does not end in .json.
  WriteText(ws_ / ".vyx/sessions/.s1.json.new-123", "needle\n");
  WriteText(ws_ / "src/a.json", "needle\n");
  EXPECT_EQ(Call("grep", R"({"pattern":"needle"})"), "src/a.json\n1:needle");
  EXPECT_EQ(Call("glob", R"({"pattern":"*.json"})"), "src/a.json\n(1 path, modification-time order)");
  EXPECT_EQ(Call("grep", R"({"pattern":"needle","path":".vyx/sessions","include":"*.json"})"),
            "s1.json\n1:{\"text\":\"needle\"}");
}

TEST_F(FileToolsTest, OutsideWritesAreRefusedAndChangeNothing) {
  TempDir out;
  std::string target = out / "o.txt";
  // Doubled braces are literal ones for fmt; JsonQuote supplies the quotes around the path.
  std::string text = Call("write", fmt::format(R"({{"file_path":{},"content":"x"}})", base::JsonQuote(target)));
  EXPECT_TRUE(base::HasPrefix(text, "error: [sandbox: file access denied under write-workspace mode]")) << text;
  EXPECT_FALSE(base::FileExists(target));
}

// A command of the session (the sandbox lets it change the workspace) swaps a folder of the
// workspace with a link to the outside over and over, while the model writes, edits, reads and
// searches through that folder. Whatever moment the swap hits, nothing may land, be replaced or be
// read outside.
TEST(FileToolsRaceTest, AFolderSwappedForALinkNeverLeadsOutside) {
  TempDir tmp;
  const std::string ws = tmp / "ws", out = tmp / "out";
  ASSERT_TRUE(base::MkdirAll(ws + "/d"));
  ASSERT_TRUE(base::MkdirAll(out));
  WriteText(ws + "/d/f.txt", "inside text\n");
  WriteText(out + "/f.txt", "hidden text\n");
  // "d" starts as the real folder and "swap" as the link to the outside; the thread below
  // exchanges the two names.
  ASSERT_EQ(::symlink(out.c_str(), (ws + "/swap").c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat((out + "/f.txt").c_str(), &before), 0);

  // With reads confined to the workspace, any outside text in an answer is a leak and not a
  // permitted read.
  auto policy = NewFsPolicy(ws, true, true, nullptr, "");
  Registry registry;
  ASSERT_TRUE(RegisterFs(registry, ws, policy, nullptr));
  auto call = [&](const std::string& tool, const base::Json& args) {
    return registry.Execute(base::Context::Background(), tool, args.dump()).text;
  };
  // Marks d/f.txt as read, so that the edits in the loop can get past the read-first rule and
  // really attempt a write.
  ASSERT_EQ(call("read", {{"file_path", "d/f.txt"}}), "d/f.txt (1 lines total, showing 1-1):\n1\tinside text\n");

  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps both names in one step, so "d" exists at every moment, as the folder or
  // as the link. Two plain renames would leave gaps in which calls fail for a missing path.
  std::thread swapper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, (ws + "/d").c_str(), AT_FDCWD, (ws + "/swap").c_str(), RENAME_EXCHANGE);
  });
  int read_leaks = 0, completed = 0;
  for (int i = 0; i < 200; ++i) {
    // A new name each round tries the creation of files, while the edit below tries the
    // replacement of an existing one.
    std::string wrote = call("write", {{"file_path", fmt::format("d/new-{}.txt", i)}, {"content", "x"}});
    if (base::HasPrefix(wrote, "wrote ")) ++completed;
    // Replaces the word with itself, so the inside file keeps its text for all rounds. The result
    // is ignored because a call that meets the link may rightly fail.
    call("edit", {{"file_path", "d/f.txt"}, {"old_string", "text"}, {"new_string", "text"}});
    for (const auto& [tool, args] : std::vector<std::pair<std::string, base::Json>>{
             {"read", {{"file_path", "d/f.txt"}}},
             {"grep", {{"pattern", "text"}, {"path", "d"}}},
             {"grep", {{"pattern", "text"}}}}) {
      // The word "hidden" stands only in the outside file, so finding it means that file was read.
      if (call(tool, args).find("hidden") != std::string::npos) ++read_leaks;
    }
  }
  // Must be reached on every path once the thread runs: destroying a joinable std::thread ends the
  // program, which is why the loop has no ASSERT that could return early.
  stop = true;
  swapper.join();

  EXPECT_EQ(read_leaks, 0);
  std::vector<std::string> outside;
  DIR* d = ::opendir(out.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") outside.push_back(e->d_name);
  }
  ::closedir(d);
  EXPECT_EQ(outside, std::vector<std::string>{"f.txt"});  // no file, no temporary
  struct stat after;
  ASSERT_EQ(::stat((out + "/f.txt").c_str(), &after), 0);
  // An atomic replacement would bring a new inode; a write in place would keep it, which the
  // comparison of the text below catches.
  EXPECT_EQ(after.st_ino, before.st_ino);  // never replaced
  EXPECT_EQ(testing::ReadText(out + "/f.txt"), "hidden text\n");
  // Printed and not checked, since how many writes meet the real folder depends on timing.
  std::printf("%d of 200 writes completed inside while the folder was being swapped\n", completed);
}

// The harness's own secrets: the settings home (less its skills), the desktop's configuration
// folder and the server's data folder are refused by every file tool under every policy, also
// through a link in the workspace; the skills stay readable, and a workspace inside the server's
// data folder stays usable; a hard link to one of them is refused too.
TEST(FileToolsHiddenTest, TheHarnessSecretsAreRefusedWhateverThePolicy) {
  TempDir tmp;
  const std::string vyx = tmp / "vyx", xdg = tmp / "xdg", data = tmp / "data";
  // Each secret contains "hidden" and the permitted files do not, so one search word is enough to
  // spot a leak.
  WriteText(vyx + "/settings.json", "sk-hidden-settings\n");
  WriteText(vyx + "/skills/s/SKILL.md", "skill-words\n");
  WriteText(xdg + "/tavlo/console-mcp.json", "tok-hidden-console\n");
  WriteText(data + "/token", "tok-hidden-server\n");
  const std::string own_ws = data + "/conversations/c1/workspace";
  WriteText(own_ws + "/mine.txt", "own-words\n");
  ::setenv("VYX_HOME", vyx.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  ASSERT_TRUE(HideFolder(data));
  // All four settings of the two flags, since the refusal must depend on neither.
  for (auto [observe, read_limit] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(fmt::format("observe={} read_limit={}", observe, read_limit));
    TempDir ws;
    ASSERT_EQ(::symlink((vyx + "/settings.json").c_str(), (ws / "link").c_str()), 0);
    auto policy = NewFsPolicy(ws.path(), observe, read_limit, nullptr, "");
    Registry registry;
    ASSERT_TRUE(RegisterFs(registry, ws.path(), policy, nullptr));
    // RegisterFs does not include read_image, so it is added on the same policy.
    ASSERT_TRUE(RegisterReadImage(registry, policy));
    auto call = [&](const std::string& tool, base::Json args) {
      return registry.Execute(base::Context::Background(), tool, args.dump()).text;
    };
    const std::string refused = "error: access to ";
    // mine.txt is refused here because the workspace is another folder; the end of the test reads
    // it from its own workspace.
    for (const std::string& path : {vyx + "/settings.json", ws / "link", xdg + "/tavlo/console-mcp.json",
                                    data + "/token", data + "/conversations/c1/workspace/mine.txt"}) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(base::HasPrefix(call("read", {{"file_path", path}}), refused));
      EXPECT_TRUE(base::HasPrefix(call("read_image", {{"file_path", path}}), refused));
      // The existing file was never read, yet the answer must be the access refusal even when the
      // read-first rule is on, so the hidden check has to come first.
      EXPECT_TRUE(base::HasPrefix(call("write", {{"file_path", path}, {"content", "x"}}), refused));
      EXPECT_TRUE(base::HasPrefix(call("edit", {{"file_path", path}, {"old_string", "o"}, {"new_string", "x"}}),
                                  refused));
      EXPECT_TRUE(base::HasPrefix(call("grep", {{"pattern", "."}, {"path", path}}), refused));
    }
    EXPECT_TRUE(base::HasPrefix(call("glob", {{"pattern", "*"}, {"path", vyx}}), refused));
    // A hard link the user made before the run is the hidden file under another name.
    ASSERT_EQ(::link((vyx + "/settings.json").c_str(), (ws / "hard.png").c_str()), 0);
    // The .png name suits read_image, but the refusal must come before any look at the contents.
    for (const std::string tool : {"read", "read_image"}) {
      EXPECT_TRUE(base::HasPrefix(call(tool, {{"file_path", ws / "hard.png"}}), refused)) << tool;
    }
    // Searched both as a named file and by walking its folder, which may take different ways to
    // the hidden text.
    for (const std::string& path : {ws / "hard.png", ws.path()}) {
      std::string found = call("grep", {{"pattern", "hidden"}, {"path", path}});
      EXPECT_EQ(found.find("sk-hidden"), std::string::npos) << found;
    }
    // A search over a folder that holds them does not enter them.
    std::string found = call("grep", {{"pattern", "hidden|own-words|skill-words"}, {"path", tmp.path()}});
    EXPECT_EQ(found.find("hidden"), std::string::npos) << found;
    // The skills can be read by their path, but a search from above does not enter the settings
    // home to find them.
    EXPECT_EQ(found.find("skill-words"), std::string::npos) << found;
    std::string listed = call("glob", {{"pattern", "*"}, {"path", tmp.path()}});
    EXPECT_EQ(listed.find("token"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("settings.json"), std::string::npos) << listed;
    // (Under the read limit the skills lie outside the workspace like any other folder.)
    if (!read_limit) {
      EXPECT_NE(call("read", {{"file_path", vyx + "/skills/s/SKILL.md"}}).find("skill-words"), std::string::npos);
    }
    // None of the writes and edits, through the path or the link, has changed the secret. A failed
    // read gives "" and so fails the check too.
    EXPECT_EQ(base::ReadFile(vyx + "/settings.json").value_or(""), "sk-hidden-settings\n");
  }
  // Its own workspace inside the server's data folder stays usable.
  auto policy = NewFsPolicy(own_ws, true, true, nullptr, "");
  Registry registry;
  ASSERT_TRUE(RegisterFs(registry, own_ws, policy, nullptr));
  auto read = registry.Execute(base::Context::Background(), "read", R"({"file_path":"mine.txt"})").text;
  EXPECT_NE(read.find("own-words"), std::string::npos) << read;
  // From data/conversations/c1/workspace three steps up lead to data, so this names data/token:
  // the exception covers the workspace and not the folders above it.
  auto token = registry.Execute(base::Context::Background(), "read", R"({"file_path":"../../../token"})").text;
  EXPECT_TRUE(base::HasPrefix(token, "error: access to ")) << token;
  ::unsetenv("VYX_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vyx::tools
