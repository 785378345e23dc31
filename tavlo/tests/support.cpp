/*
 * Starts, probes and ends the child processes that the desktop's tests work on. A TestServe is
 * built in a fixed order: folders and settings are written, the child is started with its standard
 * error sent to a file, that file is polled for the ready text, and the base URL and token are cut
 * out of it. Requests take their URLs from those two strings, so they mean something only once
 * Ready() holds. The first wait that sees the child end stores its status in exit_, which later
 * waits and the destructor consult instead of waiting again.
 */
#include "tavlo/tests/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "testing/environ.h"

namespace tavlo::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tavlo_test.XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() { (void)base::RemoveAll(path_); }

std::string FakeVyxh() {
  // Without VYX_SOURCE_DIR the path is relative to the working folder, so the test must then run
  // from the top of the source tree.
  const char* src = std::getenv("VYX_SOURCE_DIR");
  return std::string(src ? src : ".") + "/testing/fakes/fake_vyxh.py";
}

std::string BuiltProgram(const std::string& rel) {
  std::string path = VYX_BUILD_DIR;
  path.append("/").append(rel);
  return path;
}

bool Listening(const std::string& addr) {
  size_t colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string RealVyxh() {
  // The probe starts a process, so it runs once per test program and later calls return the stored
  // answer. A failed start and a non-zero status both count as "not in this build".
  static const std::string found = [] {
    base::ProcessOptions o;
    o.argv = {BuiltProgram("vyx-harness/vyxh"), "server", "-h"};
    o.stdout_mode = o.stderr_mode = base::ProcessOptions::Output::kNull;
    auto p = base::Process::Start(o);
    return p && (*p)->Wait().Success() ? o.argv[0] : std::string();
  }();
  return found;
}

std::string VyxhForTests() {
  std::string real = RealVyxh();
  return real.empty() ? FakeVyxh() : real;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so a limit of zero still evaluates it once, and
  // it gets one more test after the last sleep.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The pid > 0 guard matters because kill takes 0 and negative values as process groups. A child
// that has ended but was not yet reaped still counts as running.
bool Running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

namespace {

base::http::ClientOptions DirectClient() {
  base::http::ClientOptions o;
  o.proxy_from_env = false;
  o.max_redirects = 0;
  o.overall_timeout = std::chrono::seconds(10);
  return o;
}

// The text after `label` on its line of `text`, "" when absent.
std::string AfterLabel(const std::string& text, const std::string& label) {
  // Only the first occurrence of the label counts, and only leading spaces are dropped: "label:
  // abc\nnext" with "label:" gives "abc".
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  size_t start = at + label.size();
  size_t end = text.find('\n', start);
  std::string rest = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t first = rest.find_first_not_of(' ');
  return first == std::string::npos ? "" : rest.substr(first);
}

}  // namespace

TestServe::TestServe() : TestServe(Options{}) {}

// The folders and config.json must exist before the child starts, since it reads them from the
// environment set here. Each early return leaves base_ empty, so Ready() is false and tests can
// still inspect Stderr() or the exit status.
TestServe::TestServe(Options options) : client_(DirectClient()) {
  (void)base::MkdirAll(dir_ / "home");
  (void)base::MkdirAll(dir_ / "vyx");
  (void)base::MkdirAll(dir_ / "xdg/tavlo");
  // The values are put between the quotes as they are, so a path or mode passed in must not need
  // JSON escaping.
  std::string config = "{\"serverMode\":\"" + options.server_mode + "\",\"vyxhBinary\":\"" + options.vyxh +
                       "\",\"serverAddr\":\"" + ServerAddr() + "\"}";
  (void)base::WriteFileAtomic(dir_ / "xdg/tavlo/config.json", config, 0600);
  if (!options.vyx_settings.empty()) (void)base::WriteFileAtomic(dir_ / "vyx/settings.json", options.vyx_settings, 0600);
  base::ProcessOptions o;
  o.argv = {options.program, "test-serve"};
  o.argv.insert(o.argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> set = {"HOME=" + dir_ / "home", "XDG_CONFIG_HOME=" + dir_ / "xdg",
                                  "VYX_HOME=" + dir_ / "vyx"};
  set.insert(set.end(), options.env.begin(), options.env.end());
  o.env = testutil::EnvironWith(set);
  o.stdout_mode = base::ProcessOptions::Output::kNull;
  o.stderr_mode = base::ProcessOptions::Output::kFile;
  o.stderr_file = dir_ / "stderr";
  auto p = base::Process::Start(o);
  if (!p) return;
  proc_ = std::move(*p);
  if (!options.wait_ready) return;
  WaitFor(
      [&] {
        // A zero wait only polls. It lets a child that failed at startup end the loop at once
        // instead of using up the 20 s.
        if (!exit_) exit_ = proc_->WaitFor(std::chrono::milliseconds(0));
        return exit_.has_value() || Stderr().find("优雅退出:") != std::string::npos;
      },
      std::chrono::seconds(20));
  std::string err = Stderr();
  std::string direct = AfterLabel(err, "直连形式:");
  size_t t = direct.find("?t=");
  if (t == std::string::npos) return;
  base_ = direct.substr(0, t);
  token_ = direct.substr(t + 3);
}

TestServe::~TestServe() {
  if (!proc_) return;
  // Quit() may fill exit_ through WaitExit, which is why exit_ is tested again below before the
  // kill. The Wait after SIGKILL reaps the child before dir_ removes its folder.
  if (!exit_ && Ready()) (void)Quit();
  if (!exit_) {
    proc_->Signal(SIGKILL);
    exit_ = proc_->Wait();
  }
}

std::string TestServe::Url(const std::string& path, bool with_token) const {
  // base_ already ends in "/", so a leading slash is dropped. "/a" becomes base_ + "a?t=TOKEN",
  // while "/a?x=1" becomes base_ + "a?x=1&t=TOKEN".
  std::string url = base_ + (path.starts_with("/") ? path.substr(1) : path);
  if (with_token) url += (url.find('?') == std::string::npos ? "?t=" : "&t=") + token_;
  return url;
}

base::Result<base::http::Response> TestServe::Do(const std::string& method, const std::string& path,
                                                 const base::http::Headers& headers, const std::string& body,
                                                 bool with_token) const {
  base::http::Request req;
  req.method = method;
  req.url = Url(path, with_token);
  req.headers = headers;
  req.body = body;
  return client_.Do(base::Context::Background(), req);
}

std::string TestServe::Stderr() const { return base::ReadFile(dir_ / "stderr").value_or(""); }

std::optional<base::ExitStatus> TestServe::WaitExit(std::chrono::milliseconds limit) {
  if (!exit_ && proc_) exit_ = proc_->WaitFor(limit);
  return exit_;
}

int TestServe::Quit() {
  (void)Do("POST", "/test-serve/quit");
  // The reply to the POST is ignored because the exit status is what decides the result.
  auto status = WaitExit(std::chrono::seconds(15));
  return status ? status->code : -1;
}

std::string MonoWav(uint16_t format, uint16_t bits, uint32_t rate, const std::string& samples) {
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  const uint32_t block = bits / 8;
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the fmt chunk and 8
  // of the data header make 36, plus the samples. For 16 bits at 16000 Hz, block is 2 and the byte
  // rate 32000.
  return "RIFF" + le(uint32_t(36 + samples.size()), 4) + "WAVE" + "fmt " + le(16, 4) + le(format, 2) + le(1, 2) +
         le(rate, 4) + le(rate * block, 4) + le(block, 2) + le(bits, 2) + "data" + le(uint32_t(samples.size()), 4) +
         samples;
}

}  // namespace tavlo::testing
