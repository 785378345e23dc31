/*
 * Finds the process that holds a listening TCP socket on a port. ListenerPid takes the port from
 * an address and asks lsof when it is installed. Otherwise ListenerPidFromProc joins two views of
 * /proc: the socket tables give the inodes of the port's listeners, and the descriptor links of
 * the processes show who holds one. An lsof run that yields no id gives 0 without a /proc scan.
 */
#include "tavlo/pkg/vyxhserver/listener.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <set>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace tavlo::vyxhserver {
namespace {

// The whole text must be a number: "12a", "+5", "" and values beyond long give nullopt. "-5" is
// accepted, so callers that need a range test it themselves.
std::optional<long> ParseDecimal(std::string_view s) {
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Socket inodes in LISTEN state (0A) on the port, from /proc/net/tcp and tcp6.
std::set<std::string> ListeningInodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = base::ReadFile(table, size_t(64) << 20);
    // One table that cannot be read, such as tcp6 without IPv6, does not hide the other.
    if (!text) continue;
    for (const std::string& line : base::Split(*text, "\n")) {
      std::vector<std::string> f;
      for (std::string& w : base::Split(line, " ")) {
        // Columns are padded with runs of spaces; dropping the empty pieces keeps the field
        // indexes fixed.
        if (!w.empty()) f.push_back(std::move(w));
      }
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      if (f.size() < 10 || f[3] != "0A") continue;
      size_t colon = f[1].rfind(':');
      if (colon == std::string::npos) continue;
      // The port is the hexadecimal part after the colon: 0100007F:1F90 means 8080. The address is
      // ignored, so a listener on any local address counts.
      std::string_view hex = std::string_view(f[1]).substr(colon + 1);
      int local = -1;
      auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), local, 16);
      if (ec == std::errc() && end == hex.data() + hex.size() && local == port) inodes.insert(f[9]);
    }
  }
  return inodes;
}

// Runs lsof for the port and returns its output (at most 2 s).
std::string RunLsof(const std::string& port) {
  base::ProcessOptions o;
  o.argv = {"lsof", "-tiTCP:" + port, "-sTCP:LISTEN"};
  o.stderr_mode = base::ProcessOptions::Output::kNull;
  auto p = base::Process::Start(o);
  if (!p) return "";
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{(*p)->StdoutFd(), POLLIN, 0};
    // The short wait brings the loop back to its deadline even when lsof writes nothing.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read((*p)->StdoutFd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  (*p)->Signal(SIGKILL);
  auto st = (*p)->Wait();
  return st.Success() ? out : "";
}

}  // namespace

pid_t ListenerPidFromProc(int port) {
  std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(proc)) {
    auto pid = ParseDecimal(e->d_name);
    if (!pid) continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // The process may have ended since readdir or belong to another user; the scan goes on.
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[128];
      std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink writes no terminator, so the length comes from n.
      std::string_view t(target, static_cast<size_t>(n));
      // "socket:[" has 8 characters and "]" one: of the 14 in "socket:[12345]", substr(8, 5)
      // leaves the inode 12345.
      if (t.starts_with("socket:[") && t.ends_with("]") && inodes.count(std::string(t.substr(8, t.size() - 9)))) {
        found = static_cast<pid_t>(*pid);
        // Leaves the inner loop alone, so both directories still get closed. When several
        // processes share the socket, the first one met is returned.
        break;
      }
    }
    ::closedir(fds);
    if (found != 0) break;
  }
  ::closedir(proc);
  return found;
}

pid_t ListenerPid(const std::string& addr) {
  // The last colon is used, so "[::1]:8080" gives 8080.
  size_t colon = addr.rfind(':');
  std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
  auto port_number = ParseDecimal(port);
  if (base::LookPath("lsof")) {
    std::string out = base::TrimSpace(RunLsof(port));
    // lsof -t prints one id per line; the first is taken, and empty output ends as 0.
    std::string first = out.substr(0, out.find_first_of(" \t\n"));
    auto pid = ParseDecimal(first);
    return pid ? static_cast<pid_t>(*pid) : 0;
  }
  // Tested as long, before the cast to int could change the value.
  if (!port_number || *port_number <= 0 || *port_number > 65535) return 0;
  return ListenerPidFromProc(static_cast<int>(*port_number));
}

}  // namespace tavlo::vyxhserver
