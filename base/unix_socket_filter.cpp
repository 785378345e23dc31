#include "base/unix_socket_filter.h"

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

#include "base/fs.h"

namespace base {

namespace {

using Code = std::vector<sock_filter>;

// The system call numbers of one architecture that the filter looks at; -1: none there.
struct Arch {
  uint32_t audit;
  long socket, socketpair, socketcall;
  long io_uring[3];  // setup, enter, register
  bool x32;          // calls with the x32 bit set come under this architecture's audit value
};

#if defined(__x86_64__)
constexpr Arch kNative = {AUDIT_ARCH_X86_64, __NR_socket, __NR_socketpair, -1, {425, 426, 427}, true};
constexpr Arch kCompat = {AUDIT_ARCH_I386, 359, 360, 102, {425, 426, 427}, false};
#elif defined(__aarch64__)
constexpr Arch kNative = {AUDIT_ARCH_AARCH64, __NR_socket, __NR_socketpair, -1, {425, 426, 427}, false};
constexpr Arch kCompat = {AUDIT_ARCH_ARM, 281, 288, -1, {425, 426, 427}, false};
#else
#error "no unix socket filter for this architecture"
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

// The checks of one architecture, run when the call comes from it.
Code ForArch(const Arch& arch) {
  Code body = {Load(offsetof(seccomp_data, nr))};
  if (arch.x32) Append(&body, {BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1), Ret(Refuse(ENOSYS))});
  Append(&body, When(static_cast<uint32_t>(arch.socket), kUnixSocket));
  Append(&body, When(static_cast<uint32_t>(arch.socketpair), kUnixPair));
  if (arch.socketcall >= 0) Append(&body, When(static_cast<uint32_t>(arch.socketcall), kSocketcall));
  for (long nr : arch.io_uring) Append(&body, When(static_cast<uint32_t>(nr), {Ret(Refuse(ENOSYS))}));
  body.push_back(Ret(kAllow));
  Code out = {Load(offsetof(seccomp_data, arch))};
  Append(&out, When(arch.audit, body));
  return out;
}

}  // namespace

const std::vector<sock_filter>& UnixSocketFilter() {
  static const Code* program = [] {
    auto* code = new Code(ForArch(kNative));
    Append(code, ForArch(kCompat));
    code->push_back(Ret(Refuse(ENOSYS)));  // any other architecture
    return code;
  }();
  return *program;
}

int InstallUnixSocketFilter(const std::vector<sock_filter>& program) {
  sock_fprog prog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) return errno;
  return 0;
}

Result<UniqueFd> UnixSocketFilterFile() {
  const Code& program = UnixSocketFilter();
  UniqueFd fd(::memfd_create("unix-socket-filter", MFD_CLOEXEC));
  if (!fd.valid()) return Errf("seccomp filter file: {}", ErrnoText(errno));
  std::string_view bytes(reinterpret_cast<const char*>(program.data()), program.size() * sizeof(sock_filter));
  VYX_RETURN_IF_ERROR(WriteAll(fd.get(), bytes, "seccomp filter file"));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Errf("seccomp filter file: {}", ErrnoText(errno));
  return fd;
}

}  // namespace base
