/*
 * Checks how chat messages become answers, text and files, and which process counts as the running
 * daemon. The question tests go from an option list to the prompt and from a reply back to a
 * label; the piece and save tests take a raw message apart and write attachments below a
 * workspace. The gate test replaces the global tuning and puts the default back, and the pid tests
 * redirect VYX_HOME through their fixture.
 */
#include "vyx-harness/weixin/routing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/process.h"
#include "testing/files.h"
#include "vyx-harness/weixin/daemon.h"
#include "vyx-harness/weixin/host.h"

namespace vyx::weixin {
namespace {

using nlohmann::json;

TEST(QuestionTest, FormatAndMatch) {
  std::vector<tools::Option> two = {{"Alpha", ""}, {"Beta", ""}};
  EXPECT_EQ(FormatQuestion("选哪个?", two, false), "❓ 选哪个?\n1. Alpha\n2. Beta\n请回复编号、选项文字或自定义内容");
  EXPECT_EQ(FormatQuestion("q", {{"A", "first"}}, true), "❓ q\n1. A — first\n请回复编号(多个用逗号分隔)、选项文字或自定义内容");
  EXPECT_EQ(FormatQuestion("q", {}, false), "❓ q\n请直接回复内容");

  struct Case {
    std::string reply;
    bool multi;
    json want;
  };
  std::vector<tools::Option> opts = {{"Red", ""}, {"Green", ""}, {"Blue", ""}};
  // The cases fix the rules: a number within the list, a label regardless of case, containment in
  // either direction with case kept, and otherwise the reply itself. So "gre" is no match while
  // "Gre" finds Green, and "4" is past the three options and comes back as written. With several
  // answers a full-width comma separates too, and "1, 1" keeps both.
  for (const auto& c : std::vector<Case>{
           {"2", false, "Green"},
           {" blue ", false, "Blue"},
           {"Gre", false, "Green"},
           {"gre", false, "gre"},
           {"Reddish", false, "Red"},
           {"4", false, "4"},
           {"purple", false, "purple"},
           {"1，Blue", true, json{"Red", "Blue"}},
           {"1, 1", true, json{"Red", "Red"}},
           {"none of these", true, json{"none of these"}},
       }) {
    EXPECT_EQ(MatchAnswer(c.reply, opts, c.multi), c.want) << c.reply;
  }
  EXPECT_EQ(MatchAnswer("anything", {}, false), "anything");
  // Approvals: number or the label itself, never containment.
  std::vector<tools::Option> approve = {{"批准", ""}, {"拒绝", ""}};
  EXPECT_EQ(MatchOption(approve, "1", false), "批准");
  EXPECT_EQ(MatchOption(approve, " 拒绝 ", false), "拒绝");
  // An empty string means no option was chosen, where MatchAnswer takes a contained label, as with
  // "Reddish" above.
  EXPECT_EQ(MatchOption(approve, "我批准了", false), "");
}

TEST(PieceTest, ExtractAndDisplay) {
  json msg = {{"message_type", 1},
              {"from_user_id", "wxid_a"},
              {"context_token", "C1"},
              {"item_list",
               {{{"type", 1}, {"text_item", {{"text", " hi "}}}},
                {{"voice_item", {{"text", "spoken"}}}},
                {{"text_item", {{"text", ""}}}, {"voice_item", {{"text", "fallback"}}}},
                {{"type", 3}}}}};
  auto p = ExtractPiece(msg);
  ASSERT_TRUE(p);
  // The leading space is gone but the one after "hi" stays, so the trimming applies to the joined
  // text and not to the separate items.
  EXPECT_EQ(p->text, "hi \nspoken\nfallback");
  EXPECT_FALSE(p->media_msg);
  EXPECT_TRUE(p->lost.empty());
  // A voice message without its transcription is no text, but its sender is told.
  json voice = msg;
  voice["item_list"] = {{{"type", 3}, {"voice_item", {{"media", json::object()}}}}};
  auto untranscribed = ExtractPiece(voice);
  ASSERT_TRUE(untranscribed);
  EXPECT_EQ(untranscribed->text, "");
  ASSERT_EQ(untranscribed->lost.size(), 1u);
  EXPECT_EQ(untranscribed->lost[0].what, "语音");
  json image = msg;
  image["item_list"] = {{{"type", 2}, {"image_item", {{"media", json::object()}}}}};
  auto with_media = ExtractPiece(image);
  ASSERT_TRUE(with_media);
  EXPECT_TRUE(with_media->media_msg);
  EXPECT_EQ(with_media->text, "");
  json other = msg;
  other["message_type"] = 2;
  EXPECT_FALSE(ExtractPiece(other));
  other = msg;
  other["context_token"] = "";
  EXPECT_FALSE(ExtractPiece(other));
  other = msg;
  other["item_list"] = json::array();
  EXPECT_FALSE(ExtractPiece(other));
  EXPECT_EQ(DisplayText("看看", 2), "看看 [图片×2]");
  EXPECT_EQ(DisplayText("看看", 0), "看看");
}

TEST(PieceTest, SavedFileNames) {
  testutil::TempDir dir("weixin");
  std::string ws = dir.path() + "/ws";
  struct Case {
    std::string name, suffix;
  };
  // A hundred characters of three UTF-8 bytes make 300 bytes, above the 200 checked below. The
  // expected endings show that the cut falls between whole characters of the stem and leaves the
  // extension in place.
  std::string long_stem;
  for (int i = 0; i < 100; ++i) long_stem += "长";
  for (const auto& c : std::vector<Case>{{"report.pdf", "_report.pdf"},
                                         {"../../etc/passwd", "_passwd"},
                                         {"a/b/c.txt/", "_c.txt"},
                                         {"  ", ".bin"},
                                         {"/", ".bin"},
                                         {".", ".bin"},
                                         {std::string("a\0b.txt", 7), "_a_b.txt"},
                                         {long_stem + ".txt", "长长.txt"},
                                         {long_stem, "长长"}}) {
    auto path = SaveInboundFile(ws, c.name, "bytes");
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(base::DirName(*path), ws + "/weixin_files") << c.name;
    EXPECT_TRUE(base::HasSuffix(*path, c.suffix)) << *path;
    EXPECT_LE(base::BaseName(*path).size(), 200u) << *path;
    if (c.suffix == ".bin") {
      EXPECT_TRUE(base::HasPrefix(base::BaseName(*path), "file_")) << *path;
    }
    EXPECT_EQ(*base::ReadFile(*path), "bytes");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A link planted in place of the folder is not followed.
  std::string ws2 = dir.path() + "/ws2";
  ASSERT_TRUE(base::MkdirAll(ws2));
  // The link leads to a directory that exists, so a save that followed it would succeed.
  ASSERT_EQ(::symlink(dir.path().c_str(), (ws2 + "/weixin_files").c_str()), 0);
  EXPECT_FALSE(SaveInboundFile(ws2, "x.txt", "bytes"));
}

TEST(SaveTest, FilesOfOneNameAtOnceAllStay) {
  // Several senders' files of one name, saved in the same milliseconds: none replaces another.
  testutil::TempDir dir("weixin");
  const std::string ws = dir.path() + "/ws";
  constexpr int kThreads = 3, kEach = 20;
  // Sized before the threads start: each thread then appends to its own inner vector, and no lock
  // is needed.
  std::vector<std::vector<std::string>> paths(kThreads);
  std::vector<std::thread> savers;
  for (int t = 0; t < kThreads; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto path = SaveInboundFile(ws, i % 2 ? "same.txt" : "", fmt::format("{}-{}", t, i));
        // A failure is stored as text in place of the path, so the checks after the join report
        // it.
        paths[t].push_back(path ? *path : "failed: " + path.error().Message());
      }
    });
  }
  for (auto& s : savers) s.join();
  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string& path = paths[t][i];
      distinct.insert(path);
      EXPECT_TRUE(base::HasSuffix(path, i % 2 ? "_same.txt" : ".bin")) << path;
      auto data = base::ReadFile(path);
      ASSERT_TRUE(data) << path;
      EXPECT_EQ(*data, fmt::format("{}-{}", t, i)) << path;
    }
  }
  EXPECT_EQ(distinct.size(), size_t(kThreads * kEach));
}

TEST(GateTest, AllowListAndNotices) {
  Tuning t;
  t.notice_gap = std::chrono::milliseconds(200);
  SetTuning(t);
  // Entries are trimmed and empty ones dropped, otherwise an empty sender would match the list.
  SenderGate gate({" wxid_a ", "", "wxid_b"});
  EXPECT_TRUE(gate.Ok("wxid_a"));
  EXPECT_FALSE(gate.Ok("wxid_A"));
  EXPECT_FALSE(gate.Ok(""));
  EXPECT_TRUE(gate.NoticeDue("x"));
  EXPECT_FALSE(gate.NoticeDue("x"));
  EXPECT_TRUE(gate.NoticeDue("y"));
  usleep(250000);
  EXPECT_TRUE(gate.NoticeDue("x"));
  // Later tests would inherit the short gap. The checks above do not abort the test, so this line
  // is reached when one fails.
  SetTuning(Tuning{});
}

class PidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VYX_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("VYX_HOME"); }
  testutil::TempDir dir_{"weixin"};
};

TEST_F(PidTest, OnlyADaemonCounts) {
  EXPECT_EQ(MaskToken("abcdefghijk"), "abcd…hijk");
  // With eight characters, four from either end would reveal the whole token, so nothing of it is
  // shown.
  EXPECT_EQ(MaskToken("abcdefgh"), "***");

  EXPECT_EQ(WeixinDaemonPID(), 0);
  // Zero and negative numbers matter because kill() takes them as process groups, and 99999999999
  // does not fit a 32-bit pid.
  for (std::string junk : {"", "x", "-5", "0", "99999999999"}) {
    ASSERT_TRUE(base::WriteFileAtomic(PidFile(), junk, 0600));
    EXPECT_EQ(WeixinDaemonPID(), 0) << junk;
  }
  // A live process without the daemon's words (this test) is no daemon: a reused pid.
  ASSERT_TRUE(base::WriteFileAtomic(PidFile(), std::to_string(::getpid()), 0600));
  EXPECT_EQ(WeixinDaemonPID(), 0);
  auto claimed = ClaimPidFile(PidFile());
  ASSERT_TRUE(claimed) << claimed.error().Message();

  base::ProcessOptions opts;
  // The words after the script become the shell's $0, $1 and $2; the script ignores them, but they
  // stand in the argument list it is started with.
  opts.argv = {"/bin/sh", "-c", "sleep 30", "connect", "weixin", "--daemon"};
  auto proc = base::Process::Start(std::move(opts));
  ASSERT_TRUE(proc);
  ASSERT_TRUE(base::WriteFileAtomic(PidFile(), std::to_string((*proc)->Pid()) + "\n", 0600));
  EXPECT_EQ(WeixinDaemonPID(), (*proc)->Pid());
  auto refused = ClaimPidFile(PidFile());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "already running");
  (*proc)->Signal(SIGKILL);
  (*proc)->Wait();
  // Wait has reaped the child by now; until then a killed process remains as a zombie that still
  // holds its pid.
  EXPECT_EQ(WeixinDaemonPID(), 0);
  RemoveDaemonFiles();
  EXPECT_FALSE(base::FileExists(PidFile()));
}

}  // namespace
}  // namespace vyx::weixin
