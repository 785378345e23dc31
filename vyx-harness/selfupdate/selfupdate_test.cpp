/*
 * Exercises the self-update chain against a fake download tree: ordering versions, reading folder
 * listings, picking a release, then downloading it and putting it in place of a target file. Tests
 * add files under vyx/linux/<version>/ and hand the tree's URL to the calls, so the expected
 * results assume the linux platform folder. Install cases work in temporary folders and check both
 * the target's content and the folder's listing, because a refused update must leave the old file
 * and nothing else. The tests share one deadline through Ctx() and the process-wide
 * VYX_DOWNLOAD_BASE variable, which is unset again after use.
 */
#include "vyx-harness/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "testing/fakes/fake_download.h"
#include "testing/files.h"

namespace vyx::selfupdate {
namespace {

using ::testing::ElementsAre;
using ::fakes::FakeDownload;
using ::testutil::FolderNames;
using ::testutil::WriteFile;

// The deadline is set at the first call and not renewed, so all tests in one process run share the
// same 60 seconds. The pair is allocated and never freed, which keeps the context valid until
// exit.
base::Context Ctx() {
  static auto* pair = new auto(base::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  return pair->first;
}

// An unreadable file becomes the text "<missing>", so a comparison fails with a readable message.
std::string ReadAll(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

TEST(CompareVersions, Order) {
  // want is the sign of the comparison. Numeric parts compare as numbers (1.10 is above 1.9), a
  // pre-release sorts below its release, a missing part counts as zero, and an empty pre-release
  // ("0.0.1-") counts as none. A leading "v" is not stripped: "v2.0" sorts below "1.0".
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},           {"1.10", "1.9", 1},
      {"0.0.1", "0.0.1-alpha.41", 1}, {"0.0.1-alpha.9", "0.0.1-alpha.41", -1},
      {"0.0.1-alpha", "0.0.1-beta", -1}, {"0.0.1-alpha", "0.0.1-alpha.1", -1},
      {"0.0.1-1", "0.0.1-alpha", -1}, {"v2.0", "1.0", -1},
      {"0.0.1-", "0.0.1", 0},        {"1.0.0-rc.1", "1.0.0-rc.1", 0},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CompareVersions(tc.a, tc.b), tc.want) << tc.a << " vs " << tc.b;
    // The swapped call must give the negated result, otherwise the sort below would have no
    // consistent order.
    EXPECT_EQ(CompareVersions(tc.b, tc.a), -tc.want) << tc.b << " vs " << tc.a;
  }
  std::vector<std::string> v = {"0.0.1-alpha.9", "0.0.1-alpha.41", "0.0.1", "0.0.2-beta"};
  // Newest first. The strict "> 0" makes equal versions compare false, as std::stable_sort
  // requires.
  std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return CompareVersions(a, b) > 0; });
  EXPECT_THAT(v, ElementsAre("0.0.2-beta", "0.0.1", "0.0.1-alpha.41", "0.0.1-alpha.9"));
}

TEST(Base, FromTheEnvironment) {
  ::setenv("VYX_DOWNLOAD_BASE", "http://127.0.0.1:9/rel///", 1);
  // All trailing slashes go, not just one, so a path that starts with "/" can be appended.
  EXPECT_EQ(Base(), "http://127.0.0.1:9/rel");
  ::setenv("VYX_DOWNLOAD_BASE", "", 1);
  // A variable that is set but empty counts the same as an unset one.
  EXPECT_EQ(Base(), kBuiltinBase);
  ::unsetenv("VYX_DOWNLOAD_BASE");
  EXPECT_EQ(Base(), kBuiltinBase);
}

TEST(ListDir, IndexPages) {
  FakeDownload tree({"--status", "/boom/=500"});
  ASSERT_TRUE(tree.Ok());
  tree.Add("vyx/linux/0.0.1-alpha.41/vyxh", "x");
  tree.Add("vyx/linux/vyxh", "x");
  auto names = ListDir(Ctx(), tree.Url("/vyx") + "/linux/");
  ASSERT_TRUE(names) << names.error().Message();
  // Folder names come back without their trailing slash; whether an entry is a folder is told only
  // by is_dir.
  EXPECT_THAT(*names, ElementsAre("0.0.1-alpha.41", "vyxh"));
  auto entries = ListDirEntries(Ctx(), tree.Url("/vyx") + "/linux/");
  ASSERT_TRUE(entries);
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_FALSE((*entries)[1].is_dir);

  auto missing = ListDir(Ctx(), tree.Url("/vyx") + "/nothing/");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
  EXPECT_EQ(missing.error().Message(), "404 not found");

  auto boom = ListDir(Ctx(), tree.Url("/boom/"));
  ASSERT_FALSE(boom);
  // Only a 404 is "not found". Another status must stay a distinct error, or a failing server
  // would look like an empty one.
  EXPECT_FALSE(boom.error().Is(ErrNotFound()));
  EXPECT_EQ(boom.error().Message(), tree.Url("/boom/") + ": HTTP 500");
}

TEST(Check, NewestReleaseWithTheHarness) {
  FakeDownload tree({"--status", "/err/=500"});
  ASSERT_TRUE(tree.Ok());
  for (std::string v : {"0.0.1-alpha.9", "0.0.1-alpha.41", "0.0.1"}) tree.Add("vyx/linux/" + v + "/vyxh", v);
  tree.Add("vyx/linux/0.0.2-beta/plugins/p", "p");  // newest, but without the harness
  tree.Add("vyx/macos-other/9.9.9/vyxh", "x");     // another platform is never looked at
  auto r = Check(Ctx(), tree.Url("/vyx"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  // Newest first the candidates are 0.0.2-beta, 0.0.1, 0.0.1-alpha.41 and 0.0.1-alpha.9; the first
  // has no vyxh, so the second is chosen.
  EXPECT_EQ((*r)->version, "0.0.1");
  EXPECT_EQ((*r)->url, tree.Url("/vyx") + "/linux/0.0.1/vyxh");

  ::setenv("VYX_DOWNLOAD_BASE", (tree.Url("/vyx") + "/").c_str(), 1);
  // Without a URL argument the base comes from the environment. The variable is unset before the
  // assertions, since a failing ASSERT leaves the test at once and would leak it into later ones.
  auto via_env = Check(Ctx());
  ::unsetenv("VYX_DOWNLOAD_BASE");
  ASSERT_TRUE(via_env && via_env->has_value());
  EXPECT_EQ((*via_env)->version, "0.0.1");

  // A base that does not exist is a success without a release, not an error.
  auto none = Check(Ctx(), tree.Url("/absent"));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // The base exists here but has no folder for this platform, which also means no release.
  tree.Add("noplatform/other/x", "x");
  auto no_platform = Check(Ctx(), tree.Url("/noplatform"));
  ASSERT_TRUE(no_platform);
  EXPECT_FALSE(no_platform->has_value());

  auto err = Check(Ctx(), tree.Url("/err"));
  ASSERT_FALSE(err);
  // The message names the base folder itself, so the base is listed before the platform folder.
  EXPECT_EQ(err.error().Message(), tree.Url("/err/") + ": HTTP 500");
}

TEST(Install, OnlyWithAMatchingChecksum) {
  FakeDownload tree;
  ASSERT_TRUE(tree.Ok());
  const std::string body(300000, 'B');
  const std::string digest = base::Sha256Hex(body);
  // The "good" manifest holds the digest in upper case, after a line for another file and with "*"
  // before the name; all three must be accepted.
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string name;
    std::optional<std::string> manifest;  // nullopt: no SHA256SUMS in the folder
    std::string error;                    // empty: installs
  } cases[] = {
      {"good", "0000  other\n" + upper + "  *vyxh\n", ""},
      {"bad", std::string(64, 'a') + "  vyxh\n", "checksum mismatch for vyxh: manifest " + std::string(64, 'a') +
                                                     ", downloaded " + digest},
      {"short-digest", digest.substr(0, 63) + "  vyxh\n", "no checksum for vyxh in "},
      {"three-fields", digest + "  vyxh  extra\n", "no checksum for vyxh in "},
      {"other-name", digest + "  vyxh2\n", "no checksum for vyxh in "},
      {"no-manifest", std::nullopt, "read checksum manifest "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tree.Add("vyx/linux/" + tc.name + "/vyxh", body);
    if (tc.manifest) tree.Add("vyx/linux/" + tc.name + "/SHA256SUMS", *tc.manifest);
    testutil::TempDir dir_tmp("rel");
    std::string dir = dir_tmp.path();
    std::string target = dir + "/vyxh";
    // Mode 0700 differs from the 0755 of a new target, so the check below can tell kept bits from
    // default ones.
    WriteFile(target, "old", 0700);
    auto st = Install(Ctx(), tree.Url("/vyx") + "/linux/" + tc.name + "/vyxh", target);
    if (tc.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(ReadAll(target), body);
      struct stat sb;
      ASSERT_EQ(::stat(target.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0700u);  // the replaced file's bits
    } else {
      ASSERT_FALSE(st);
      // rfind with position 0 matches only at the start, so tc.error is compared as a prefix and
      // the rest of the message is left open.
      EXPECT_EQ(st.error().Message().rfind(tc.error, 0), 0u) << st.error().Message();
      EXPECT_EQ(ReadAll(target), "old");
    }
    EXPECT_THAT(FolderNames(dir), ElementsAre("vyxh"));  // no temporary file left behind
  }

  // A new target gets 0755; a missing file is an HTTP error.
  testutil::TempDir dir_tmp("rel");
  std::string dir = dir_tmp.path();
  ASSERT_TRUE(Install(Ctx(), tree.Url("/vyx") + "/linux/good/vyxh", dir + "/fresh"));
  struct stat sb;
  ASSERT_EQ(::stat((dir + "/fresh").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  auto missing = Install(Ctx(), tree.Url("/vyx") + "/linux/good/nope", dir + "/nope");
  ASSERT_FALSE(missing);
  // The manifest has no line for "nope" either, yet the HTTP status is what gets reported.
  EXPECT_EQ(missing.error().Message(), tree.Url("/vyx") + "/linux/good/nope: HTTP 404");
  EXPECT_THAT(FolderNames(dir), ElementsAre("fresh"));
}

TEST(Install, ProgressAndBrokenBodies) {
  const std::string body(200000, 'P');
  for (bool announced : {true, false}) {
    // With --no-length the size is not announced, and the progress callback then gets -1 as the
    // total.
    FakeDownload tree(announced ? std::vector<std::string>{} : std::vector<std::string>{"--no-length"});
    ASSERT_TRUE(tree.Ok());
    tree.Add("vyx/linux/1/vyxh", body);
    tree.Add("vyx/linux/1/SHA256SUMS", base::Sha256Hex(body) + "  vyxh\n");
    std::vector<std::pair<int64_t, int64_t>> calls;
    testutil::TempDir target_tmp("rel");
    std::string target = target_tmp / "vyxh";
    ASSERT_TRUE(Install(Ctx(), tree.Url("/vyx") + "/linux/1/vyxh", target,
                        [&](int64_t w, int64_t t) { calls.emplace_back(w, t); }));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().first, int64_t(body.size()));
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].second, announced ? int64_t(body.size()) : -1);
      if (i > 0) {
        // Progress advances by at most 65536 bytes between two reports, so the 200000-byte body
        // cannot be reported in one jump after a small first step.
        EXPECT_LE(calls[i].first - calls[i - 1].first, 64 * 1024);
      }
    }
  }

  FakeDownload cut({"--short"});
  ASSERT_TRUE(cut.Ok());
  cut.Add("vyx/linux/1/vyxh", body);
  // The digest is that of the first 100000 of 200000 bytes. A body cut at that point would pass
  // the checksum, so the refusal has to come from the incomplete transfer.
  cut.Add("vyx/linux/1/SHA256SUMS", base::Sha256Hex(body.substr(0, body.size() / 2)) + "  vyxh\n");
  testutil::TempDir dir_tmp("rel");
  std::string dir = dir_tmp.path();
  WriteFile(dir + "/vyxh", "old");
  EXPECT_FALSE(Install(Ctx(), cut.Url("/vyx") + "/linux/1/vyxh", dir + "/vyxh"));
  EXPECT_EQ(ReadAll(dir + "/vyxh"), "old");
  EXPECT_THAT(FolderNames(dir), ElementsAre("vyxh"));
}

TEST(Install, RemovesWhatAKilledUpdateLeftOfItsOwn) {
  FakeDownload tree;
  ASSERT_TRUE(tree.Ok());
  tree.Add("vyx/linux/1/vyxh", "new");
  tree.Add("vyx/linux/1/SHA256SUMS", base::Sha256Hex("new") + "  vyxh\n");
  testutil::TempDir dir_tmp("rel");
  std::string dir = dir_tmp.path();
  WriteFile(dir + "/vyxh", "old", 0755);
  // Only stale may be removed: young is too recent, other belongs to a different target name, and
  // unlike lacks the 16 hex digits after "new-".
  const std::string stale = ".vyxh.new-0123456789abcdef", young = ".vyxh.new-fedcba9876543210",
                    other = ".other.new-0123456789abcdef", unlike = ".vyxh.new-partial";
  for (const auto& name : {stale, young, other, unlike}) WriteFile(dir + "/" + name, "part");
  // Left by a kill two minutes ago; the young one may be another update's, still writing.
  struct timespec old_times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  // other and unlike are aged as well, so that their survival is due to their names and not to
  // their age.
  for (const auto& name : {stale, other, unlike}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), old_times, 0), 0);
  }
  ASSERT_TRUE(Install(Ctx(), tree.Url("/vyx") + "/linux/1/vyxh", dir + "/vyxh"));
  EXPECT_EQ(ReadAll(dir + "/vyxh"), "new");
  EXPECT_THAT(FolderNames(dir), ::testing::UnorderedElementsAre("vyxh", young, other, unlike));
}

}  // namespace
}  // namespace vyx::selfupdate
