/*
 * Checks the seccomp filter without installing it: a small interpreter runs the generated BPF
 * program over a made-up call and returns the verdict the program reaches. One table lists calls
 * with the verdict expected from each of the two programs SyscallFilter gives, without and with an
 * IPC namespace of the process's own. The calls being judged are not made.
 */
#include "base/syscall_filter.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

// The filter's answer for one call, worked out by reading its program as the kernel does (the
// classic BPF instructions the filter uses), so that a refusal is the filter's own, not one of a
// container's filter that the test itself may run under.
uint32_t Decide(const std::vector<sock_filter>& program, uint32_t arch, int nr, std::initializer_list<uint64_t> args) {
  // Arguments a case leaves out stay zero; the list may hold at most the six that seccomp_data has
  // room for.
  seccomp_data data{};
  data.nr = nr;
  data.arch = arch;
  size_t i = 0;
  for (uint64_t a : args) data.args[i++] = a;
  uint32_t acc = 0;
  for (size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        std::memcpy(&acc, reinterpret_cast<const char*>(&data) + op.k, sizeof acc);
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        // SOCK_STREAM | SOCK_CLOEXEC becomes plain SOCK_STREAM here, which is how the stream pair
        // in the table passes.
        acc &= op.k;
        break;
      case BPF_JMP | BPF_JA:
        pc += op.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        // Offsets count from the next instruction, and the loop's own ++pc supplies that one step:
        // jf = 5 at index 10 goes on at 16.
        pc += acc == op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += acc >= op.k ? op.jt : op.jf;
        break;
      case BPF_RET | BPF_K:
        // The whole return word comes back, action bits and errno data together, so EPERM and
        // ENOSYS refusals compare as different answers.
        return op.k;
      default:
        ADD_FAILURE() << "instruction " << op.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "the program ran off its end";
  return 0;
}

constexpr uint32_t Errno(int err) { return SECCOMP_RET_ERRNO | static_cast<uint32_t>(err); }

TEST(SyscallFilterTest, RefusesWhatOtherProgramsShareAndAllowsTheRest) {
#if defined(__x86_64__)
  const uint32_t native = AUDIT_ARCH_X86_64, compat = AUDIT_ARCH_I386;
  // Written as numbers because the SYS_ macros name the calls of the architecture the test is
  // built for, not those of its 32-bit companion.
  const int compat_keyctl = 288, compat_shmget = 395;
#elif defined(__aarch64__)
  const uint32_t native = AUDIT_ARCH_AARCH64, compat = AUDIT_ARCH_ARM;
  const int compat_keyctl = 311, compat_shmget = 307;
#endif
  struct Case {
    const char* name;
    uint32_t arch;
    int nr;
    std::initializer_list<uint64_t> args;
    uint32_t shared_ipc, own_ipc;  // the answer outside and inside an IPC namespace of its own
  };
  const uint32_t allow = SECCOMP_RET_ALLOW;
  const Case cases[] = {
      {"keyctl", native, SYS_keyctl, {0}, Errno(EPERM), Errno(EPERM)},
      {"add_key", native, SYS_add_key, {}, Errno(EPERM), Errno(EPERM)},
      {"request_key", native, SYS_request_key, {}, Errno(EPERM), Errno(EPERM)},
      {"i386 keyctl", compat, compat_keyctl, {}, Errno(EPERM), Errno(EPERM)},
      {"shmget", native, SYS_shmget, {}, Errno(EPERM), allow},
      {"i386 shmget", compat, compat_shmget, {}, Errno(EPERM), allow},
      {"mq_open", native, SYS_mq_open, {}, Errno(EPERM), allow},
      {"unix socket", native, SYS_socket, {AF_UNIX, SOCK_STREAM}, Errno(EPERM), Errno(EPERM)},
      {"inet socket", native, SYS_socket, {AF_INET, SOCK_STREAM}, allow, allow},
      {"unix stream pair", native, SYS_socketpair, {AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC}, allow, allow},
      {"unix datagram pair", native, SYS_socketpair, {AF_UNIX, SOCK_DGRAM}, Errno(EPERM), Errno(EPERM)},
      {"io_uring_setup", native, 425, {}, Errno(ENOSYS), Errno(ENOSYS)},
      {"inotify_init1", native, SYS_inotify_init1, {}, Errno(ENOSYS), Errno(ENOSYS)},
      {"getpid", native, SYS_getpid, {}, allow, allow},
      {"another machine's call", AUDIT_ARCH_PPC64LE, SYS_getpid, {}, Errno(ENOSYS), Errno(ENOSYS)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(SyscallFilter(false), c.arch, c.nr, c.args), c.shared_ipc) << c.name;
    EXPECT_EQ(Decide(SyscallFilter(true), c.arch, c.nr, c.args), c.own_ipc) << c.name;
  }
}

}  // namespace
}  // namespace base
