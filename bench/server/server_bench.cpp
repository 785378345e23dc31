// `vyxh server` under load, against an in-process provider stand-in on 127.0.0.1 that keeps up:
//
// - one turn: a streamed create whose model reply is D content deltas sent as fast as the socket
//   takes them; events per second at the client and the server's processor time per event (user
//   and system time of the whole server process, from /proc);
// - many streams: N streamed creates at once, each in a conversation of its own, each model reply
//   K deltas sent P ms apart. Every delta carries the moment it was written ("@<ns>|", steady
//   clock of this process), so the client, one thread polling every socket, knows how long the
//   server held it: the p50/p99/max of that delay, the time to each stream's first event,
//   whether every stream ended with response.completed and "data: [DONE]" with every delta in
//   order, and the server's peak resident memory.
//
// - large input: one create whose input text is M MB (60 by default), on a server of its own: the
//   time to the answer and the server's peak resident memory.
//
// - idle conversations: C plain creates in a row (300 by default), each a conversation of its own
//   with an input of I KB (256 by default), on a server of its own; the server's open descriptors
//   and resident memory after the first 100 and after all of them, and what each conversation
//   past the 100th added.
//
//   server_bench [--vyxh PATH] [--deltas D] [--streams N] [--stream-deltas K] [--pace-ms P] [--input-mb M]
//                [--idle C] [--idle-input-kb I]
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/process.h"
#include "testing/held_port.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "server_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Chunk(const std::string& content) {
  return R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
         R"("model":"bench-model","choices":[{"index":0,"delta":{"content":")" +
         content + R"("},"finish_reason":null}]})" "\n\n";
}

const std::string kEnd =
    R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
    R"("model":"bench-model","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n"
    R"(data: {"id":"chatcmpl-bench","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20}})" "\n\n"
    "data: [DONE]\n\n";

// The provider stand-in: "big" in the request gives the fast reply of `deltas` pieces, anything
// else the paced reply of stamped pieces.
class Provider {
 public:
  Provider(int deltas, int paced_deltas, int pace_ms)
      : server_(LargeBodies()), paced_deltas_(paced_deltas), pace_ms_(pace_ms) {
    static const char* kWords[] = {"the ", "model ", "streams ", "tokens ", "quickly, ", "一些", "文字 ", "and "};
    big_.reserve(static_cast<size_t>(deltas) * 150);
    for (int i = 0; i < deltas; ++i) big_ += Chunk(kWords[i % 8]);
    big_ += kEnd;
    server_.Handle("POST", "/v1/chat/completions",
                   [this](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
                     if (req.body.size() > (size_t(1) << 20)) {  // a large input: a short answer
                       res.event_stream = [](base::http::EventStream& events) { events.Write(Chunk("ok") + kEnd); };
                       return;
                     }
                     bool big = req.body.find("\"big\"") != std::string::npos;
                     res.event_stream = [this, big](base::http::EventStream& events) {
                       if (big) return WriteBig(events);
                       for (int i = 0; i < paced_deltas_; ++i) {
                         if (i > 0 && events.Ctx().WaitFor(std::chrono::milliseconds(pace_ms_))) return;
                         if (!events.Write(Chunk(std::to_string(i) + "@" + std::to_string(NowNs()) + "|"))) return;
                       }
                       events.Write(kEnd);
                     };
                   });
    auto port = server_.Start("127.0.0.1", 0);
    if (!port) Die("provider: " + port.error().Message());
    port_ = *port;
  }
  int Port() const { return port_; }

 private:
  void WriteBig(base::http::EventStream& events) const {
    constexpr size_t kPiece = 16 << 10;
    for (size_t offset = 0; offset < big_.size(); offset += kPiece) {
      if (!events.Write(std::string_view(big_).substr(offset, kPiece))) return;
    }
  }

  static base::http::ServerOptions LargeBodies() {
    base::http::ServerOptions options;
    options.max_body_bytes = size_t(1) << 30;
    return options;
  }

  base::http::Server server_;
  std::string big_;
  int paced_deltas_, pace_ms_;
  int port_ = 0;
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// `vyxh server` as a child with its own settings home and data folder.
class VyxhServer {
 public:
  VyxhServer(const std::string& vyxh, const std::string& dir, int provider_port) : port_(held_.port()) {
    std::string home = dir + "/vyx";
    (void)base::MkdirAll(home);
    std::ofstream(home + "/settings.json")
        << R"({"providers":{"bench":{"base_url":"http://127.0.0.1:)" << provider_port
        << R"(/v1","api_key":"k","models":["bench-model"]}},"default":"bench/bench-model"})";
    base::ProcessOptions o;
    o.argv = {vyxh, "server", "-addr", "127.0.0.1:" + std::to_string(port_), "-data", dir + "/data", "-token", "bench"};
    o.env = std::vector<std::string>{"HOME=" + dir, "VYX_HOME=" + home, "VYX_SERVER_ACCESS_LOG=off",
                                     "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    o.cwd = dir;
    o.stdout_mode = base::ProcessOptions::Output::kNull;
    o.stderr_mode = base::ProcessOptions::Output::kInherit;
    auto p = base::Process::Start(std::move(o));
    if (!p) Die("start vyxh server: " + p.error().Message());
    proc_ = std::move(*p);
    for (int i = 0; i < 1000; ++i) {
      int fd = Connect(port_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Die("vyxh server did not listen");
  }
  ~VyxhServer() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
  int Port() const { return port_; }

  // User and system time of the whole process, seconds.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(proc_->Pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // Peak resident memory, MB.
  double PeakMb() const { return StatusMb("VmHWM:"); }
  // Resident memory now, MB.
  double ResidentMb() const { return StatusMb("VmRSS:"); }
  // Open descriptors.
  int OpenFiles() const {
    std::error_code ec;
    auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(proc_->Pid()) + "/fd", ec);
    return ec ? -1 : static_cast<int>(std::distance(fds, std::filesystem::directory_iterator()));
  }

 private:
  double StatusMb(std::string_view key) const {
    std::ifstream in("/proc/" + std::to_string(proc_->Pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(key)) return std::atof(line.c_str() + key.size()) / 1024.0;
    }
    return 0;
  }

  // Held for the server, which binds it too (SO_REUSEADDR): no other program takes it first.
  testutil::ServerPort held_;
  int port_;
  std::unique_ptr<base::Process> proc_;
};

std::string CreateRequest(const std::string& input) {
  std::string body = R"({"input":")" + input + R"(","stream":true})";
  return "POST /v1/responses HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer bench\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void OneTurn(const VyxhServer& srv, int deltas) {
  base::http::Client client;
  base::http::Request req{"POST", "http://127.0.0.1:" + std::to_string(srv.Port()) + "/v1/responses",
                          {{"Authorization", "Bearer bench"}, {"Content-Type", "application/json"}},
                          R"({"input":"big","stream":true})"};
  const std::string kDelta = "event: response.output_text.delta\n";
  int64_t events = 0, text_events = 0;
  std::string carry;
  bool completed = false;
  double cpu_before = srv.CpuSeconds();
  auto start = Clock::now();
  auto res = client.Stream(base::Context::Background(), req, nullptr, [&](std::string_view chunk) {
    carry += chunk;
    size_t end = carry.rfind("\n\n");
    if (end == std::string::npos) return true;
    std::string_view frames(carry.data(), end + 2);
    for (size_t at = 0; (at = frames.find("event: ", at)) != std::string_view::npos; ++at) {
      ++events;
      if (frames.substr(at, kDelta.size()) == kDelta) ++text_events;
      if (frames.substr(at).starts_with("event: response.completed\n")) completed = true;
    }
    carry.erase(0, end + 2);
    return true;
  });
  double secs = Seconds(Clock::now() - start);
  double cpu = srv.CpuSeconds() - cpu_before;
  if (!res || !completed) Die("the long turn did not complete");
  std::printf("one turn          %8d deltas  %7lld text events %7lld events  %7.3f s  %9.0f events/s  server CPU %6.2f us/event\n",
              deltas, static_cast<long long>(text_events), static_cast<long long>(events), secs, events / secs,
              cpu * 1e6 / static_cast<double>(events));
}

// One create whose input is a text of `mb` MB (ASCII with a few escapes), not streamed: the time
// to its answer and the server's peak resident memory over it. Run on a fresh server, so that the
// peak is this request's.
void LargeInput(const VyxhServer& srv, int mb) {
  std::string text;
  text.reserve(size_t(mb) << 20);
  while (text.size() < (size_t(mb) << 20)) text += "a line of the input, with \\\"quotes\\\" and a tab\\t.\\n";
  std::string body = R"({"input":")" + text + "\"}";
  text.clear();
  text.shrink_to_fit();
  double before = srv.PeakMb();
  base::http::Client client;
  base::http::Request req{"POST", "http://127.0.0.1:" + std::to_string(srv.Port()) + "/v1/responses",
                          {{"Authorization", "Bearer bench"}, {"Content-Type", "application/json"}},
                          std::move(body)};
  size_t sent = req.body.size();
  auto start = Clock::now();
  auto res = client.Do(base::Context::Background(), req);
  double secs = Seconds(Clock::now() - start);
  if (!res || res->status != 200 || res->body.find("\"completed\"") == std::string::npos) {
    Die("the large input was not answered: " + (res ? std::to_string(res->status) + " " + res->body.substr(0, 300)
                                                     : res.error().Message()));
  }
  std::printf("large input       %8.1f MB body  %7.2f s  server peak %7.1f MB (%.1f MB before)  %.2fx the body\n",
              static_cast<double>(sent) / (1 << 20), secs, srv.PeakMb(), before,
              srv.PeakMb() / (static_cast<double>(sent) / (1 << 20)));
}

// `count` conversations of one plain turn each, one after another, each input `kb` KB: the server's
// descriptors and resident memory after the first 100 and after the last, and per conversation
// past the 100th (the conversations before it are idle by then too, or among those kept loaded).
void IdleConversations(const VyxhServer& srv, int count, int kb) {
  const int kFirst = std::min(100, count);
  std::string text;
  while (text.size() < (size_t(kb) << 10)) text += "a line of an idle conversation's input.\\n";
  const std::string body = R"({"input":")" + text + "\"}";
  base::http::Client client;
  base::http::Request req{"POST", "http://127.0.0.1:" + std::to_string(srv.Port()) + "/v1/responses",
                          {{"Authorization", "Bearer bench"}, {"Content-Type", "application/json"}},
                          body};
  int files_first = 0;
  double mb_first = 0;
  for (int i = 1; i <= count; ++i) {
    auto res = client.Do(base::Context::Background(), req);
    if (!res || res->status != 200 || res->body.find("\"completed\"") == std::string::npos) {
      Die("conversation " + std::to_string(i) + " was not answered: " +
          (res ? std::to_string(res->status) + " " + res->body.substr(0, 300) : res.error().Message()));
    }
    if (i == kFirst) {
      files_first = srv.OpenFiles();
      mb_first = srv.ResidentMb();
    }
  }
  int files = srv.OpenFiles();
  double mb = srv.ResidentMb();
  int past = std::max(1, count - kFirst);
  std::printf("idle conversations %5d x %d KB  descriptors %d after %d, %d after %d (%.2f each)  resident %.1f MB after %d, "
              "%.1f MB after %d (%.1f KB each)\n",
              count, kb, files_first, kFirst, files, count, double(files - files_first) / past, mb_first, kFirst, mb,
              count, (mb - mb_first) * 1024 / past);
}

// One stream of the many: the raw bytes, the chunked framing undone, and the events read so far.
struct Stream {
  int fd = -1;
  std::string raw, body;
  bool headers_done = false, chunked_done = false, completed = false, done_line = false, in_order = true;
  int64_t first_event_ns = 0;
  int last_piece = -1, pieces = 0;
  int64_t last_seq = 0;
  size_t parsed = 0;  // bytes of body already read as events
};

// Moves whole chunks of the chunked body from raw to body.
void Unchunk(Stream& s) {
  if (!s.headers_done) {
    size_t end = s.raw.find("\r\n\r\n");
    if (end == std::string::npos) return;
    s.raw.erase(0, end + 4);
    s.headers_done = true;
  }
  while (!s.chunked_done) {
    size_t line = s.raw.find("\r\n");
    if (line == std::string::npos) return;
    size_t size = std::strtoul(s.raw.c_str(), nullptr, 16);
    if (s.raw.size() < line + 2 + size + 2) return;
    s.body.append(s.raw, line + 2, size);
    s.raw.erase(0, line + 2 + size + 2);
    if (size == 0) s.chunked_done = true;
  }
}

// Each delta's moment of sending and the delay until it was read here.
struct Delay {
  int64_t sent_ns;
  double ms;
};

void ReadEvents(Stream& s, std::vector<Delay>& delays) {
  for (;;) {
    size_t end = s.body.find("\n\n", s.parsed);
    if (end == std::string::npos) return;
    std::string_view frame(s.body.data() + s.parsed, end - s.parsed);
    s.parsed = end + 2;
    if (frame == "data: [DONE]") {
      s.done_line = true;
      continue;
    }
    if (!frame.starts_with("event: ")) continue;  // a keep-alive comment
    int64_t now = NowNs();
    if (s.first_event_ns == 0) s.first_event_ns = now;
    size_t seq_at = frame.find("\"sequence_number\":");
    if (seq_at != std::string_view::npos) {
      int64_t seq = std::atoll(frame.data() + seq_at + 18);
      if (seq <= s.last_seq) s.in_order = false;
      s.last_seq = seq;
    }
    if (frame.starts_with("event: response.completed\n")) s.completed = true;
    if (!frame.starts_with("event: response.output_text.delta\n")) continue;
    size_t delta_at = frame.find("\"delta\":\"");
    if (delta_at == std::string_view::npos) continue;
    std::string_view delta = frame.substr(delta_at + 9);
    delta = delta.substr(0, delta.find('"'));
    for (size_t at = 0; at < delta.size();) {  // "<piece>@<ns>|" repeated
      size_t mark = delta.find('@', at), bar = delta.find('|', at);
      if (mark == std::string_view::npos || bar == std::string_view::npos) break;
      int piece = std::atoi(std::string(delta.substr(at, mark - at)).c_str());
      int64_t sent = std::atoll(std::string(delta.substr(mark + 1, bar - mark - 1)).c_str());
      if (piece != s.last_piece + 1) s.in_order = false;
      s.last_piece = piece;
      ++s.pieces;
      delays.push_back({sent, static_cast<double>(now - sent) / 1e6});
      at = bar + 1;
    }
  }
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void ManyStreams(const VyxhServer& srv, int streams, int pieces) {
  std::vector<Stream> all(static_cast<size_t>(streams));
  std::vector<Delay> delays;
  std::vector<double> first_ms;
  const std::string request = CreateRequest("paced");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  double cpu_before = srv.CpuSeconds();
  int64_t start = NowNs();
  // Connections are opened on a thread of their own while this one reads: opening a thousand takes
  // tens of milliseconds, and the events of the first streams would otherwise wait for the last
  // connect and count as delay of the server's.
  std::thread connector([&] {
    for (size_t i = 0; i < all.size(); ++i) {
      int fd = Connect(srv.Port());
      if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        Die("connect or send failed");
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = (uint64_t{i} << 32) | static_cast<uint32_t>(fd);  // the reader's only view of the stream
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
  });
  int open = streams;
  std::vector<epoll_event> ready(256);
  while (open > 0) {
    int n_ready = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 60000);
    if (n_ready <= 0) Die("stalled with " + std::to_string(open) + " streams open");
    for (int r = 0; r < n_ready; ++r) {
      uint64_t data = ready[static_cast<size_t>(r)].data.u64;
      Stream& s = all[data >> 32];
      s.fd = static_cast<int>(data & 0xffffffff);
      char buf[16384];
      ssize_t n = recv(s.fd, buf, sizeof buf, 0);
      if (n > 0) {
        s.raw.append(buf, static_cast<size_t>(n));
        Unchunk(s);
        ReadEvents(s, delays);
      }
      if (n <= 0 || s.chunked_done) {
        epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
        --open;
      }
    }
  }
  connector.join();
  double all_secs = static_cast<double>(NowNs() - start) / 1e9;
  double cpu = srv.CpuSeconds() - cpu_before;
  close(ep);
  int complete = 0;
  for (Stream& s : all) {
    close(s.fd);
    if (s.completed && s.done_line && s.in_order && s.pieces == pieces) ++complete;
    if (s.first_event_ns) first_ms.push_back(static_cast<double>(s.first_event_ns - start) / 1e6);
  }
  std::printf("%5d streams     %d complete and in order, all ended after %.2f s, server CPU %.2f s\n", streams,
              complete, all_secs, cpu);
  std::printf("  first event     p50 %8.1f  p99 %8.1f  max %8.1f ms\n", Percentile(first_ms, 0.5),
              Percentile(first_ms, 0.99), Percentile(first_ms, 1.0));
  // All deltas, and those sent once every stream had its first event (the conversations made).
  int64_t all_started = start;
  for (const Stream& s : all) all_started = std::max(all_started, s.first_event_ns);
  std::vector<double> every, settled;
  for (const Delay& d : delays) {
    every.push_back(d.ms);
    if (d.sent_ns > all_started) settled.push_back(d.ms);
  }
  std::printf("  added delay     p50 %8.2f  p99 %8.2f  max %8.2f ms   (%zu deltas)\n", Percentile(every, 0.5),
              Percentile(every, 0.99), Percentile(every, 1.0), every.size());
  std::printf("    all started   p50 %8.2f  p99 %8.2f  max %8.2f ms   (%zu deltas)\n", Percentile(settled, 0.5),
              Percentile(settled, 0.99), Percentile(settled, 1.0), settled.size());
  std::printf("  server peak     %.1f MB\n", srv.PeakMb());
}

}  // namespace

int main(int argc, char** argv) {
  std::string vyxh = VYXH_PATH;
  int deltas = 100000, streams = 1000, stream_deltas = 20, pace_ms = 50, input_mb = 60, idle = 300, idle_kb = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--vyxh") vyxh = argv[i + 1];
    else if (flag == "--deltas") deltas = std::atoi(argv[i + 1]);
    else if (flag == "--streams") streams = std::atoi(argv[i + 1]);
    else if (flag == "--stream-deltas") stream_deltas = std::atoi(argv[i + 1]);
    else if (flag == "--pace-ms") pace_ms = std::atoi(argv[i + 1]);
    else if (flag == "--input-mb") input_mb = std::atoi(argv[i + 1]);
    else if (flag == "--idle") idle = std::atoi(argv[i + 1]);
    else if (flag == "--idle-input-kb") idle_kb = std::atoi(argv[i + 1]);
    else Die("unknown flag " + flag);
  }
  // Each stream holds descriptors in this process (client and provider) and in the server.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  char tmpl[] = "/tmp/vyx-server-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("no temporary folder");
  std::string dir = tmpl;
  {
    Provider provider(deltas, stream_deltas, pace_ms);
    if (input_mb > 0) {
      VyxhServer fresh(vyxh, dir + "/large", provider.Port());
      LargeInput(fresh, input_mb);
    }
    if (idle > 0) {
      VyxhServer fresh(vyxh, dir + "/idle", provider.Port());
      IdleConversations(fresh, idle, idle_kb);
    }
    VyxhServer srv(vyxh, dir, provider.Port());
    if (deltas > 0) OneTurn(srv, deltas);
    if (streams > 0) ManyStreams(srv, streams, stream_deltas);
  }
  (void)base::RemoveAll(dir);
  return 0;
}
