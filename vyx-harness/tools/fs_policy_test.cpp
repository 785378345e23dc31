/*
 * Checks when a file policy lets a tool read or write a path, and the exact words it refuses with.
 * The tests build policies over three temporary directories (workspace, outside folder, settings
 * home) through Make, then call AuthorizeWrite, and in the table CheckRead, and compare results.
 * One policy object carries state between calls: files marked read or written, recorded denials
 * and the current host. Folder grants also live on disk, so a second policy over the same
 * directories sees them. The order of calls within a test therefore matters.
 */
#include "vyx-harness/tools/fs_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/text.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::tools {
namespace {

using testing::ScriptedHost;
using testing::TempDir;
using testing::WriteText;

constexpr std::string_view kSandboxPrefix = "[sandbox: file access denied under write-workspace mode] path ";
constexpr std::string_view kReadFirst = "read it first with the read tool";
constexpr std::string_view kGrantTable = "the workspace grant table (.vyx/grants.json) can only grow";

class FsPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(ws_ / "existing.txt", "x");
    WriteText(out_ / "o.txt", "o");
    (void)base::MkdirAll(out_ / "sub");
    ASSERT_EQ(::symlink(out_.path().c_str(), (ws_ / "outlink").c_str()), 0);
    // The link is made before its target directory. symlink stores the target text without
    // checking it, so this works as long as "real" exists before a test body runs.
    ASSERT_EQ(::symlink((ws_ / "real").c_str(), (ws_ / "inlink").c_str()), 0);
    (void)base::MkdirAll(ws_ / "real");
  }
  // Policies made within one test share the same directories, so a later one picks up grants left
  // by an earlier one. Passing home_ keeps approvals in a temporary directory instead of the real
  // settings home. Without a host nobody can be asked, and a write that needs approval is refused.
  std::shared_ptr<FsPolicy> Make(bool observe, bool read_limit, std::shared_ptr<Host> host = nullptr) {
    return NewFsPolicy(ws_.path(), observe, read_limit, std::move(host), home_.path());
  }
  TempDir ws_, out_, home_;
};

// Which checks pass for which paths, under each switch setting (no host, nothing read yet).
TEST_F(FsPolicyTest, Table) {
  // kReadRefused appears only in the read column, kOutside and kNeedsRead only in the write
  // column. The boolean check compares with kOk alone; the message checks tell the refusals apart.
  enum Want { kOk, kOutside, kNeedsRead, kReadRefused };
  struct Case {
    std::string path;
    bool observe, read_limit;
    Want read, write;
  };
  std::string out_file = out_ / "o.txt";
  const std::vector<Case> cases = {
      {"new.txt", true, false, kOk, kOk},                 // inside, new: no read needed
      {"existing.txt", true, false, kOk, kNeedsRead},     // inside, existing: read first
      {"existing.txt", false, false, kOk, kOk},           // "off" has no read-before-modify
      {"sub/../existing.txt", true, false, kOk, kNeedsRead},
      {"../" + base::BaseName(out_.path()) + "/o.txt", false, false, kOk, kOutside},  // ".." leaves
      {out_file, false, false, kOk, kOutside},            // outside: refused even when "off"
      {out_file, false, true, kReadRefused, kOutside},    // read-workspace
      {"outlink/o.txt", true, true, kReadRefused, kOutside},  // a link out of the workspace
      {"inlink/new.txt", true, true, kOk, kOk},           // a new file through a link that stays inside
      {ws_.path() + "/existing.txt", true, true, kOk, kNeedsRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.observe ? " observe" : "") + (c.read_limit ? " read-limit" : ""));
    // A new policy for each row keeps a denial recorded for one path from affecting the next.
    auto p = Make(c.observe, c.read_limit);
    auto r = p->CheckRead(c.path);
    EXPECT_EQ(r.has_value(), c.read == kOk) << (r ? *r : r.error().Message());
    // The message quotes the path as the caller gave it, so "outlink/o.txt" is reported in that
    // form and not as the link's target.
    if (!r) {
      EXPECT_EQ(r.error().Message(),
                fmt::format("[read-policy: path {} is outside the workspace {}; reading outside the workspace is not "
                            "permitted in this mode]",
                            base::Quote(c.path), base::Quote(ws_.path())));
    }
    // CheckRead has just passed for "existing.txt", yet the rows with observe on still expect
    // kNeedsRead. A permitted read is not a completed one; MarkRead has to record it.
    auto w = p->AuthorizeWrite("write", c.path, "", "");
    EXPECT_EQ(w.has_value(), c.write == kOk) << (w ? w->resolved : w.error().Message());
    // The "outlink/o.txt" row has observe on and names an existing, unread file, but expects this
    // message. The workspace check takes precedence over read-before-modify.
    if (!w && c.write == kOutside) {
      EXPECT_EQ(w.error().Message(),
                std::string(kSandboxPrefix) + base::Quote(c.path) + " is outside the workspace " +
                    base::Quote(ws_.path()) +
                    "; to write it, user approval is required and was not granted (or no host is available) — "
                    "this is final for this file");
    }
    if (!w && c.write == kNeedsRead) {
      EXPECT_EQ(w.error().Message(),
                "refusing to modify " + base::Quote(c.path) +
                    ": read it first with the read tool (the default fs-observation-policy requires it). If you "
                    "just created or edited it in this session, that already counts");
    }
  }
}

TEST_F(FsPolicyTest, ReadOrWriteClearsReadBeforeModify) {
  auto p = Make(true, false);
  ASSERT_FALSE(p->AuthorizeWrite("edit", "existing.txt", "", ""));
  // The mark uses the absolute path and the edit a relative one, so both must resolve to the same
  // file for the next line to pass.
  p->MarkRead(ws_ / "existing.txt");
  EXPECT_TRUE(p->AuthorizeWrite("edit", "existing.txt", "", ""));
  WriteText(ws_ / "made.txt", "m");
  // Nothing marks made.txt as read; having written it is enough.
  p->MarkWritten(ws_ / "made.txt");
  EXPECT_TRUE(p->AuthorizeWrite("edit", "made.txt", "", ""));
  p->SetPolicy(false, false);
  EXPECT_EQ(p->Limits().observe, false);
}

TEST_F(FsPolicyTest, EscalationAsksOnceAndGrantsOnlyTheFolder) {
  auto host = std::make_shared<ScriptedHost>();
  // The answer holds the approval and the folder to grant. An empty folder, as in later tests,
  // approves a single write only.
  host->escalation = {true, out_.path()};
  auto p = Make(true, false, host);
  std::string target = out_ / "o.txt";

  // Observe is on and o.txt exists unread, so this also shows that an approved write outside the
  // workspace is not stopped by read-before-modify.
  auto w = p->AuthorizeWrite("edit", target, "", "");
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->resolved, target);
  EXPECT_TRUE(w->escalated);
  ASSERT_EQ(host->escalations.size(), 1u);
  EXPECT_EQ(host->escalations[0].tool, "edit");
  EXPECT_EQ(host->escalations[0].mode, "danger-full-access");
  // No justification was passed, so the policy composes the reason itself from the target path.
  EXPECT_EQ(host->escalations[0].reason, "修改工作区外: " + target);

  // The folder is granted: files directly in it pass without asking, its subfolders do not.
  EXPECT_TRUE(p->AuthorizeWrite("write", out_ / "new.txt", "", ""));
  EXPECT_EQ(host->escalations.size(), 1u);
  // From here the host says no. The write below must fail and the count must reach two, which
  // proves the subfolder was asked about rather than covered by the grant.
  host->escalation = {false, ""};
  EXPECT_FALSE(p->AuthorizeWrite("write", out_ / "sub/x.txt", "", ""));
  EXPECT_EQ(host->escalations.size(), 2u);

  // The grant is in the workspace's grants file and approved in the settings home, so a later
  // policy of this workspace honours it and the system prompt names it.
  EXPECT_EQ(testing::ReadText(ws_ / ".vyx/grants.json"), "[\n  " + base::JsonQuote(out_.path()) + "\n]");
  // This policy has no host, so a write outside can pass only through the stored grant.
  auto later = Make(true, false);
  EXPECT_TRUE(later->AuthorizeWrite("write", out_ / "again.txt", "", ""));
  EXPECT_NE(later->GrantsNotice().find(out_.path()), std::string::npos);
  EXPECT_EQ(later->IgnoredGrantsNotice(), "");
}

// A grants file that came with the repository grants nothing until this machine's user approved it.
TEST_F(FsPolicyTest, UnapprovedGrantsFileIsIgnored) {
  std::string home_dir = base::HomeDir();
  // Three entries are listed: an ordinary outside folder, the root and the user's home directory.
  // Only the first may show up as ignored and awaiting approval.
  WriteText(ws_ / ".vyx/grants.json",
            "[" + base::JsonQuote(out_.path()) + ",\"/\"," + base::JsonQuote(home_dir) + "]");
  auto p = Make(false, false);
  EXPECT_FALSE(p->AuthorizeWrite("write", out_ / "x.txt", "", ""));
  EXPECT_EQ(p->GrantsNotice(), "");
  EXPECT_EQ(p->IgnoredGrants(), std::vector<std::string>{out_.path()});  // "/" and home are dropped outright
  EXPECT_NE(p->IgnoredGrantsNotice().find(out_.path()), std::string::npos);

  // An approval recorded for another workspace does not count here either.
  WriteText(home_ / std::string(kApprovedGrantsFile),
            "{\"/elsewhere\": [" + base::JsonQuote(out_.path()) + "]}");
  EXPECT_FALSE(Make(false, false)->AuthorizeWrite("write", out_ / "x.txt", "", ""));
  WriteText(home_ / std::string(kApprovedGrantsFile),
            "{" + base::JsonQuote(ws_.path()) + ": [" + base::JsonQuote(out_.path()) + "]}");
  // The approvals file maps a workspace path to its folders, and this time the key is this
  // workspace. A new policy is built after each file change, so the test does not depend on an
  // existing one noticing it.
  auto approved = Make(false, false);
  EXPECT_TRUE(approved->AuthorizeWrite("write", out_ / "x.txt", "", ""));
  // Approval does not silence the notice: the text still says that the file travels with the
  // repository.
  EXPECT_EQ(approved->GrantsNotice(),
            "本工作区自带 .vyx/grants.json，以下目录的写操作已被预授权（越工作区写不再询问）：" + out_.path() +
                "。该文件随仓库分发、未必出自用户本人——涉及这些目录的写入先向用户说明来源再动手。");
}

TEST_F(FsPolicyTest, GrantFilesAreNeverWritable) {
  auto host = std::make_shared<ScriptedHost>();
  // The host would approve anything, so a refusal here can only come from the policy itself.
  host->escalation = {true, ""};
  WriteText(ws_ / ".vyx/grants.json", "[]");
  auto p = Make(false, false, host);
  ASSERT_EQ(::symlink((ws_ / ".vyx/grants.json").c_str(), (ws_ / "g").c_str()), 0);
  // Three routes are tried: the grants file by name, a link to it inside the workspace, and the
  // approvals file in the settings home. The link fails only if the policy compares resolved
  // files.
  for (std::string path : {std::string(".vyx/grants.json"), std::string("g"),
                           home_ / std::string(kApprovedGrantsFile)}) {
    auto w = p->AuthorizeWrite("write", path, "", "");
    ASSERT_FALSE(w) << path;
    EXPECT_NE(w.error().Message().find(kGrantTable), std::string::npos) << path;
  }
  EXPECT_TRUE(host->escalations.empty());  // no prompt is shown for these
}

TEST_F(FsPolicyTest, OneShotRetryWithSandboxPermissions) {
  auto p = Make(true, false);
  std::string target = out_ / "o.txt";
  // Blank justification first, then the missing denial.
  EXPECT_EQ(p->AuthorizeWrite("write", target, "danger-full-access", " ").error().Message(),
            "sandbox_permissions requires a one-sentence justification");
  // Nothing has been denied yet, so there is nothing to retry, even with a valid justification.
  EXPECT_TRUE(base::HasPrefix(p->AuthorizeWrite("write", target, "danger-full-access", "why").error().Message(),
                              "sandbox_permissions is only valid as a one-shot retry"));
  // Refused without a host: the denial stays recorded, and the retry finds no host.
  ASSERT_FALSE(p->AuthorizeWrite("write", target, "", ""));
  EXPECT_EQ(p->AuthorizeWrite("write", target, "danger-full-access", "why").error().Message(),
            "no host available to approve the escalation");
  auto host = std::make_shared<ScriptedHost>();
  // The host is attached to the same policy because the denial recorded above has to survive.
  p->SetHost(host);
  host->escalation = {false, ""};
  // The denial came from a "write" call, yet this "edit" gets as far as the user, so it is not
  // tied to the tool name. Neither the missing host nor this rejection uses it up, since the next
  // retry still succeeds.
  EXPECT_TRUE(base::HasPrefix(p->AuthorizeWrite("edit", target, "danger-full-access", "why").error().Message(),
                              "the user rejected the escalation for this edit call"));
  host->escalation = {true, ""};
  EXPECT_TRUE(p->AuthorizeWrite("write", target, "danger-full-access", "why"));
  ASSERT_EQ(host->escalations.size(), 2u);
  // Entry 0 is the rejected edit and entry 1 the approved write. On a retry the caller's
  // justification is passed on as the reason.
  EXPECT_EQ(host->escalations[1].mode, "danger-full-access");
  EXPECT_EQ(host->escalations[1].reason, "why");
  // Used up: a second retry has no denial left.
  EXPECT_TRUE(base::HasPrefix(p->AuthorizeWrite("write", target, "danger-full-access", "why").error().Message(),
                              "sandbox_permissions is only valid"));
}

}  // namespace
}  // namespace vyx::tools
