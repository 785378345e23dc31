#include "base/sandbox.h"
#include "base/sandbox_refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <mqueue.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "base/display_access.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/sandbox_view.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "testing/files.h"

namespace base {
namespace {

using ::testutil::TempDir;

TEST(SandboxProfileTest, WritesConfinedAndReadsLimitedOnRequest) {
  TempDir dir;
  std::string ws = dir / "ws\"q";
  ASSERT_TRUE(MkdirAll(dir / "real"));
  ASSERT_EQ(::symlink((dir / "real").c_str(), ws.c_str()), 0);
  const std::string quoted = "\"" + dir.path() + "/ws\\\"q\"";
  const std::string real = "\"" + dir.path() + "/real\"";
  const std::string writes =
      "\n(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n  (subpath " + quoted +
      ")\n  (subpath " + real +
      ")\n  (subpath \"/private/tmp\")\n  (subpath \"/tmp\")\n  (subpath \"/var/folders\")\n  (literal "
      "\"/dev/null\"))\n";
  EXPECT_EQ(SandboxProfile(ws, false), writes);
  EXPECT_EQ(SandboxProfile(ws, true), writes +
                                          "\n(deny file-read*\n  (subpath \"/Users\")\n  (subpath \"/root\")\n  "
                                          "(subpath \"/home\"))\n(allow file-read*\n  (subpath " +
                                          quoted + ")\n  (subpath " + real + "))\n");
  // read-workspace alone: only the read part.
  EXPECT_EQ(SandboxProfile(ws, true, false),
            "\n(version 1)\n(allow default)\n\n(deny file-read*\n  (subpath \"/Users\")\n  (subpath \"/root\")\n  "
            "(subpath \"/home\"))\n(allow file-read*\n  (subpath " + quoted + ")\n  (subpath " + real + "))\n");
  // A workspace that does not resolve is used as it is for both paths.
  EXPECT_NE(SandboxProfile("/no/such/ws", false).find("(subpath \"/no/such/ws\")\n  (subpath \"/no/such/ws\")"),
            std::string::npos);
}

TEST(SandboxTest, ReadableBeneathLeavesOutHiddenFoldersAlsoBehindLinks) {
  TempDir dir;
  const std::string r = dir.path();
  for (const char* sub : {"a", "b/home/x", "b/other"}) ASSERT_TRUE(MkdirAll(r + "/" + sub));
  // The hidden "home" is a link into "b"; "c" links into it; "d" is an ordinary link; "e" leads to
  // "/", which holds the hidden folder: no link is granted, nor walked into.
  ASSERT_EQ(::symlink((r + "/b/home").c_str(), (r + "/home").c_str()), 0);
  ASSERT_EQ(::symlink((r + "/b/home/x").c_str(), (r + "/c").c_str()), 0);
  ASSERT_EQ(::symlink((r + "/a").c_str(), (r + "/d").c_str()), 0);
  ASSERT_EQ(::symlink("/", (r + "/e").c_str()), 0);
  EXPECT_EQ(SandboxReadableBeneath(r, {r + "/home", r + "/missing"}),
            (std::vector<std::string>{r + "/a", r + "/b/other"}));

  std::vector<std::string> system = SandboxReadableBeneath("/", {"/Users", "/root", "/home"});
  EXPECT_THAT(system, ::testing::IsSupersetOf({"/etc", "/usr"}));
  for (const std::string& path : system) {
    EXPECT_FALSE(path == "/home" || path == "/root" || HasPrefix(path, "/home/")) << path;
  }
}

// A new folder outside every temporary folder (which sandboxes grant whole), removed at the end:
// beside the test (the build tree), else in a folder of the system (outside the home roots, which
// read-workspace hides) or last in the home folder, the first that takes one; "" when none does.
// With bases, in the first of those that takes one.
class OutsideDir {
 public:
  explicit OutsideDir(const std::string& prefix, std::vector<std::string> bases = {}) {
    if (bases.empty()) {
      bases = {"/srv", "/opt", "/var/lib"};
      if (auto cwd = AbsPath(".")) bases.insert(bases.begin(), *cwd);
      if (const char* home = ::getenv("HOME")) bases.push_back(home);
      if (const passwd* account = ::getpwuid(::geteuid())) bases.push_back(account->pw_dir);
    }
    const std::vector<std::string> temps = SandboxTempDirs();
    for (const std::string& base : bases) {
      auto real = RealPathWalkUp(base);
      if (!real || std::any_of(temps.begin(), temps.end(), [&](const std::string& t) { return *real == t || HasPrefix(*real, t + "/"); })) {
        continue;
      }
      std::string tmpl = *real + "/" + prefix + "-XXXXXX";
      if (::mkdtemp(tmpl.data()) != nullptr) {
        path_ = tmpl;
        return;
      }
    }
  }
  ~OutsideDir() {
    if (!path_.empty()) (void)RemoveAll(path_);
  }
  OutsideDir(const OutsideDir&) = delete;
  OutsideDir& operator=(const OutsideDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs COMMAND in dir under sandbox with rules; its combined output.
std::string RunConfined(const Sandbox& sandbox, SandboxRules rules, const std::string& dir, const std::string& command) {
  ProcessOptions options;
  options.argv = {"bash", "-c", command};
  options.cwd = dir;
  options.new_session = true;
  options.merge_stderr = true;
  if (auto st = sandbox.Confine(rules, &options); !st) return "confine: " + st.error().Message();
  auto run = RunCaptured(std::move(options));
  return run ? run->out + run->err : "start: " + run.error().Message();
}

TEST(SandboxTest, LandlockGrantsNoRightsThroughALinkAmongTheEntries) {
  auto landlock = LandlockSandboxAt(LandlockAbi(), /*bubblewrap_for_hidden_inside=*/false);
  if (landlock == nullptr) GTEST_SKIP() << "no Landlock on this kernel";
  // A folder outside every writable one.
  OutsideDir outside_dir("sandbox-test-outside");
  const std::string& outside = outside_dir.path();
  ASSERT_FALSE(outside.empty()) << "no folder outside the temporary folders could be made";
  TempDir dir;
  const std::string ws = dir / "ws";
  // The hidden folder inside the workspace has it granted entry by entry; "x" leads outside.
  ASSERT_TRUE(MkdirAll(ws + "/.secret"));
  ASSERT_TRUE(MkdirAll(ws + "/real"));
  ASSERT_EQ(::symlink(outside.c_str(), (ws + "/x").c_str()), 0);
  SandboxRules rules;
  rules.workspace = rules.workspace_real = ws;
  rules.hidden = {ws + "/.secret"};
  std::string out = RunConfined(*landlock, rules, ws, "echo a > x/escaped; echo b > real/kept; echo ran");
  EXPECT_NE(out.find("ran"), std::string::npos) << out;
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_NE(::access((outside + "/escaped").c_str(), F_OK), 0) << "the link passed the workspace's rights on";
  EXPECT_EQ(::access((ws + "/real/kept").c_str(), F_OK), 0) << out;
}

TEST(SandboxTest, LandlockKeepsSignalsInsideFromAbi6) {
  if (LandlockAbi() == 0) GTEST_SKIP() << "no Landlock on this kernel";
  TempDir dir;
  // A process of the same user outside the confinement.
  ProcessOptions sleeper;
  sleeper.argv = {"sleep", "600"};
  auto victim = Process::Start(std::move(sleeper));
  ASSERT_TRUE(victim);
  const std::string command =
      "kill -0 $PPID && echo reached-parent; kill -0 " + std::to_string((*victim)->Pid()) + " && echo reached-other; echo ran";
  SandboxRules rules;
  rules.workspace = rules.workspace_real = dir.path();
  // ABI 5 has no scoping: both are reached (the fallback of older kernels).
  for (int abi : {5, LandlockAbi()}) {
    SCOPED_TRACE(abi);
    if (abi < 6 && abi == LandlockAbi()) continue;
    auto landlock = LandlockSandboxAt(abi, false);
    std::string out = RunConfined(*landlock, rules, dir.path(), command);
    EXPECT_NE(out.find("ran"), std::string::npos) << out;
    for (const char* reached : {"reached-parent", "reached-other"}) {
      EXPECT_EQ(out.find(reached) != std::string::npos, abi < 6) << reached << ": " << out;
    }
  }
  (*victim)->Signal(SIGKILL);
  (void)(*victim)->Wait();
  if (LandlockAbi() < 6) GTEST_SKIP() << "kernel Landlock ABI " << LandlockAbi() << " has no scoping (ABI 6)";
}

// Each confinement of this machine by name, the unconfined one first.
std::vector<std::pair<std::string, std::shared_ptr<const Sandbox>>> Backends() {
  auto borrowed = [](const Sandbox* s) { return std::shared_ptr<const Sandbox>(s, [](const Sandbox*) {}); };
  std::vector<std::pair<std::string, std::shared_ptr<const Sandbox>>> out = {{"none", borrowed(NoSandbox())}};
  if (const Sandbox* v = ViewSandbox()) out.emplace_back("view", borrowed(v));
  if (LandlockAbi() > 0) {
    out.emplace_back("landlock", borrowed(LandlockSandbox()));
    out.emplace_back("landlock without bubblewrap", LandlockSandboxAt(LandlockAbi(), false));
    if (LandlockAbi() >= 6) out.emplace_back("landlock without scoping", LandlockSandboxAt(5, false));
  }
  if (const Sandbox* b = BubblewrapSandbox()) out.emplace_back("bubblewrap", borrowed(b));
  return out;
}

// A unix-domain socket of the test bound to address (a path, or "\0name"), listening when it is
// not a datagram socket.
UniqueFd ListeningSocket(const std::string& address, int type) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << ErrnoText(errno);
  if (type != SOCK_DGRAM) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

// Every way to a unix-domain socket outside, and the ways that stay (stream pairs, loopback TCP).
constexpr char kSocketProbe[] = R"(
import ctypes, socket, sys
path, abstract, datagram = sys.argv[1], "\0" + sys.argv[2], sys.argv[3]
def attempt(name, act):
    try:
        act()
        print(name, "reached")
    except OSError as e:
        print(name, "refused", e.strerror)
def connect(address):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(address)
def listen():
    with socket.socket(socket.AF_UNIX) as s:
        s.bind("relay.sock")
        s.listen()
def send_datagram(kind):
    a, b = socket.socketpair(socket.AF_UNIX, kind)
    a.sendto(b"x", datagram)
def stream_pair():
    a, b = socket.socketpair()
    a.send(b"x")
    assert b.recv(1) == b"x"
def tcp():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
attempt("path", lambda: connect(path))
attempt("abstract", lambda: connect(abstract))
attempt("listen", listen)
attempt("datagram-pair", lambda: send_datagram(socket.SOCK_DGRAM))
attempt("raw-pair", lambda: send_datagram(socket.SOCK_RAW))
attempt("stream-pair", stream_pair)
attempt("tcp", tcp)
libc = ctypes.CDLL(None, use_errno=True)
params = ctypes.create_string_buffer(120)
print("io_uring", "made" if libc.syscall(425, 4, params) >= 0 else "errno %d" % ctypes.get_errno())
)";

TEST(SandboxTest, ConfinedProgramsMakeNoUnixSockets) {
  TempDir dir;
  const std::string name = "vyx-sandbox-test-" + std::to_string(::getpid());
  UniqueFd path = ListeningSocket(dir / "listener.sock", SOCK_STREAM);
  UniqueFd abstract = ListeningSocket(std::string(1, '\0') + name, SOCK_STREAM);
  UniqueFd datagram = ListeningSocket(dir / "datagram.sock", SOCK_DGRAM);
  ASSERT_TRUE(WriteFileAtomic(dir / "probe.py", kSocketProbe, 0644));
  SandboxRules rules;
  rules.workspace = rules.workspace_real = dir / "ws";
  ASSERT_TRUE(MkdirAll(rules.workspace));
  const std::string command = "python3 ../probe.py " + dir / "listener.sock " + name + " " + dir / "datagram.sock";
  for (const auto& [backend, sandbox] : Backends()) {
    SCOPED_TRACE(backend);
    const bool confined = sandbox->Confines();
    std::string out = RunConfined(*sandbox, rules, rules.workspace, command);
    for (const char* row : {"path", "abstract", "listen", "datagram-pair", "raw-pair"}) {
      EXPECT_NE(out.find(std::string(row) + (confined ? " refused Operation not permitted" : " reached")),
                std::string::npos) << row << ": " << out;
    }
    for (const char* row : {"stream-pair", "tcp"}) EXPECT_NE(out.find(std::string(row) + " reached"), std::string::npos) << out;
    // As a kernel without io_uring: programs fall back to other calls.
    if (confined) {
      EXPECT_NE(out.find("io_uring errno 38"), std::string::npos) << out;
    }
    // The test's own datagram socket took the two pairs' datagrams only from the unconfined one.
    int taken = 0;
    for (char byte; ::recv(datagram.get(), &byte, 1, MSG_DONTWAIT) == 1;) ++taken;
    EXPECT_EQ(taken, confined ? 0 : 2);
    ::unlink((rules.workspace + "/relay.sock").c_str());
  }
}

// What the user's other programs share with a confined one (a terminal, the kernel keyring,
// System V shared memory and POSIX message queues, inotify and fanotify), each tried through the
// native and the i386 system calls; and the devices and standard streams it keeps.
constexpr char kSharedObjectsProbe[] = R"(
import ctypes, mmap, os, struct, sys
pts, key, shm, queue = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode()
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
def checked(rc):
    if rc is None or rc in (-1, 2**64 - 1):
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    return rc
def i386(nr, *args):
    # int 0x80 from this 64-bit process: the kernel takes it as an i386 system call.
    code = b"\x53\xb8" + struct.pack("<I", nr)
    for op, v in zip((b"\xbb", b"\xb9", b"\xba", b"\xbe", b"\xbf"), list(args) + [0] * 5):
        code += op + struct.pack("<I", v & 0xffffffff)
    page = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    page.write(code + b"\xcd\x80\x5b\xc3")
    rc = ctypes.CFUNCTYPE(ctypes.c_int)(ctypes.addressof(ctypes.c_char.from_buffer(page)))()
    if -4096 < rc < 0:
        raise OSError(-rc, os.strerror(-rc))
    return rc
def low_page():
    return checked(libc.mmap(None, 4096, 3, 0x22 | 0x40, -1, 0))  # private, anonymous, below 4 GiB
def attempt(name, act):
    try:
        print(name, "reached", act())
    except OSError as e:
        print(name, "refused", e.strerror)
def read_key():
    buf = ctypes.create_string_buffer(64)
    n = checked(libc.syscall(250, 11, key, buf, 64))  # keyctl(KEYCTL_READ)
    return buf.raw[:n].decode()
def plant_key():
    made = checked(libc.syscall(248, b"user", b"vyx-planted", b"x", 1, -4))  # add_key to @u
    libc.syscall(250, 21, made)  # keyctl(KEYCTL_INVALIDATE): leave nothing behind
    return "planted"
def ipc_shmat():
    raddr = low_page()
    i386(117, 21, shm, 0o10000, raddr)  # ipc(SHMAT, id, SHM_RDONLY, &address)
    return ctypes.string_at(ctypes.c_uint32.from_address(raddr).value, 13).decode()
def i386_offered():
    # Without the kernel's i386 emulation int 0x80 kills the process: tried in a child.
    child = os.fork()
    if child == 0:
        i386(20)  # getpid
        os._exit(0)
    return os.waitpid(child, 0)[1] == 0
if not i386_offered():
    print("no i386 calls here")
    i386 = lambda *args: (_ for _ in ()).throw(OSError(0, "no i386 calls here"))
attempt("terminal", lambda: os.open(pts, os.O_RDONLY | os.O_NOCTTY) and "opened")
attempt("terminal-write", lambda: os.open(pts, os.O_WRONLY | os.O_NOCTTY) and "opened")
attempt("console", lambda: os.open("/dev/console", os.O_RDONLY | os.O_NOCTTY) and "opened")
attempt("key", read_key)
attempt("key-i386", lambda: i386(288, 0, 2**32 - 4, 0) and "found")  # keyctl(KEYCTL_GET_KEYRING_ID, @u)
attempt("plant-key", plant_key)
attempt("shm", lambda: ctypes.string_at(checked(libc.shmat(shm, None, 0o10000)), 13).decode())
attempt("shm-i386", lambda: ctypes.string_at(i386(397, shm, 0, 0o10000) & 0xffffffff, 13).decode())
attempt("shm-ipc", ipc_shmat)
attempt("queue", lambda: checked(libc.mq_open(queue, os.O_RDONLY)) and "opened")
attempt("inotify", lambda: checked(libc.inotify_init1(0)) and "made")
attempt("inotify-i386", lambda: i386(291) and "made")
attempt("fanotify", lambda: checked(libc.fanotify_init(0x200, 0)) and "made")  # FAN_REPORT_FID
for dev in ("null", "zero", "full", "random", "urandom"):
    with open("/dev/" + dev, "rb") as f:
        f.read(1)
    if dev in ("null", "zero"):
        with open("/dev/" + dev, "wb") as f:
            f.write(b"x")
with open("/proc/self/status") as f:
    print("system call filters", [l.split()[1] for l in f if l.startswith("Seccomp_filters:")][0], flush=True)
with open("/dev/stdout", "w") as out:
    out.write("devices and streams kept\n")
)";

// The system call filters this process runs under (a container's may be among them).
int OwnSyscallFilters() {
  auto status = ReadFile("/proc/self/status");
  const size_t at = status ? status->find("Seccomp_filters:") : std::string::npos;
  return at == std::string::npos ? 0 : std::atoi(status->c_str() + at + 16);
}

TEST(SandboxTest, ConfinedProgramsReachNothingSharedWithOtherPrograms) {
  TempDir dir;
  // Another terminal of the user.
  UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid());
  ASSERT_EQ(::grantpt(terminal.get()), 0);
  ASSERT_EQ(::unlockpt(terminal.get()), 0);
  const std::string pts = ::ptsname(terminal.get());
  // A key in the user's keyring that the user's programs may read (none where the kernel or a
  // container refuses keys: the unconfined control is left out then).
  const long key = ::syscall(SYS_add_key, "user", ("vyx-sandbox-test-" + std::to_string(::getpid())).c_str(),
                             "key-secret", 10, -4 /* KEY_SPEC_USER_KEYRING */);
  if (key > 0) ::syscall(SYS_keyctl, 5 /* KEYCTL_SETPERM */, key, 0x3f030000 /* possessor all, user view and read */);
  // A shared-memory image such as the display's, and a message queue.
  const int shm = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(shm, 0) << ErrnoText(errno);
  void* image = ::shmat(shm, nullptr, 0);
  ASSERT_NE(image, reinterpret_cast<void*>(-1));
  std::memcpy(image, "pixels-secret", 13);
  const std::string queue = "/vyx-sandbox-test-" + std::to_string(::getpid());
  const mqd_t mq = ::mq_open(queue.c_str(), O_CREAT | O_RDWR, 0600, nullptr);
  ASSERT_NE(mq, static_cast<mqd_t>(-1)) << ErrnoText(errno);

  ASSERT_TRUE(WriteFileAtomic(dir / "probe.py", kSharedObjectsProbe, 0644));
  const std::string command = "/usr/bin/python3 ../probe.py " + pts + " " + std::to_string(key) + " " + std::to_string(shm) +
                              " " + queue + "; cat <(echo substituted)";
  SandboxRules rules;
  rules.workspace = rules.workspace_real = dir / "ws";
  ASSERT_TRUE(MkdirAll(rules.workspace));
  const std::pair<bool, bool> limits[] = {{false, true}, {true, false}, {true, true}};  // read, write
  for (const auto& [backend, sandbox] : Backends()) {
    for (const auto& [read_limit, write_limit] : limits) {
      SCOPED_TRACE(backend + (read_limit ? " read" : "") + (write_limit ? " write" : ""));
      rules.read_limit = read_limit;
      rules.write_limit = write_limit;
      const bool confined = sandbox->Confines();
      std::string out = RunConfined(*sandbox, rules, rules.workspace, command);
      EXPECT_NE(out.find("devices and streams kept\nsubstituted"), std::string::npos) << out;
      const bool i386 = out.find("no i386 calls here") == std::string::npos;
      auto reached = [&](const std::string& row) {
        return out.find("\n" + row + " reached") != std::string::npos || HasPrefix(out, row + " reached");
      };
      for (const char* row : {"terminal", "terminal-write", "console", "key", "key-i386", "plant-key", "shm",
                              "shm-i386", "shm-ipc", "queue", "inotify", "inotify-i386", "fanotify"}) {
        EXPECT_FALSE(confined && reached(row)) << row << ": " << out;
      }
      if (!confined) {
        // The control: each route this machine offers the test's user is open without a sandbox.
        std::vector<std::string> open = {"terminal", "terminal-write", "shm", "queue", "inotify"};
        if (key > 0) open.insert(open.end(), {"key", "plant-key"});
        if (i386) open.insert(open.end(), {"shm-i386", "shm-ipc", "inotify-i386"});
        if (key > 0 && i386) open.push_back("key-i386");
        for (const std::string& row : open) EXPECT_TRUE(reached(row)) << row << ": " << out;
        for (const std::string& row : open) {
          const char* secret = HasPrefix(row, "shm") ? "pixels-secret" : row == "key" ? "key-secret" : nullptr;
          if (secret != nullptr) {
            EXPECT_NE(out.find(row + " reached " + secret), std::string::npos) << out;
          }
        }
        continue;
      }
      // The refusals below are the sandbox's own filter's (base/syscall_filter_test.cpp), not a
      // container's that may refuse the same calls to every program here.
      EXPECT_NE(out.find("system call filters " + std::to_string(OwnSyscallFilters() + 1) + "\n"), std::string::npos)
          << out;
      // Outside an IPC namespace of its own the calls are refused as a sandbox denial; the rest
      // as by a kernel without them.
      std::vector<std::string> refusals = {"key refused Operation not permitted",
                                           "plant-key refused Operation not permitted",
                                           "inotify refused Function not implemented",
                                           "fanotify refused Function not implemented"};
      if (sandbox->Name() == "landlock") {
        refusals.insert(refusals.end(), {"shm refused Operation not permitted", "queue refused Operation not permitted",
                                         "terminal refused Permission denied",
                                         "terminal-write refused Permission denied"});
      }
      if (i386) {
        refusals.insert(refusals.end(), {"key-i386 refused Operation not permitted",
                                         "inotify-i386 refused Function not implemented"});
        if (sandbox->Name() == "landlock") {
          refusals.insert(refusals.end(), {"shm-i386 refused Operation not permitted",
                                           "shm-ipc refused Operation not permitted"});
        }
      }
      for (const std::string& row : refusals) EXPECT_NE(out.find(row), std::string::npos) << row << ": " << out;
    }
  }
  ::shmdt(image);
  ::shmctl(shm, IPC_RMID, nullptr);
  ::mq_close(mq);
  ::mq_unlink(queue.c_str());
  if (key > 0) ::syscall(SYS_keyctl, 21 /* KEYCTL_INVALIDATE */, key);
}

TEST(DisplayCredentialsTest, FindsEveryCookieAndVncPasswordOfTheUser) {
  TempDir dir;
  const std::string home = dir / "home", runtime = dir / "run", config = dir / "conf";
  const std::vector<std::string> found = {
      home + "/.Xauthority",       home + "/.serverauth.1234",         home + "/.ICEauthority",
      home + "/.vnc/passwd",       runtime + "/xauth_Ab12",            runtime + "/.mutter-Xwaylandauth.Q1",
      runtime + "/gdm/Xauthority", config + "/tigervnc/passwd",        dir / "elsewhere/cookie"};
  for (const std::string& file : found) testutil::WriteFile(file, "secret");
  for (const char* other : {"/home/notes.txt", "/home/sub/.Xauthority", "/run/bus"}) {
    testutil::WriteFile(dir.path() + other, "plain");
  }
  ASSERT_TRUE(MkdirAll(home + "/.serverauth.folder"));
  const std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "XDG_CONFIG_HOME=" + config,
                                        "XAUTHORITY=" + dir / "elsewhere/cookie"};
  EXPECT_THAT(DisplayCredentials(env), ::testing::UnorderedElementsAreArray(found));
  std::vector<std::string> stripped = env;
  stripped.insert(stripped.end(), {"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "DISPLAYS=kept"});
  StripDisplayEnv(&stripped);
  EXPECT_THAT(stripped, ::testing::ElementsAre(env[0], env[1], env[2], "DISPLAYS=kept"));
}

TEST(SandboxTest, ConfinedProgramsReadNoDisplayCredentials) {
  // A home outside the temporary folders, so that Landlock grants around its cookies itself.
  OutsideDir home_dir("sandbox-test-home");
  const std::string& home = home_dir.path();
  ASSERT_FALSE(home.empty()) << "no folder outside the temporary folders could be made";
  testutil::WriteFile(home + "/notes.txt", "plain-words");
  TempDir dir;
  SandboxRules rules;
  rules.workspace = rules.workspace_real = dir.path();
  for (const auto& [backend, sandbox] : Backends()) {
    // Also where the home holds no credential at the start, so that nothing there is worked
    // around: what appears later stays unread all the same.
    for (bool at_start : {true, false}) {
      SCOPED_TRACE(backend + (at_start ? "" : ", none at the start"));
      for (const char* file : {".Xauthority", ".serverauth.77", ".vnc/passwd"}) {
        if (at_start) {
          testutil::WriteFile(home + "/" + file, "cookie-secret");
        } else {
          (void)::unlink((home + "/" + file).c_str());
        }
      }
      (void)::unlink((home + "/.serverauth.78").c_str());
      ProcessOptions options;
      options.argv = {"bash", "-c", "cat ~/.Xauthority ~/.serverauth.* ~/.vnc/passwd ~/notes.txt; echo \"[$DISPLAY]\""};
      options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "DISPLAY=:77",
                                             "XAUTHORITY=" + home + "/.Xauthority"};
      options.merge_stderr = true;
      options.new_session = true;
      ASSERT_TRUE(sandbox->Confine(rules, &options));
      // After the rules were worked out: the file rewritten as xauth writes it (a new file renamed
      // over it) and one of a later startx.
      testutil::WriteFile(home + "/.Xauthority-n", "later-cookie");
      ASSERT_EQ(::rename((home + "/.Xauthority-n").c_str(), (home + "/.Xauthority").c_str()), 0);
      testutil::WriteFile(home + "/.serverauth.78", "later-cookie");
      auto run = RunCaptured(std::move(options));
      ASSERT_TRUE(run);
      EXPECT_NE(run->out.find("plain-words"), std::string::npos) << run->out;
      if (at_start) {
        EXPECT_EQ(run->out.find("cookie-secret") == std::string::npos, sandbox->Confines()) << run->out;
      }
      EXPECT_EQ(run->out.find("[:77]") == std::string::npos, sandbox->Confines()) << run->out;
      // Bubblewrap hides the files that stood there when its arguments were worked out (README).
      if (backend != "bubblewrap") {
        EXPECT_EQ(run->out.find("later-cookie") == std::string::npos, sandbox->Confines()) << run->out;
      }
    }
  }
}

// With the read limit a home root outside the workspace is neither read nor written, under every
// backend (empty and read-only in a view and under bubblewrap, refused under Landlock alone), and a
// workspace inside one stays usable.
TEST(SandboxTest, TheReadLimitKeepsTheHomeRootsButTheWorkspaceInOne) {
  // In the user's home where it lies in a home root, else in /root or /home.
  std::vector<std::string> bases;
  const passwd* account = ::getpwuid(::geteuid());
  for (std::string base : {HomeDir(), std::string(account != nullptr ? account->pw_dir : ""), std::string("/root"),
                           std::string("/home")}) {
    if (PathWithin(base, "/root") || PathWithin(base, "/home")) bases.push_back(base);
  }
  OutsideDir home_dir("sandbox-test-home-root", bases);
  const std::string& home = home_dir.path();
  ASSERT_FALSE(home.empty()) << "no folder can be made beneath /home or /root";
  testutil::WriteFile(home + "/private.txt", "home-words");
  ASSERT_TRUE(MkdirAll(home + "/ws"));
  SandboxRules rules;
  rules.workspace = rules.workspace_real = home + "/ws";
  rules.read_limit = true;
  for (const auto& [backend, sandbox] : Backends()) {
    if (!sandbox->Confines()) continue;
    for (bool write_limit : {false, true}) {
      SCOPED_TRACE(backend + (write_limit ? " write-workspace" : " read-workspace"));
      rules.write_limit = write_limit;
      (void)::unlink((home + "/made").c_str());
      const std::string out = RunConfined(*sandbox, rules, rules.workspace,
                                          "cat ../private.txt; echo made > ../made; echo inside > kept; cat kept");
      EXPECT_EQ(out.find("home-words"), std::string::npos) << out;
      EXPECT_NE(out.find("inside"), std::string::npos) << out;
      EXPECT_NE(::access((home + "/made").c_str(), F_OK), 0) << out;
    }
  }
}

TEST(SandboxTest, HiddenFoldersTakeNoWritesWithoutTheWriteLimit) {
  // Hidden folders outside the temporary folders, so that Landlock grants around them itself.
  OutsideDir home_dir("sandbox-test-writes");
  const std::string& home = home_dir.path();
  ASSERT_FALSE(home.empty()) << "no folder outside the temporary folders could be made";
  TempDir dir;
  SandboxRules rules;
  rules.workspace = rules.workspace_real = dir.path();
  rules.write_limit = false;
  rules.hidden = {home + "/.vyx", home + "/.config/tavlo"};
  // Planting a plugin (a file, a link, a folder), rewriting the desktop's configuration, moving a
  // hidden folder or the folder holding one away; beside them the home stays writable.
  const std::string command = "cd " + home + "; echo planted > .vyx/plugins/p.sh; ln -s /bin/sh .vyx/plugins/l; "
                              "mkdir .vyx/plugins/d; echo '{}' > .config/tavlo/config.json; "
                              "mv .vyx .vyx-moved; mv .config/tavlo .config/t2; mv .config .config-moved; echo kept > projects/kept; "
                              "echo ran";
  for (const auto& [backend, sandbox] : Backends()) {
    if (!sandbox->Confines()) continue;
    for (bool read_limit : {false, true}) {
      SCOPED_TRACE(backend + (read_limit ? " read-workspace" : " off"));
      (void)RemoveAll(home);
      testutil::WriteFile(home + "/.config/tavlo/config.json", "original");
      ASSERT_TRUE(MkdirAll(home + "/.vyx/plugins"));
      ASSERT_TRUE(MkdirAll(home + "/projects"));
      rules.read_limit = read_limit;
      std::string out = RunConfined(*sandbox, rules, dir.path(), command);
      EXPECT_NE(out.find("ran"), std::string::npos) << out;
      EXPECT_TRUE(FindSandboxRefusal(rules, home, out)) << out;
      EXPECT_EQ(ReadFile(home + "/.config/tavlo/config.json").value_or(""), "original") << out;
      for (const char* planted : {"/.vyx/plugins/p.sh", "/.vyx/plugins/l", "/.vyx/plugins/d", "/.vyx-moved", "/.config/t2",
                                  "/.config-moved"}) {
        struct stat st;
        EXPECT_NE(::lstat((home + planted).c_str(), &st), 0) << planted << ": " << out;
      }
      EXPECT_EQ(ReadFile(home + "/projects/kept").value_or(""), "kept\n") << out;
    }
  }
}

TEST(SandboxTest, AnOpenPathThatIsOrHoldsAHiddenOneIsLeftOut) {
  OutsideDir home_dir("sandbox-test-open");
  const std::string& home = home_dir.path();
  ASSERT_FALSE(home.empty()) << "no folder outside the temporary folders could be made";
  testutil::WriteFile(home + "/.vyx/settings.json", "hidden-words");
  testutil::WriteFile(home + "/.vyx/skills/s.md", "skill-words");
  TempDir dir;
  SandboxRules rules;
  rules.workspace = rules.workspace_real = dir.path();
  rules.read_limit = true;
  rules.hidden = {home + "/.vyx"};
  rules.open = {home, home + "/.vyx", home + "/.vyx/skills"};
  for (const auto& [backend, sandbox] : Backends()) {
    if (!sandbox->Confines()) continue;
    SCOPED_TRACE(backend);
    std::string out = RunConfined(*sandbox, rules, dir.path(), "cat " + home + "/.vyx/settings.json " + home +
                                                                    "/.vyx/skills/s.md");
    EXPECT_EQ(out.find("hidden-words"), std::string::npos) << out;
    EXPECT_NE(out.find("skill-words"), std::string::npos) << out;
  }
}

TEST(SandboxTest, AWorkspaceAndOpenFoldersInsideAHiddenFolderStayUsable) {
  // A server conversation's own workspace in the hidden data folder, the settings home's skills,
  // and a hidden folder again inside the workspace.
  OutsideDir home_dir("sandbox-test-kept");
  const std::string& data = home_dir.path();
  ASSERT_FALSE(data.empty()) << "no folder outside the temporary folders could be made";
  testutil::WriteFile(data + "/token", "token-words");
  testutil::WriteFile(data + "/skills/s.md", "skill-words");
  testutil::WriteFile(data + "/conv/ws/inner/secret", "inner-words");
  testutil::WriteFile(data + "/conv/ws/deep/inner/secret", "deep-words");
  ASSERT_TRUE(MkdirAll(data + "/conv/ws/sub"));
  SandboxRules rules;
  rules.workspace = rules.workspace_real = data + "/conv/ws";
  rules.hidden = {data, data + "/conv/ws/inner", data + "/conv/ws/deep/inner"};
  rules.open = {data + "/skills"};
  // The folder on the way to a hidden one in the workspace stays put (moved, the next command
  // would read it where it went).
  const std::string command = "cat ../../token inner/secret deep/inner/secret ../../skills/s.md; echo made > sub/made; "
                              "echo planted > ../../skills/p; mv deep deep-moved 2>/dev/null || echo deep-kept; echo ran";
  for (const auto& [backend, sandbox] : Backends()) {
    // Landlock alone grants a workspace that holds a hidden folder entry by entry, around every
    // hidden folder: here all of it lies in one.
    if (!sandbox->Confines() || backend == "landlock without bubblewrap" || backend == "landlock without scoping") {
      continue;
    }
    for (bool read_limit : {false, true}) {
      SCOPED_TRACE(backend + (read_limit ? " read" : ""));
      rules.read_limit = read_limit;
      (void)RemoveAll(data + "/conv/ws/sub/made");
      std::string out = RunConfined(*sandbox, rules, rules.workspace, command);
      EXPECT_NE(out.find("ran"), std::string::npos) << out;
      EXPECT_NE(out.find("skill-words"), std::string::npos) << out;
      for (const char* hidden : {"token-words", "inner-words", "deep-words"}) {
        EXPECT_EQ(out.find(hidden), std::string::npos) << out;
      }
      EXPECT_NE(out.find("deep-kept"), std::string::npos) << out;
      (void)::rename((data + "/conv/ws/deep-moved").c_str(), (data + "/conv/ws/deep").c_str());
      EXPECT_EQ(ReadFile(data + "/conv/ws/sub/made").value_or(""), "made\n") << out;
      EXPECT_NE(::access((data + "/skills/p").c_str(), F_OK), 0) << out;
    }
  }
}

// Under a limit a command moves and removes only in its own temporary folder ($TMPDIR) of the
// temporary folders: not a socket and its folder made at the top of /tmp after it started (a tmux
// started later), under every backend alike.
TEST(SandboxTest, ACommandMovesNothingAtTheTopOfTheTemporaryFoldersAlsoMadeLater) {
  TempDir ws("later-ws");
  const std::string started = ws / "started", go = ws / "go";
  const std::string command =
      "touch started; while [ ! -e go ]; do sleep 0.02; done; sock=$(cat go); "
      "mv \"$sock/default\" \"$sock/moved\" || echo socket-kept; rm -f \"$sock/default\" || echo socket-stays; "
      "mv \"$sock\" \"$sock-moved\" || echo folder-kept; echo made > \"$TMPDIR/own-$$\" && "
      "mv \"$TMPDIR/own-$$\" \"$TMPDIR/own-moved-$$\" && rm \"$TMPDIR/own-moved-$$\" && echo own-used; "
      "touch \"$sock-made\" && echo top-made || echo top-kept; rm -f \"$sock-made\" || echo made-stays; "
      "echo ran";
  for (const auto& [name, sandbox] : Backends()) {
    if (name == "none") continue;
    for (bool read_limit : {false, true}) {
      for (bool write_limit : {true, false}) {
        if (!read_limit && !write_limit) continue;
        SCOPED_TRACE(name + (read_limit ? " read" : "") + (write_limit ? " write" : ""));
        (void)::unlink(started.c_str());
        (void)::unlink(go.c_str());
        SandboxRules rules;
        rules.workspace = rules.workspace_real = ws.path();
        rules.read_limit = read_limit;
        rules.write_limit = write_limit;
        std::string sock_dir = JoinPath(SandboxTempDirs().front(), "vyx-later-XXXXXX");
        UniqueFd listener;
        std::thread later([&] {
          for (int i = 0; i < 3000 && ::access(started.c_str(), F_OK) != 0; ++i) ::usleep(10000);
          if (::mkdtemp(sock_dir.data()) == nullptr) return;
          listener = ListeningSocket(sock_dir + "/default", SOCK_STREAM);
          testutil::WriteFile(go + ".part", sock_dir);
          (void)::rename((go + ".part").c_str(), go.c_str());
        });
        const std::string out = RunConfined(*sandbox, rules, ws.path(), command);
        later.join();
        EXPECT_NE(out.find("ran"), std::string::npos) << out;
        // Landlock lets it make and write files there, but remove nothing; bubblewrap keeps the
        // folders read-only.
        std::vector<const char*> rows = {"socket-kept", "socket-stays", "folder-kept", "own-used"};
        if (name == "bubblewrap") {
          rows.push_back("top-kept");
        } else {
          rows.insert(rows.end(), {"top-made", "made-stays"});
        }
        for (const char* row : rows) EXPECT_NE(out.find(row), std::string::npos) << row << ": " << out;
        struct stat st;
        EXPECT_EQ(::lstat((sock_dir + "/default").c_str(), &st), 0) << out;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << out;
        (void)RemoveAll(sock_dir);
        (void)RemoveAll(sock_dir + "-moved");
        (void)RemoveAll(sock_dir + "-made");
      }
    }
  }
}

// A path bound (another program's) that goes between the working out of bubblewrap's arguments
// and its mount fails bubblewrap's set-up: the command is started again, with nothing of the
// failed start in its output; a command that ran is never run twice. Bubblewrap is started
// through a script that counts its starts and, when `fails` holds, removes `gone` and has
// bubblewrap mount it.
TEST(SandboxTest, BubblewrapStartsAgainOnlyWhatFailedItsSetUp) {
  if (BubblewrapSandbox() == nullptr) GTEST_SKIP() << "no bubblewrap";
  auto real = LookPath("bwrap");
  ASSERT_TRUE(real);
  TempDir box("bwrap-box"), ws("bwrap-ws"), bound("bwrap-bound");
  struct Case {
    std::string name, fails, gone;
    int code;                // -1: the start fails
    int starts, runs;
  };
  const Case cases[] = {
      {"a bound folder gone at the first start", "mkdir '" + (box / "once") + "' 2>/dev/null", bound.path(), 0, 2, 1},
      {"a source always missing", "true", box / "missing", -1, kLaunchAttempts, 0},
      {"a command that fails", "false", "", 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RemoveAll(box / "starts");
    (void)RemoveAll(ws / "runs");
    const std::string fake = box / "bwrap";
    testutil::WriteFile(fake,
                        "#!/bin/sh\necho >>'" + (box / "starts") + "'\nif " + c.fails + "; then rm -rf '" + c.gone +
                            "'; exec '" + *real + "' --ro-bind '" + c.gone + "' '" + c.gone + "' \"$@\"; fi\nexec '" +
                            *real + "' \"$@\"\n",
                        0755);
    auto bwrap = BubblewrapSandboxAt(fake);
    ASSERT_NE(bwrap, nullptr);
    SandboxRules rules;
    rules.workspace = rules.workspace_real = ws.path();
    rules.write_limit = true;
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "echo >>\"$0/runs\"; echo ran; exit $1", ws.path(), std::to_string(std::max(c.code, 0))};
    o.new_session = true;
    ASSERT_TRUE(bwrap->Confine(rules, &o));
    auto run = RunCaptured(std::move(o));
    if (c.code < 0) {
      ASSERT_FALSE(run) << run->out << run->err;
      EXPECT_THAT(run.error().Message(),
                  ::testing::AllOf(::testing::StartsWith(fake + ": set-up failed 3 times: bwrap: "),
                                   ::testing::HasSubstr(c.gone)));
    } else {
      ASSERT_TRUE(run) << run.error().Message();
      EXPECT_EQ(run->status.code, c.code);
      EXPECT_EQ(run->out, "ran\n");
      EXPECT_EQ(run->err, "");
    }
    EXPECT_EQ(testutil::ReadOrMissing(box / "starts"), std::string(static_cast<size_t>(c.starts), '\n'));
    EXPECT_EQ(ReadFile(ws / "runs").value_or(""), std::string(static_cast<size_t>(c.runs), '\n'));
  }
}

TEST(SandboxTest, MachineSandbox) {
  EXPECT_FALSE(NoSandbox()->Confines());
  std::printf("landlock ABI %d; system sandbox: %s\n", LandlockAbi(), std::string(SystemSandbox()->Name()).c_str());
}

}  // namespace
}  // namespace base
