// Whole-process figures of the full-screen chat: vyxh runs in a pseudo-terminal of 120x40 against
// the fake model provider (testing/fakes/fake_provider.py), and this program reads everything it
// writes.
//
//   stream   a reply of 100,000 content deltas, streamed into the full screen and into the
//            single-task mode; each turn's time less that of a one-delta reply in the same mode,
//            so that start-up and the provider's own request time drop out
//   keys     key-to-screen latency: a key written to the terminal until the frame showing it has
//            been read back; idle with resumed transcripts of 1,000 and 100,000 lines, and while a
//            reply streams; p50 and p95
//
//   fullscreen_bench [--vyxh PATH] [--deltas N] [--keys N]
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "testing/fakes/fake_provider.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "fullscreen_bench: %s\n", why.c_str());
  std::exit(1);
}

// vyxh on a pseudo-terminal; a reader task keeps everything it writes.
class Pty {
 public:
  Pty(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd) {
    struct winsize ws {};
    ws.ws_col = 120;
    ws.ws_row = 40;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) Die("forkpty failed");
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> args, envp;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    reader_ = std::thread([this] { Read(); });
  }
  ~Pty() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    reader_.join();
    ::close(master_);
  }

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n <= 0) Die("write to the terminal failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  size_t Size() {
    base::MutexLock lock(mu_);
    return out_.size();
  }
  // Waits until pred holds for the output from offset `from` on; false after the time-out.
  bool WaitFor(size_t from, const std::function<bool(std::string_view)>& pred,
               Clock::duration timeout = std::chrono::seconds(60)) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, timeout, [&]() VYX_REQUIRES(mu_) {
      return pred(std::string_view(out_).substr(std::min(from, out_.size()))) || eof_;
    }) && pred(std::string_view(out_).substr(std::min(from, out_.size())));
  }
  // The last complete frame after `from` (a frame starts with cursor home and ends with the
  // cursor's show or hide sequence).
  static std::string_view LastFrame(std::string_view out) {
    size_t end = out.rfind("\x1b[?25");
    if (end == std::string_view::npos) return {};
    size_t start = out.rfind("\x1b[H", end);
    if (start == std::string_view::npos) return {};
    return out.substr(start, end - start);
  }
  std::string Last() {
    base::MutexLock lock(mu_);
    return std::string(LastFrame(out_));
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return status;
  }

 private:
  void Read() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      base::MutexLock lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.NotifyAll();
        return;
      }
      out_.append(buf, static_cast<size_t>(n));
      cv_.NotifyAll();
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::thread reader_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::string out_ VYX_GUARDED_BY(mu_);
  bool eof_ VYX_GUARDED_BY(mu_) = false;
};

struct Setup {
  std::string vyxh;
  fs::path root;
  std::vector<std::string> env;
  std::string work;
};

Setup MakeSetup(const std::string& vyxh, const std::string& base_url) {
  Setup s;
  s.vyxh = vyxh;
  char tmpl[] = "/tmp/fullscreen-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  s.root = tmpl;
  for (const char* d : {"home", "vyx", "work"}) fs::create_directories(s.root / d);
  s.work = (s.root / "work").string();
  s.env = {"HOME=" + (s.root / "home").string(), "VYX_HOME=" + (s.root / "vyx").string(), "LANG=C.UTF-8",
           "TERM=xterm-256color", "PATH=/usr/bin:/bin", "OPENAI_BASE_URL=" + base_url,
           "OPENAI_API_KEY=sk-bench", "VYX_MODEL=fake-model", "VYX_MOUSE=0"};
  return s;
}

Json Reply(int deltas) {
  std::string content;
  static const char* kWords[] = {"the ", "model ", "streams ", "tokens ", "quickly, ", "一些", "文字 ", "and "};
  for (int i = 0; i < deltas; ++i) content += kWords[i % 8];
  return Json::array({Json{{"content", content}, {"chunks", deltas}}});
}

// The input line as the frame writes it.
std::string InputLine(const std::string& text) { return "> " + text + "\x1b[K"; }

// Waits for a run that starts after `from` to end: a frame that shows it running, then a later
// complete frame that does not.
bool WaitRunEnd(Pty& pty, size_t from) {
  return pty.WaitFor(from, [](std::string_view out) {
    size_t seen = out.find("运行中");
    if (seen == std::string_view::npos) return false;
    std::string_view f = Pty::LastFrame(out.substr(seen));
    return !f.empty() && f.find("运行中") == std::string_view::npos;
  });
}

// Starts each turn on a new session, so the history (and its compaction) stays out of the figures.
double FullScreenTurn(Pty& pty, fakes::FakeProvider& fake, int deltas) {
  size_t from = pty.Size();
  pty.Write("/new\r");
  if (!pty.WaitFor(from, [](std::string_view out) { return out.find("已保存当前会话并开启新会话") != std::string_view::npos; })) {
    Die("no new session");
  }
  fake.Script(Reply(deltas));
  from = pty.Size();
  auto start = Clock::now();
  pty.Write("go\r");
  if (!WaitRunEnd(pty, from)) Die("the full-screen turn did not end: " + pty.Last());
  return Ms(Clock::now() - start);
}

double TaskTurn(const Setup& s, fakes::FakeProvider& fake, int deltas) {
  fake.Script(Reply(deltas));
  auto start = Clock::now();
  Pty pty({s.vyxh, "go"}, s.env, s.work);
  int status = pty.Wait();
  double ms = Ms(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the single task failed");
  return ms;
}

void BenchStream(const Setup& s, fakes::FakeProvider& fake, int deltas) {
  constexpr int kRuns = 3;
  std::vector<double> fs_small, fs_big, task_small, task_big;
  {
    Pty pty({s.vyxh}, s.env, s.work);
    if (!pty.WaitFor(0, [](std::string_view out) { return out.find("输入消息开始对话") != std::string_view::npos; })) {
      Die("the full screen did not start");
    }
    for (int i = 0; i < kRuns; ++i) {
      fs_small.push_back(FullScreenTurn(pty, fake, 1));
      fs_big.push_back(FullScreenTurn(pty, fake, deltas));
    }
    pty.Write("\x03\x03");
    (void)pty.Wait();
  }
  for (int i = 0; i < kRuns; ++i) {
    task_small.push_back(TaskTurn(s, fake, 1));
    task_big.push_back(TaskTurn(s, fake, deltas));
  }
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  double fs_cost = best(fs_big) - best(fs_small);
  double task_cost = best(task_big) - best(task_small);
  std::printf("stream %d deltas: full screen %7.1f ms (one delta %6.1f ms), single task %7.1f ms (one delta %6.1f ms)\n",
              deltas, best(fs_big), best(fs_small), best(task_big), best(task_small));
  std::printf("stream %d deltas: streaming costs %7.1f ms in the full screen, %7.1f ms in the single task: %+.1f%%\n",
              deltas, fs_cost, task_cost, (fs_cost / task_cost - 1) * 100);
}

// A saved session whose transcript wraps to about `lines` lines at 118 columns.
void WriteSession(const Setup& s, int lines) {
  Json messages = Json::array();
  int per = 100;
  for (int done = 0; done < lines; done += per + 1) {
    messages.push_back({{"role", "user"}, {"content", fmt::format("question {}", done)}});
    std::string answer;
    for (int i = 0; i < per; ++i) answer += fmt::format("line {} of an answer, 中文 and more words\n", done + i);
    messages.push_back({{"role", "assistant"}, {"content", answer}});
  }
  fs::path dir = fs::path(s.work) / ".vyx" / "sessions";
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  Json session = {{"version", 1}, {"messages", messages}};
  FILE* f = std::fopen((dir / "session-20260101-000000.json").c_str(), "w");
  if (f == nullptr) Die("cannot write the session");
  std::string text = session.dump();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

struct Latency {
  std::vector<double> ms;
  void Report(const std::string& label) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    std::printf("keys %-34s %4zu keys: p50 %6.2f ms  p95 %6.2f ms  max %6.2f ms\n", label.c_str(), ms.size(), at(0.5),
                at(0.95), ms.back());
  }
};

// Types letters one by one, each timed until the frame shows it; the line is emptied every 20
// letters (not timed). keep_going is asked before each key.
Latency TimeKeys(Pty& pty, int keys, const std::function<bool()>& keep_going = [] { return true; }) {
  Latency l;
  std::string text;
  for (int i = 0; i < keys && keep_going(); ++i) {
    if (text.size() == 20) {
      size_t from = pty.Size();
      pty.Write("\x15");
      text.clear();
      if (!pty.WaitFor(from, [&](std::string_view out) { return out.find(InputLine("")) != std::string_view::npos; })) {
        Die("the emptied line was not shown");
      }
    }
    text += static_cast<char>('a' + i % 26);
    std::string want = InputLine(text);
    size_t from = pty.Size();
    auto start = Clock::now();
    pty.Write(std::string_view(&text.back(), 1));
    if (!pty.WaitFor(from, [&](std::string_view out) { return out.find(want) != std::string_view::npos; })) {
      Die("a key was not shown");
    }
    l.ms.push_back(Ms(Clock::now() - start));
  }
  return l;
}

void BenchIdleKeys(const Setup& s, int lines, int keys) {
  WriteSession(s, lines);
  Pty pty({s.vyxh, "-resume"}, s.env, s.work);
  if (!pty.WaitFor(0, [](std::string_view out) { return out.find(InputLine("")) != std::string_view::npos; })) {
    Die("the resumed full screen did not start");
  }
  TimeKeys(pty, keys).Report(fmt::format("idle, {} lines", lines));
  pty.Write("\x15\x03\x03");
  (void)pty.Wait();
}

void BenchStreamingKeys(const Setup& s, fakes::FakeProvider& fake, int deltas, int keys) {
  fs::remove_all(fs::path(s.work) / ".vyx");
  Pty pty({s.vyxh}, s.env, s.work);
  if (!pty.WaitFor(0, [](std::string_view out) { return out.find("输入消息开始对话") != std::string_view::npos; })) {
    Die("the full screen did not start");
  }
  fake.Script(Reply(deltas));
  size_t from = pty.Size();
  pty.Write("go\r");
  if (!pty.WaitFor(from, [](std::string_view out) { return out.find("运行中") != std::string_view::npos; })) {
    Die("the run did not start");
  }
  auto streaming = [&] { return pty.Last().find("运行中") != std::string::npos; };
  Latency l = TimeKeys(pty, keys, streaming);
  l.Report(fmt::format("while {} deltas stream", deltas));
  pty.Write("\x15");
  (void)WaitRunEnd(pty, from);
  pty.Write("\x03\x03");
  (void)pty.Wait();
}

}  // namespace

int main(int argc, char** argv) {
  std::string vyxh = VYXH_PATH;
  int deltas = 100000;
  int keys = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--vyxh") vyxh = argv[i + 1];
    else if (flag == "--deltas") deltas = std::atoi(argv[i + 1]);
    else if (flag == "--keys") keys = std::atoi(argv[i + 1]);
  }
  fakes::FakeProvider fake;
  if (!fake.Ok()) Die("the fake provider did not start: " + fake.StartError());
  Setup s = MakeSetup(vyxh, fake.BaseUrl());
  BenchStream(s, fake, deltas);
  BenchIdleKeys(s, 1000, keys);
  BenchIdleKeys(s, 100000, keys);
  BenchStreamingKeys(s, fake, deltas * 5, keys);
  fs::remove_all(s.root);
  return 0;
}
