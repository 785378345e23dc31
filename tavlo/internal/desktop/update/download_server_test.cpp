/*
 * Runs the download client against a fake server whose file tree each test fills. The listing
 * tests publish an index page and read it back as names or as the newest version; the checksum
 * test reads hashes from per-file and manifest sources. The fixture joins these steps: it
 * publishes a file, downloads it into a temporary folder and examines content, mode and leftovers.
 */
#include "tavlo/internal/desktop/update/download_server.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/release_index.h"
#include "tavlo/internal/desktop/update/version.h"
#include "testing/fakes/fake_download.h"
#include "testing/files.h"

namespace tavlo::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testutil::FolderNames;
using ::testutil::TempDir;

base::Context Ctx() { return base::Context::Background(); }

std::string Platform() { return base::release::kPlatformDir; }

std::string Links(const std::vector<std::string>& hrefs) {
  std::string page = "<html><body>\n";
  for (const auto& h : hrefs) page += "<a href=\"" + h + "\">" + h + "</a>\n";
  return page + "</body></html>\n";
}

using testutil::ReadOrMissing;

using testutil::ModeOf;

// The variable is process-wide, so the test removes it at the end. A failed EXPECT still reaches
// that line; a failed ASSERT would leave it set for later tests.
TEST(DownloadBase, EnvironmentForPluginsAndSkillsOnly) {
  ::setenv("TAVLO_DOWNLOAD_BASE", "  http://127.0.0.1:9/mirror//  ", 1);
  // Blanks at both ends go first, then the trailing slashes they hid: "/mirror//" ends as
  // "/mirror".
  EXPECT_EQ(DownloadBase(), "http://127.0.0.1:9/mirror");
  // Without the variable the built-in harness tree, which a build without a download server
  // leaves empty.
  const std::string builtin =
      base::release::kDownloadHostConfigured ? std::string(base::release::kHarnessBase) : std::string();
  // The variable still names the mirror here, which shows that BuiltinSites does not read it.
  EXPECT_EQ(BuiltinSites().harness_base, builtin);
  ::setenv("TAVLO_DOWNLOAD_BASE", " ", 1);
  EXPECT_EQ(DownloadBase(), builtin);
  ::unsetenv("TAVLO_DOWNLOAD_BASE");
  EXPECT_EQ(DownloadBase(), builtin);
  EXPECT_EQ(VyxhPlatformDir(), Platform());
}

TEST(ListDlDir, IndexPageNotFoundAndOtherStatuses) {
  fakes::FakeDownload tree({"--status", "/boom/=500"});
  ASSERT_TRUE(tree.Ok()) << tree.StartError();
  // The parent link, the sort link and the absolute path must drop out and "v1.2.0/" loses its
  // slash, so five links give two names.
  tree.Add("d/index.html", Links({"../", "?C=N;O=D", "/vyx-harness/", "v1.2.0/", "notes.txt"}));
  auto listing = ListDlDir(Ctx(), tree.Url("/d/"));
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_TRUE(listing->found);
  EXPECT_THAT(listing->names, ElementsAre("v1.2.0", "notes.txt"));

  auto missing = ListDlDir(Ctx(), tree.Url("/nothing/"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_TRUE(missing->names.empty());

  auto boom = ListDlDir(Ctx(), tree.Url("/boom/"));
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.error().Message(), tree.Url("/boom/") + ": HTTP 500");
}

TEST(LatestDlVersion, NewestByTheDesktopOrder) {
  fakes::FakeDownload tree;
  ASSERT_TRUE(tree.Ok()) << tree.StartError();
  const std::string p = "/" + Platform() + "/index.html";
  // The first row needs numeric order: 10 beats 2 in the second number, the leading v does not
  // count, and "latest" is no version. In the last row beta outranks both alphas, whatever their
  // numbers.
  struct Case {
    std::vector<std::string> links;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {{"v1.2.0/", "1.10.0/", "latest/"}, "1.10.0", true},
      {{"latest/", "notes.txt"}, "下载服务器目录页无版本条目", false},
      {{"v1.2.0/", "1.2.0/"}, "v1.2.0", true},  // equal versions: the first listed
      {{"1.2.0/", "v1.2.0/"}, "1.2.0", true},
      {{"0.0.1-alpha.5/", "0.0.1-alpha.41/", "0.0.1-beta/"}, "0.0.1-beta", true},
  };
  for (const auto& tc : cases) {
    tree.Add("a" + p, Links(tc.links));
    auto got = LatestDlVersion(tree.Url("/a"));
    if (tc.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), tc.want);
    }
  }
  auto missing = LatestDlVersion(tree.Url("/none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "下载服务器返回 404");
  // Nothing is expected to listen on port 1, so the connection itself fails. Only the prefix is
  // compared, as the rest is the transport's text.
  auto down = LatestDlVersion("http://127.0.0.1:1/x");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Message(), HasSubstr("访问下载服务器失败: "));
}

TEST(ExpectedDlChecksum, PerFileThenManifest) {
  fakes::FakeDownload tree;
  ASSERT_TRUE(tree.Ok()) << tree.StartError();
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  std::string upper(64, 'A');
  tree.Add("r/upper.sha256", upper + "  upper\n");
  tree.Add("r/twoline.sha256", a + "\nsecond line\n");
  // Both accepted separators, two spaces and space plus star, stand beside lines that must not
  // match: a tab, and hashes that are not 64 hex digits. "spaced" occurs twice, so the search has
  // to go on past its bad line to reach c.
  tree.Add("r/SHA256SUMS", std::string("zz  bad\n") + b + "  twoline\n" + c + " *star\n" + a + "\ttab\n" +
                               "xyz  spaced\n" + c + "  spaced\n");
  struct Case {
    const char* file;
    std::string want;
  } cases[] = {
      {"upper", std::string(64, 'a')},
      {"twoline", b},  // a second line in the .sha256 falls back to the manifest
      {"star", c},
      {"tab", ""},
      {"spaced", c},  // a malformed hash is passed over
      {"absent", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ExpectedDlChecksum(Ctx(), tree.Url("/r/") + tc.file), tc.want) << tc.file;
  }
  EXPECT_EQ(ExpectedDlChecksum(Ctx(), "noslash"), "");
  // ParseShaLine ends the hash at a tab too, although the manifest line with a tab above matched
  // no file.
  EXPECT_EQ(ParseShaLine("  " + upper + "\tname"), std::string(64, 'a'));
  EXPECT_EQ(ParseShaLine(std::string(63, 'a')), "");
}

class DownloadFileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test runs against a server that did not
  // start.
  void SetUp() override { ASSERT_TRUE(tree_.Ok()) << tree_.StartError(); }
  // Publishes rel with data and, when asked, its ".sha256".
  void Publish(const std::string& rel, const std::string& data, bool sha = true) {
    tree_.Add(rel, data);
    if (sha) tree_.Add(rel + ".sha256", base::Sha256Hex(data) + "  " + base::BaseName(rel) + "\n");
  }
  fakes::FakeDownload tree_;
  TempDir dir_{"dl"};
};

TEST_F(DownloadFileTest, InstallsCheckedFilesWithBackupsCleared) {
  Publish("r/tool", "new tool");
  std::string dest = dir_ / "plugins/tool";
  testutil::WriteFile(dest, "old tool", 0700);
  testutil::WriteFile(dest + ".old", "older", 0700);
  // The leftover ".old" occupies the first name, so the numbering starts at 2.
  EXPECT_EQ(UniqueOldPath(dest), dest + ".old.2");
  ASSERT_TRUE(DownloadFile(Ctx(), tree_.Url("/r/tool"), dest, Checksum::kRequired));
  EXPECT_EQ(ReadOrMissing(dest), "new tool");
  EXPECT_EQ(ModeOf(dest), 0755u);
  // The leftover, the backup made by this install and the temporary must all be gone.
  EXPECT_THAT(FolderNames(dir_ / "plugins"), ElementsAre("tool"));
}

TEST_F(DownloadFileTest, MismatchMissingChecksumAndStatusLeaveTheOldFile) {
  tree_.Add("r/bad", "tampered");
  tree_.Add("r/bad.sha256", base::Sha256Hex("original") + "\n");
  Publish("r/bare", "no checksum", false);
  std::string dest = dir_ / "tool";
  testutil::WriteFile(dest, "old", 0755);

  auto bad = DownloadFile(Ctx(), tree_.Url("/r/bad"), dest, Checksum::kRequired);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad 完整性校验失败(校验面 " + base::Sha256Hex("original") + ",实得 " +
                                       base::Sha256Hex("tampered") + ")");
  // No SHA256SUMS is published in this folder either, so both sources come up empty and kRequired
  // refuses the file.
  auto bare = DownloadFile(Ctx(), tree_.Url("/r/bare"), dest, Checksum::kRequired);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "bare 同目录无校验文件(.sha256/SHA256SUMS),拒绝安装");
  auto missing = DownloadFile(Ctx(), tree_.Url("/r/none"), dest, Checksum::kRequired);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "下载 " + tree_.Url("/r/none") + ": HTTP 404");
  EXPECT_EQ(ReadOrMissing(dest), "old");
  EXPECT_THAT(FolderNames(dir_.path()), ElementsAre("tool"));  // no temporary left

  ::testing::internal::CaptureStderr();
  std::string skill = dir_ / "skills/x/SKILL.md";
  // The same file passes as kOptional, with a log line in place of the error. The folders skills/x
  // do not exist yet and must be made.
  auto accepted = DownloadFile(Ctx(), tree_.Url("/r/bare"), skill, Checksum::kOptional);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_THAT(log, HasSubstr("[download] bare 同目录无校验文件(.sha256/SHA256SUMS),跳过完整性校验"));
  EXPECT_EQ(ReadOrMissing(skill), "no checksum");
  EXPECT_EQ(ModeOf(skill), 0755u);
}

TEST(UniqueOldPath, EndsWhereNothingCanBeExamined) {
  TempDir dir("dl");
  testutil::WriteFile(dir / "file", "x");
  // Every candidate below a plain file fails with "not a directory", never "does not exist".
  std::string got = UniqueOldPath(dir / "file/dest");
  // The dot after "old" demands a numbered name: the plain ".old" could not be shown to be free.
  EXPECT_THAT(got, ::testing::StartsWith(dir / "file/dest.old."));
}

}  // namespace
}  // namespace tavlo::desktop
