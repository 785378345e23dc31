/*
 * Feeds sample error output of failed programs to FindSandboxRefusal and checks which refusal,
 * path and line come back. One test builds a small file tree, then runs a table of cases against
 * it, each with its own pair of limits. The files matter as much as the words: the classifier
 * looks paths up with lstat and reads their modes, so the tree must stand before the loop starts.
 * Nothing is run confined; the outputs are plain text.
 */
#include "base/sandbox_refusal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "base/fs.h"
#include "base/unique_fd.h"
#include "testing/files.h"

namespace base {
namespace {

using ::testutil::TempDir;

// The shared-folder rows need the test folder to lie beneath one of SandboxTempDirs(); elsewhere
// the same lines would count as writes outside the workspace, or as no refusal without the write
// limit.
TEST(SandboxRefusalTest, DecidedFromThePolicyNotFromTheWords) {
  TempDir dir;
  const std::string root = RealPathWalkUp(dir.path()).value_or(dir.path());
  const std::string ws = root + "/ws", hidden = root + "/vyx";
  testutil::WriteFile(ws + "/locked.txt", "x");
  // Mode 0 does not stop lstat, so the bare name "locked.txt" still resolves against the
  // workspace. The path is then one the rules allow, and the refusal is left to the file's modes.
  ASSERT_EQ(::chmod((ws + "/locked.txt").c_str(), 0), 0);
  testutil::WriteFile(hidden + "/settings.json", "{}");
  // A socket of another program, outside the workspace.
  const std::string sock = root + "/agent.sock";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  // Binding alone creates the socket file, which is all lstat needs to see; nobody has to listen.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // This need not exist: a write is judged by the path's place outside the writable folders.
  const std::string outside = "/opt/vyx-refusal-test-none/.npm/_cacache";
  const std::string home_file = "/home/vyx-refusal-test-none/.gitconfig";
  const bool root_user = ::geteuid() == 0;
  // In a temporary folder other than the program's own: a folder of the user's (tmux's), a file it
  // may not write by its modes, and the program's own temporary folder.
  const std::string tmux = root + "/tmux-1000", readonly = root + "/ro.txt";
  // A plain file, not a socket: a socket here would be reported as kSocket before the shared
  // folder is considered.
  testutil::WriteFile(tmux + "/default", "");
  testutil::WriteFile(readonly, "x");
  // With 0444 the owner's bits are 4, which lack the write bit 2, so a refusal counts as the
  // sandbox's only if the line speaks of a removal or move.
  ASSERT_EQ(::chmod(readonly.c_str(), 0444), 0);
  const std::string own = SandboxOwnTemp() + "/x";

  // An empty kind means that no refusal may be found; an empty path goes with that or with a line
  // that names none.
  struct Case {
    const char* name;
    bool write_limit, read_limit;
    std::string output;
    std::optional<RefusalKind> kind;
    std::string path;
  };
  // Where a line names two paths, the first one the rules explain wins. In the row with a move's
  // new name, the source lies in the program's own folder and is passed over, so the target is
  // reported.
  const Case cases[] = {
      {"npm's EACCES outside the workspace", true, false,
       "npm error code EACCES\nnpm error Error: EACCES: permission denied, mkdir '" + outside + "'\n",
       RefusalKind::kWrite, outside},
      {"bash's redirection, the shell named first", true, false,
       "/usr/bin/bash: line 1: " + outside + ": Permission denied", RefusalKind::kWrite, outside},
      {"node's EROFS (bubblewrap)", true, false, "Error: EROFS: read-only file system, open '" + outside + "'",
       RefusalKind::kWrite, outside},
      {"a workspace file of mode 000", true, true, "cat: locked.txt: Permission denied", std::nullopt, ""},
      {"ssh's own refusal", true, false, "git@example.com: Permission denied (publickey).\nfatal: Could not read",
       std::nullopt, ""},
      {"a missing file outside", true, false, "cat: /opt/vyx-refusal-test-none: No such file or directory",
       std::nullopt, ""},
      {"a write outside the workspace is no refusal without the write limit", false, true,
       "touch: cannot touch '/opt/vyx-refusal-test-none/f': Permission denied", std::nullopt, ""},
      {"git's lock in the home under the read limit", false, true,
       "error: could not lock config file " + home_file + ": Read-only file system", RefusalKind::kWrite, home_file},
      {"a hidden file shown as missing", false, true, "cat: " + hidden + "/settings.json: No such file or directory",
       RefusalKind::kRead, hidden + "/settings.json"},
      {"a hidden file refused", true, false, "cat: " + hidden + "/settings.json: Permission denied",
       RefusalKind::kRead, hidden + "/settings.json"},
      {"a socket by path", true, false, "nc: " + sock + ": Operation not permitted", RefusalKind::kSocket, sock},
      {"a socket without a path", true, false,
       "    with socket.socket(socket.AF_UNIX) as s:\nPermissionError: [Errno 1] Operation not permitted",
       RefusalKind::kSocket, ""},
      {"gpg's agent", true, false, "gpg: can't connect to the agent: IPC connect call failed", RefusalKind::kSocket,
       ""},
      {"a terminal", true, false, "expect: /dev/tty: No such device or address", RefusalKind::kTerminal, "/dev/tty"},
      {"chown in the workspace", true, false, "chown: changing ownership of 'locked.txt': Operation not permitted",
       root_user ? std::optional(RefusalKind::kCapability) : std::nullopt, root_user ? ws + "/locked.txt" : ""},
      {"a move in a shared temporary folder", true, false,
       "mv: cannot move '" + tmux + "' to '" + root + "/gone': Permission denied", RefusalKind::kSharedTemp, tmux},
      {"a removal there under read-workspace alone", false, true,
       "rm: cannot remove '" + tmux + "/default': Permission denied", RefusalKind::kSharedTemp, tmux + "/default"},
      {"a move's new name there", true, false,
       "mv: cannot move '" + own + "' to '" + root + "/new': Permission denied", RefusalKind::kSharedTemp,
       root + "/new"},
      {"a write there (bubblewrap)", true, false, "touch: cannot touch '" + root + "/new': Read-only file system",
       RefusalKind::kSharedTemp, root + "/new"},
      {"a write of a file there that its modes refuse", true, false,
       "/usr/bin/bash: line 1: " + readonly + ": Permission denied", std::nullopt, ""},
      {"a removal in its own temporary folder", true, false, "rm: cannot remove '" + own + "': Permission denied",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxRules rules;
    rules.workspace = rules.workspace_real = ws;
    rules.write_limit = c.write_limit;
    rules.read_limit = c.read_limit;
    // Hidden wins over the temporary folder around it because it is the deeper of the two.
    rules.hidden = {hidden};
    auto got = FindSandboxRefusal(rules, ws, c.output);
    // A mismatch ends the whole test, so later rows do not run; it also keeps the dereference of
    // c.kind below valid.
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << (got ? got->path : "");
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->path, c.path);
    // The reported line is one trimmed line of the output, hence a search and not an equality.
    EXPECT_NE(c.output.find(got->line), std::string::npos);
  }
}

}  // namespace
}  // namespace base
