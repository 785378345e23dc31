#include "base/sandbox_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "testing/files.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testutil::TempDir;
using ::testutil::WriteFile;

// The machine goes on changing between the plan (in the harness) and the set-up (in the child):
// other programs remove and make folders and sockets in the temporary folders all the time.

ProcessOptions InView(const std::shared_ptr<const View>& view, const std::string& dir, const std::string& command) {
  ProcessOptions options;
  options.argv = {"/bin/bash", "-c", command};
  options.cwd = dir;
  options.merge_stderr = true;
  options.child_setup = [view]() { return view->Enter(); };
  return options;
}

// Its output, or the start's error.
std::string RunInView(const std::shared_ptr<const View>& view, const std::string& dir, const std::string& command) {
  auto run = RunCaptured(InView(view, dir, command));
  return run ? run->out + run->err : "start: " + run.error().Message();
}

TEST(ViewTest, AHiddenFolderGoneBeforeTheProgramStartsHidesNothingThere) {
  ASSERT_TRUE(ViewsWork());
  TempDir dir;
  // Another server's data folder, removed as it stops.
  WriteFile(dir / "data/conversations/c/state", "tok-server");
  ViewRules rules;
  rules.hidden = {dir / "data"};
  auto view = View::Plan(rules);
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_TRUE(RemoveAll(dir / "data"));
  EXPECT_EQ(RunInView(*view, dir.path(), "ls -a data 2>/dev/null; echo done"), "done\n");
  // Nothing was made in its place.
  EXPECT_NE(::access((dir / "data").c_str(), F_OK), 0);
}

TEST(ViewTest, AnOwnHiddenFolderGoneBeforeTheProgramStartsIsMadeAgainAndStaysHidden) {
  ASSERT_TRUE(ViewsWork());
  TempDir dir;
  const std::string own = dir / "home/.config/tavlo";
  WriteFile(own + "/token", "tok-old");
  ViewRules rules;
  rules.hidden = {own};
  rules.remade = {own};
  auto view = View::Plan(rules);
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_TRUE(RemoveAll(dir / "home/.config"));
  // The desktop's first start makes its folder anew while the program waits.
  auto started = Process::Start(InView(*view, dir.path(),
                                       "while [ ! -e go ]; do sleep 0.02; done; cat " + own + "/token; echo done"));
  ASSERT_TRUE(started) << started.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  WriteFile(own + "/token", "tok-new");
  WriteFile(dir / "go", "");
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read((*started)->StdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE((*started)->Wait().Success());
  EXPECT_THAT(out, HasSubstr("done"));
  EXPECT_THAT(out, Not(HasSubstr("tok-")));
}

// The home and ~/.config hold hidden folders: a command may save into ~/.config by a rename from
// the home and link back (one mount, as outside), but moves none of them, nor the home.
TEST(ViewTest, TheFoldersOnTheWayToHiddenOnesStayPutAndTakeRenamesAsOutside) {
  ASSERT_TRUE(ViewsWork());
  TempDir dir;
  const std::string home = dir / "home";
  WriteFile(home + "/.config/tavlo/token", "tok-desktop");
  WriteFile(home + "/.vyx/token", "tok-harness");
  ASSERT_TRUE(MkdirAll(home + "/.config/app"));
  ViewRules rules;
  rules.hidden = {home + "/.config/tavlo", home + "/.vyx"};
  auto view = View::Plan(rules);
  ASSERT_TRUE(view) << view.error().Message();
  const std::string out = RunInView(*view, home,
                                    "echo '{}' > new.json && mv new.json .config/app/s.json && ln .config/app/s.json hard "
                                    "&& mkdir d && mv d .config/app/d && echo saved; "
                                    "for p in .config .vyx .config/tavlo ../home; do mv $p $p-moved 2>/dev/null || echo kept $p; "
                                    "done; rmdir .vyx 2>/dev/null || echo kept; ls -a .config/tavlo/..; cat .config/tavlo/token .vyx/token");
  EXPECT_THAT(out, HasSubstr("saved\nkept .config\nkept .vyx\nkept .config/tavlo\nkept ../home\nkept\n.\n..\napp\ntavlo\n"));
  EXPECT_THAT(out, Not(HasSubstr("tok-")));
  EXPECT_EQ(ReadFile(home + "/hard").value_or(""), "{}\n");
  struct stat st {};
  EXPECT_EQ(::stat((home + "/.config/app/d").c_str(), &st), 0);
  EXPECT_EQ(ReadFile(home + "/.config/tavlo/token").value_or(""), "tok-desktop");
}

TEST(ViewTest, AHiddenFolderReplacedBeforeTheProgramStartsStopsIt) {
  ASSERT_TRUE(ViewsWork());
  for (bool remade : {false, true}) {
    for (const char* by : {"another folder", "a link"}) {
      SCOPED_TRACE(std::string(by) + (remade ? ", made again where gone" : ""));
      TempDir dir;
      const std::string data = dir / "data";
      WriteFile(data + "/token", "tok-server");
      ViewRules rules;
      rules.hidden = {data};
      if (remade) rules.remade = {data};
      auto view = View::Plan(rules);
      ASSERT_TRUE(view) << view.error().Message();
      ASSERT_EQ(::rename(data.c_str(), (dir / "moved").c_str()), 0);
      if (std::string(by) == "a link") {
        ASSERT_EQ(::symlink((dir / "moved").c_str(), data.c_str()), 0);
      } else {
        WriteFile(data + "/token", "tok-planted");
      }
      EXPECT_EQ(RunInView(*view, dir.path(), "cat data/token; echo done"),
                "start: fork/exec /bin/bash: child setup: permission denied");
    }
  }
}

// A unix-domain socket bound at path (left in place when the descriptor closes).
UniqueFd BoundSocket(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  (void)::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  return fd;
}

// The sockets listed follow every change to the temporary folder's entries and to what its folders
// hold, also after more changes than the kernel keeps for the listing to read.
TEST(ViewTest, TheSocketsListedFollowEveryChange) {
  TempDir temp;
  auto listed = [&] { return TempSockets({temp.path()}); };
  const std::string first = temp / "tmux-1", moved = temp / "agent-2", top = temp / "top.sock";
  ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
  EXPECT_THAT(listed(), IsEmpty());
  (void)BoundSocket(first + "/default");
  EXPECT_THAT(listed(), ElementsAre(first));
  ASSERT_EQ(::rename(first.c_str(), moved.c_str()), 0);
  EXPECT_THAT(listed(), ElementsAre(moved));
  ASSERT_EQ(::unlink((moved + "/default").c_str()), 0);
  EXPECT_THAT(listed(), IsEmpty());
  // Replaced by another folder of its name, which holds a socket.
  ASSERT_EQ(::rmdir(moved.c_str()), 0);
  ASSERT_EQ(::mkdir(moved.c_str(), 0700), 0);
  (void)BoundSocket(moved + "/s");
  (void)BoundSocket(top);
  EXPECT_THAT(listed(), UnorderedElementsAre(moved, top));
  ASSERT_EQ(::unlink(top.c_str()), 0);
  ASSERT_EQ(::unlink((moved + "/s").c_str()), 0);
  EXPECT_THAT(listed(), IsEmpty());
  // More events than are queued, then a socket in another folder.
  const std::string quiet = temp / "ssh-3";
  ASSERT_EQ(::mkdir(quiet.c_str(), 0700), 0);
  EXPECT_THAT(listed(), IsEmpty());
  const long queued =
      std::stol(ReadFile("/proc/sys/fs/inotify/max_queued_events").value_or("16384"));
  const std::string busy = moved + "/f";
  for (long i = 0; i <= queued / 2; ++i) {
    UniqueFd made(::open(busy.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_EQ(::unlink(busy.c_str()), 0);
  }
  (void)BoundSocket(quiet + "/agent");
  EXPECT_THAT(listed(), ElementsAre(quiet));
  ASSERT_TRUE(RemoveAll(quiet));
  // Another user's folder counts once it is opened to all (only root can make one here).
  if (::geteuid() == 0) {
    const std::string others = temp / "X11-unix";
    ASSERT_EQ(::mkdir(others.c_str(), 0755), 0);
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    (void)BoundSocket(others + "/X0");
    EXPECT_THAT(listed(), IsEmpty());
    ASSERT_EQ(::chmod(others.c_str(), 01777), 0);
    EXPECT_THAT(listed(), ElementsAre(others));
  }
}

// Out of descriptors while a folder is looked at again, the listing keeps what the folder held
// instead of reading the failure as an empty folder. In a child: the limit is the whole process's.
TEST(ViewTest, TheSocketsListedOutOfDescriptorsStayListed) {
  TempDir temp;
  const std::string folder = temp / "tmux-1";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  (void)BoundSocket(folder + "/default");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto listed = [&] {
      const std::vector<std::string> found = TempSockets({temp.path()});
      return std::find(found.begin(), found.end(), folder) != found.end();
    };
    if (!listed()) ::_exit(2);
    (void)BoundSocket(folder + "/other");  // an event: the folder is looked at again
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit none = before;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &none);
    const bool while_out = listed();
    ::setrlimit(RLIMIT_NOFILE, &before);
    ::_exit(!while_out ? 3 : listed() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not listed at first, 3: not listed out of descriptors, 4: not after";
}

TEST(ViewTest, PinnedSocketsThatComeAndGoNeverStopAStart) {
  ASSERT_TRUE(ViewsWork());
  TempDir dir;
  // Another program's socket folder and socket, made and removed over and over.
  const std::string folder = dir / "tmux-1", socket = folder + "/default";
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      (void)::mkdir(folder.c_str(), 0700);
      UniqueFd held = BoundSocket(socket);
      ::unlink(socket.c_str());
      ::rmdir(folder.c_str());
    }
  });
  int failed = 0;
  std::string last;
  for (int i = 0; i < 200; ++i) {
    ViewRules rules;
    rules.pinned = {folder, socket};
    auto view = View::Plan(rules);
    ASSERT_TRUE(view) << view.error().Message();
    if (std::string out = RunInView(*view, dir.path(), "echo done"); out != "done\n") {
      ++failed;
      last = out;
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failed, 0) << last;
}

}  // namespace
}  // namespace base
