// Streamed events through test-serve's harness proxy ("/tavlo-api/…", the root handler behind the
// token gate, in process) against a direct connection to the same scripted upstream on 127.0.0.1.
//
//   door_proxy_bench [events=10000] [gap_us=1000] [streams=50]
//
// - latency: the upstream writes `events` events, gap_us apart, each carrying its send time; the
//   reader notes the arrival. The direct and the proxied stream run at the same time (same load).
//   Added latency = proxied minus direct (median, p99). An event "held back" is one that arrived
//   only after the next one was sent (when that was sent at least half a gap later). A bare relay
//   (one thread copying bytes between two sockets, nothing else) is read at the same time: the
//   least any proxy in user space adds, one more thread to wake per event.
// - throughput: the same number of events written back to back; events per second at the reader.
// - fan-in: `streams` streams opened at once; when each had its first event.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "tavlo/platform/headless.h"
#include "tavlo/testserve.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace http = base::http;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The scripted upstream: GET /stream?n=N&gap=US writes N events "data: I SENT_NS" gap µs apart.
std::unique_ptr<http::Server> Upstream() {
  http::ServerOptions o;
  o.router = [](const http::ServerRequest&) {
    return http::Route{[](const http::ServerRequest& req, http::ServerResponse& res) {
                         int n = std::atoi(req.Query("n").c_str());
                         int gap = std::atoi(req.Query("gap").c_str());
                         res.event_stream = [n, gap](http::EventStream& s) {
                           auto next = Clock::now();
                           for (int i = 0; i < n; ++i) {
                             if (gap > 0) {
                               next += std::chrono::microseconds(gap);
                               std::this_thread::sleep_until(next);
                             }
                             if (!s.Send(std::to_string(i) + " " + std::to_string(NowNs()))) return;
                           }
                         };
                       },
                       0, {}};
  };
  auto server = std::make_unique<http::Server>(std::move(o));
  if (!server->Start("127.0.0.1", 0)) std::exit(1);
  return server;
}

// Copies bytes both ways between one client and the upstream, as they come, on one thread.
class BareRelay {
 public:
  explicit BareRelay(int upstream_port) : listen_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, upstream_port] { Run(upstream_port); });
  }
  ~BareRelay() {
    thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void Run(int upstream_port) {
    int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in up = Loopback(upstream_port);
    if (client < 0 || server < 0 || connect(server, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) std::exit(1);
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open;) {
      if (poll(p, 2, -1) < 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        open = n > 0 && write(p[1 - i].fd, buf, size_t(n)) == n;
      }
    }
    close(client);
    close(server);
  }

  int listen_;
  int port_ = 0;
  std::thread thread_;
};

struct Arrival {
  int64_t sent_ns, got_ns;
};

// Reads one stream; every "data: I SENT" line becomes an arrival.
std::vector<Arrival> Read(const std::string& url, int64_t* first_ns = nullptr) {
  http::ClientOptions o;
  o.proxy_from_env = false;
  http::Client client(o);
  http::Request req;
  req.url = url;
  std::vector<Arrival> out;
  std::string buf;
  auto r = client.Stream(base::Context::Background(), req, nullptr, [&](std::string_view chunk) {
    int64_t now = NowNs();
    if (first_ns && *first_ns == 0) *first_ns = now;
    buf.append(chunk);
    size_t end;
    while ((end = buf.find("\n\n")) != std::string::npos) {
      std::string event = buf.substr(0, end);
      buf.erase(0, end + 2);
      if (event.rfind("data: ", 0) != 0) continue;
      size_t sp = event.find(' ', 6);
      out.push_back({std::stoll(event.substr(sp + 1)), now});
    }
    return true;
  });
  if (!r) std::fprintf(stderr, "read %s: %s\n", url.c_str(), r.error().Message().c_str());
  return out;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Latency {
  double median_us, p99_us;
  int held_back;
};

// An event is held back when it arrived only after the next one had been sent, although the next
// was sent at least half a gap later (the upstream's own late wake-ups send two at once: those
// count for neither reader).
Latency Measure(const std::string& url, int gap_us) {
  auto arrivals = Read(url);
  std::vector<double> lat;
  int held = 0;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    lat.push_back(static_cast<double>(arrivals[i].got_ns - arrivals[i].sent_ns) / 1000.0);
    if (i + 1 < arrivals.size() && arrivals[i + 1].sent_ns - arrivals[i].sent_ns >= int64_t(gap_us) * 500 &&
        arrivals[i].got_ns > arrivals[i + 1].sent_ns) {
      ++held;
    }
  }
  return {Percentile(lat, 0.5), Percentile(lat, 0.99), held};
}

double Throughput(const std::string& url, int events) {
  auto t0 = Clock::now();
  auto arrivals = Read(url);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (static_cast<int>(arrivals.size()) != events) std::fprintf(stderr, "got %zu of %d\n", arrivals.size(), events);
  return static_cast<double>(arrivals.size()) / secs;
}

// Opens `streams` streams at once; the time until each had its first event, the slowest one.
double FanIn(const std::string& url, int streams) {
  std::vector<int64_t> firsts(static_cast<size_t>(streams), 0);
  std::vector<std::thread> threads;
  int64_t t0 = NowNs();
  for (int i = 0; i < streams; ++i) threads.emplace_back([&, i] { Read(url, &firsts[static_cast<size_t>(i)]); });
  for (auto& t : threads) t.join();
  int64_t last = *std::max_element(firsts.begin(), firsts.end());
  return static_cast<double>(last - t0) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 10000;
  int gap_us = argc > 2 ? std::atoi(argv[2]) : 1000;
  int streams = argc > 3 ? std::atoi(argv[3]) : 50;

  auto upstream = Upstream();
  std::string up = "http://127.0.0.1:" + std::to_string(upstream->Port());

  // test-serve's handler in remote mode towards the upstream, with its own settings folder.
  char tmpl[] = "/tmp/door_bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  (void)base::MkdirAll(dir + "/tavlo");
  (void)base::WriteFileAtomic(dir + "/tavlo/config.json",
                              "{\"serverMode\":\"remote\",\"remoteUrl\":\"" + up + "\"}", 0600);
  tavlo::platform::HeadlessApp app({"Tavlo", "", "tavlo/internal/desktop", {}});
  tavlo::TestServeParts parts;
  parts.token = tavlo::RandToken();
  parts.transport = std::make_shared<tavlo::TestTransport>();
  parts.app = &app;
  parts.quit = [] {};
  http::ServerOptions o;
  o.router = tavlo::TestServeHandler(parts);
  http::Server door(std::move(o));
  if (!door.Start("127.0.0.1", 0)) return 1;
  std::string proxied = "http://127.0.0.1:" + std::to_string(door.Port()) + "/tavlo-api";
  std::string token = "&t=" + parts.token;

  auto q = [&](int n, int gap) { return "/stream?n=" + std::to_string(n) + "&gap=" + std::to_string(gap); };
  // Both read at the same time, so that both meet the same load of the machine (read one after
  // the other, a burst of other work during one of them decided the comparison).
  Latency direct{}, bare{}, via{};
  {
    BareRelay relay(upstream->Port());
    std::string relayed = "http://127.0.0.1:" + std::to_string(relay.Port());
    std::thread other([&] { direct = Measure(up + q(events, gap_us), gap_us); });
    std::thread third([&] { bare = Measure(relayed + q(events, gap_us), gap_us); });
    via = Measure(proxied + q(events, gap_us) + token, gap_us);
    other.join();
    third.join();
  }
  std::printf("latency, %d events %d µs apart, read directly, through a bare relay and through the proxy at once:\n",
              events, gap_us);
  std::printf("  direct   median %.1f µs  p99 %.1f µs  held back %d\n", direct.median_us, direct.p99_us, direct.held_back);
  std::printf("  relay    median %.1f µs  p99 %.1f µs  held back %d\n", bare.median_us, bare.p99_us, bare.held_back);
  std::printf("  proxied  median %.1f µs  p99 %.1f µs  held back %d\n", via.median_us, via.p99_us, via.held_back);
  std::printf("  added    median %.1f µs  p99 %.1f µs\n", via.median_us - direct.median_us, via.p99_us - direct.p99_us);
  std::printf("throughput, %d events back to back:\n", events);
  std::printf("  direct   %.0f events/s\n", Throughput(up + q(events, 0), events));
  std::printf("  proxied  %.0f events/s\n", Throughput(proxied + q(events, 0) + token, events));
  std::printf("%d streams at once, one event each: last first event after\n", streams);
  std::printf("  direct   %.1f ms\n", FanIn(up + q(1, 0), streams));
  std::printf("  proxied  %.1f ms\n", FanIn(proxied + q(1, 0) + token, streams));
  door.Stop();
  upstream->Stop();
  (void)base::RemoveAll(dir);
  return 0;
}
