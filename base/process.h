// Child processes: argv (never a shell string), environment list, working folder, own process
// group, pipes, signals and waits. A Process may be waited on and signalled from other threads.
// In every child SIGPIPE, SIGINT and SIGTERM are at their defaults (also when this process ignores
// them: the signals a child is stopped by stop it), the signal mask is empty, and only the
// standard descriptors (and those named in keep_fds) are inherited. Our pipe ends are close-on-exec. posix_spawn is used, or
// fork and exec when child_setup is given; never a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace base {

struct ProcessOptions {
  std::vector<std::string> argv;                  // argv[0] is looked up (LookPath) unless it has a "/"
  std::optional<std::vector<std::string>> env;    // "K=V" entries; nullopt inherits
  std::string cwd;                                // empty: inherit
  // An open folder (borrowed) the child starts in, with cwd (then relative) taken from there: a
  // rename of the folder's path, or a link put in its place, moves the child nowhere else. Takes
  // the fork and exec path.
  int cwd_dir = -1;
  // Descriptors (borrowed) the child keeps at their numbers, for a launcher that is handed them
  // by number. Takes the fork and exec path.
  std::vector<int> keep_fds;
  bool new_process_group = false;
  // A new session (setsid): the child leads its own session and process group and has no
  // controlling terminal, so it can neither read the terminal nor push input into it (TIOCSTI).
  // Signal() then reaches the whole group, as with new_process_group.
  bool new_session = false;
  bool pipe_stdin = false;                        // else /dev/null
  enum class Output { kNull, kInherit, kPipe, kFile } stdout_mode = Output::kPipe, stderr_mode = Output::kPipe;
  // kFile: the file at this path, opened for appending (created with mode 0600 when missing).
  std::string stdout_file, stderr_file;
  bool merge_stderr = false;                      // stderr into the stdout pipe (one stream, arrival order)
  // The follower side of a pseudo-terminal (borrowed; -1: none): the child starts a new session
  // with it as its controlling terminal and as its standard input, output and error (the pipe and
  // output settings above are then not used). Signal() still reaches the child alone, not the
  // processes it starts on that terminal. Takes the fork and exec path.
  int terminal = -1;
  // The child adopts every orphan among its descendants (a child subreaper, kept across exec), so
  // that nothing it starts leaves its tree while it runs, also not by leaving its session; and it
  // is killed when the thread that started it ends (this process gone). Takes the fork and exec
  // path. See EndAdoptedProcesses for what is left when it ends.
  bool contain_descendants = false;
  // Runs in the child after fork, before exec (async-signal-safe work only: a sandbox setup).
  // A non-zero return aborts the exec; Start then fails with that errno. Signals are unblocked and
  // the standard descriptors and working folder are in place when it runs.
  std::function<int()> child_setup;
  // For a launcher that sets the program up before running it and can fail there for a passing
  // cause (bubblewrap, when a path it was handed vanishes before it mounts it). Called before each
  // start to rewrite the options afresh; returns the write end of a full pipe (close-on-exec) that
  // the launcher reads once set up. Start returns once the launcher read it; when the launcher
  // ended first, nothing of the program ran, and Start drops that start's output and starts again
  // (at most kLaunchAttempts times, then fails with the launcher's message). Only output that
  // comes through Start's own pipes is dropped: with stderr to a file or inherited, the message of
  // a failed start stays there (the launcher writes it where the program's stderr goes). A
  // launcher still setting up after kLaunchSetUpWait is returned as started, to be stopped like
  // any program, rather than hold Start (a mount that hangs).
  std::function<Result<UniqueFd>(ProcessOptions*)> launch;
};

inline constexpr int kLaunchAttempts = 3;
inline constexpr std::chrono::seconds kLaunchSetUpWait{5};

// The pipe of a launch: its write end (close-on-exec, non-blocking, filled) goes to *gate, for
// Start; the read end (close-on-exec, blocking), for the launcher to read to its end as its last
// set-up step, is returned. Filled before the launcher starts, so nothing is written once it may
// be gone.
Result<UniqueFd> LaunchGate(UniqueFd* gate);

struct ExitStatus {
  int code = -1;    // exit code, or -1 when killed by a signal
  int signal = 0;   // the terminating signal, or 0
  bool Success() const { return code == 0; }
};

class Process {
 public:
  // Fails when the program cannot be found or executed ("fork/exec PATH: permission denied"), the
  // working folder is missing ("chdir DIR: ..."), or child_setup fails; no child is left behind.
  // An argument, environment entry or working folder holding a NUL byte is refused (kind
  // kInvalidArgument) rather than cut short at it.
  static Result<std::unique_ptr<Process>> Start(ProcessOptions options);
  ~Process();  // closes our pipe ends; does not kill or wait

  pid_t Pid() const { return pid_; }
  int StdinFd() const { return stdin_fd_; }    // -1 unless piped
  int StdoutFd() const { return stdout_fd_; }  // -1 unless piped
  int StderrFd() const { return stderr_fd_; }  // -1 unless piped and not merged
  void CloseStdin();

  // Signals the process, or its whole group when it leads one. Harmless after exit; a group is
  // still signalled after its leader exited, so members that outlive it can be stopped.
  void Signal(int sig);
  // Blocks until exit and reaps. Safe to call from several threads; all get the same status.
  ExitStatus Wait();
  // nullopt when still running after timeout.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);
  bool Exited();

 private:
  Process() = default;
  static Result<std::unique_ptr<Process>> StartNow(ProcessOptions options);
  struct WaitState;
  pid_t pid_ = -1;
  bool group_ = false;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  std::shared_ptr<WaitState> wait_;
};

// A finished child's status and everything it wrote.
struct CapturedOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};
// Starts the child with its standard output and error piped (whatever options say about them),
// reads both to their ends and waits for it. Fails only when the child cannot be started.
Result<CapturedOutput> RunCaptured(ProcessOptions options);

// The current environment as "K=V" entries.
std::vector<std::string> Environ();
// Path of an executable named `name` on PATH (or name itself when it has a "/"). Errors read
// `exec: "name": executable file not found in $PATH` (kind kNotFound); a match through a relative
// PATH entry (empty or ".") is refused.
Result<std::string> LookPath(const std::string& name);
// The running program's file, absolute, with symbolic links resolved where possible (the
// unresolved path otherwise); an error only when not even that can be had.
Result<std::string> CurrentExecutable();

// Replaces this process with the program at path (never looked up on PATH), with argv as given;
// the environment, descriptors, signal dispositions and process id stay. Returns only when the
// exec fails: "exec PATH: REASON".
Status ExecReplace(const std::string& path, const std::vector<std::string>& argv);

// Makes this process a child subreaper: orphans among its descendants become its children instead
// of init's, so that EndAdoptedProcesses can end them. Call once at start of programs that run
// commands on others' behalf.
void BecomeChildSubreaper();
// Kills (SIGKILL) and reaps every child of this process that Start did not start: orphans adopted
// as a child subreaper, such as what a finished command left running; then their children, adopted
// in turn, until none is left. Does nothing unless this process is a child subreaper. Safe from any
// thread; children that Start started are never touched.
void EndAdoptedProcesses();

// Ignores SIGPIPE for this process; call once at start of every program.
void IgnoreSigpipe();
// Marks this process not dumpable: processes of the same user (the commands it runs included) can
// then neither read its /proc files (its environment with the keys) nor trace it. No core dumps.
// Children regain the default at exec. Call once at start of programs that hold keys.
void MarkNotDumpable();

}  // namespace base
