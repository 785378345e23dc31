#include "base/syscall_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/fs.h"

namespace base {

namespace {

using Code = std::vector<sock_filter>;

// The system call numbers of one architecture that the filter looks at; -1: none there.
struct Arch {
  uint32_t audit;
  long socket, socketpair, socketcall;
  bool x32;  // calls with the x32 bit set come under this architecture's audit value
  std::span<const long> io_uring;  // setup, enter, register
  std::span<const long> ipc;       // System V IPC (and the multiplexer) and POSIX message queues
  std::span<const long> keyring;   // add_key, request_key, keyctl
  std::span<const long> watches;   // inotify and fanotify: making an instance and marking
};

// The same numbers on both machines below.
constexpr long kIoUring[] = {425, 426, 427};
constexpr long kIpc64[] = {__NR_shmget, __NR_shmat,   __NR_shmctl,  __NR_shmdt,      __NR_semget,
                           __NR_semop,  __NR_semctl,  __NR_semtimedop, __NR_msgget,  __NR_msgsnd,
                           __NR_msgrcv, __NR_msgctl,  __NR_mq_open,  __NR_mq_unlink, __NR_mq_timedsend,
                           __NR_mq_timedreceive, __NR_mq_notify, __NR_mq_getsetattr};
constexpr long kKeyring64[] = {__NR_add_key, __NR_request_key, __NR_keyctl};

#if defined(__x86_64__)
constexpr long kWatches64[] = {__NR_inotify_init, __NR_inotify_init1, __NR_inotify_add_watch, __NR_fanotify_init,
                               __NR_fanotify_mark};
// i386: ipc (117), the direct calls of Linux 5.1 (393-402), message queues (277-282) and the
// time64 calls (418-420).
constexpr long kIpc32[] = {117, 393, 394, 395, 396, 397, 398, 399, 400, 401, 402, 277, 278, 279, 280, 281, 282,
                           418, 419, 420};
constexpr long kKeyring32[] = {286, 287, 288};
constexpr long kWatches32[] = {291, 332, 292, 338, 339};
constexpr Arch kNative = {AUDIT_ARCH_X86_64, __NR_socket, __NR_socketpair, -1, true,
                          kIoUring,          kIpc64,      kKeyring64,      kWatches64};
constexpr Arch kCompat = {AUDIT_ARCH_I386, 359, 360, 102, false, kIoUring, kIpc32, kKeyring32, kWatches32};
#elif defined(__aarch64__)
constexpr long kWatches64[] = {__NR_inotify_init1, __NR_inotify_add_watch, __NR_fanotify_init, __NR_fanotify_mark};
// 32-bit ARM (EABI, no multiplexer): message queues (274-279), System V (298-308, 312) and the
// time64 calls (418-420).
constexpr long kIpc32[] = {274, 275, 276, 277, 278, 279, 298, 299, 300, 301, 302,
                           303, 304, 305, 306, 307, 308, 312, 418, 419, 420};
constexpr long kKeyring32[] = {309, 310, 311};
constexpr long kWatches32[] = {316, 360, 317, 367, 368};
constexpr Arch kNative = {AUDIT_ARCH_AARCH64, __NR_socket, __NR_socketpair, -1, false,
                          kIoUring,           kIpc64,      kKeyring64,      kWatches64};
constexpr Arch kCompat = {AUDIT_ARCH_ARM, 281, 288, -1, false, kIoUring, kIpc32, kKeyring32, kWatches32};
#else
#error "no system call filter for this architecture"
#endif

constexpr uint32_t kX32Bit = 0x40000000;
constexpr uint32_t kSysSocket = 1, kSysSocketpair = 8;  // socketcall's call numbers

// Where the low 32 bits of argument i lie in struct seccomp_data (every argument here is an int).
constexpr uint32_t ArgLow(int i) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i +
                               (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

sock_filter Load(uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
sock_filter Ret(uint32_t value) { return BPF_STMT(BPF_RET | BPF_K, value); }
sock_filter JumpIfEqual(uint32_t k, size_t jt, size_t jf) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, static_cast<uint8_t>(jt), static_cast<uint8_t>(jf));
}
constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t Refuse(int err) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA); }

void Append(Code* out, const Code& more) { out->insert(out->end(), more.begin(), more.end()); }

// Runs body (which ends in a return) when the accumulator equals k, else goes on after it.
Code When(uint32_t k, const Code& body) {
  Code out = {JumpIfEqual(k, 0, body.size())};
  Append(&out, body);
  return out;
}

// socket(domain, ...): refused for AF_UNIX.
const Code kUnixSocket = {
    Load(ArgLow(0)),
    JumpIfEqual(AF_UNIX, 0, 1),
    Ret(Refuse(EPERM)),
    Ret(kAllow),
};

// socketpair(domain, type, ...): for AF_UNIX only stream and sequenced-packet pairs, which no
// connect() or address can point elsewhere.
const Code kUnixPair = {
    Load(ArgLow(0)),
    JumpIfEqual(AF_UNIX, 0, 5),
    Load(ArgLow(1)),
    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf),  // the type without SOCK_NONBLOCK and SOCK_CLOEXEC
    JumpIfEqual(SOCK_STREAM, 2, 0),
    JumpIfEqual(SOCK_SEQPACKET, 1, 0),
    Ret(Refuse(EPERM)),
    Ret(kAllow),
};

// socketcall(call, args): its socket and socketpair refused whole.
const Code kSocketcall = {
    Load(ArgLow(0)),
    JumpIfEqual(kSysSocket, 2, 0),
    JumpIfEqual(kSysSocketpair, 1, 0),
    Ret(kAllow),
    Ret(Refuse(EPERM)),
};

// Returns ret when the accumulator equals one of nrs, else goes on after it.
Code WhenAnyOf(std::span<const long> nrs, uint32_t ret) {
  Code out;
  const size_t n = nrs.size();
  for (size_t i = 0; i < n; ++i) out.push_back(JumpIfEqual(static_cast<uint32_t>(nrs[i]), n - i, 0));
  out.push_back(BPF_STMT(BPF_JMP | BPF_JA, 1));
  out.push_back(Ret(ret));
  return out;
}

// The checks of one architecture, run when the call comes from it.
Code ForArch(const Arch& arch, bool own_ipc_namespace) {
  Code body = {Load(offsetof(seccomp_data, nr))};
  if (arch.x32) Append(&body, {BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1), Ret(Refuse(ENOSYS))});
  Append(&body, When(static_cast<uint32_t>(arch.socket), kUnixSocket));
  Append(&body, When(static_cast<uint32_t>(arch.socketpair), kUnixPair));
  if (arch.socketcall >= 0) Append(&body, When(static_cast<uint32_t>(arch.socketcall), kSocketcall));
  Append(&body, WhenAnyOf(arch.keyring, Refuse(EPERM)));
  if (!own_ipc_namespace) Append(&body, WhenAnyOf(arch.ipc, Refuse(EPERM)));
  Append(&body, WhenAnyOf(arch.io_uring, Refuse(ENOSYS)));
  Append(&body, WhenAnyOf(arch.watches, Refuse(ENOSYS)));
  body.push_back(Ret(kAllow));
  Code out = {Load(offsetof(seccomp_data, arch))};
  Append(&out, When(arch.audit, body));
  return out;
}

Code BuildFilter(bool own_ipc_namespace) {
  Code code = ForArch(kNative, own_ipc_namespace);
  Append(&code, ForArch(kCompat, own_ipc_namespace));
  code.push_back(Ret(Refuse(ENOSYS)));  // any other architecture
  return code;
}

}  // namespace

const std::vector<sock_filter>& SyscallFilter(bool own_ipc_namespace) {
  static const Code* shared = new Code(BuildFilter(false));
  static const Code* own = new Code(BuildFilter(true));
  return own_ipc_namespace ? *own : *shared;
}

int InstallSyscallFilter(const std::vector<sock_filter>& program) {
  sock_fprog prog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) return errno;
  return 0;
}

Result<UniqueFd> SyscallFilterFile(bool own_ipc_namespace) {
  const Code& program = SyscallFilter(own_ipc_namespace);
  UniqueFd fd(::memfd_create("syscall-filter", MFD_CLOEXEC));
  if (!fd.valid()) return Errf("seccomp filter file: {}", ErrnoText(errno));
  std::string_view bytes(reinterpret_cast<const char*>(program.data()), program.size() * sizeof(sock_filter));
  VYX_RETURN_IF_ERROR(WriteAll(fd.get(), bytes, "seccomp filter file"));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Errf("seccomp filter file: {}", ErrnoText(errno));
  return fd;
}

}  // namespace base
