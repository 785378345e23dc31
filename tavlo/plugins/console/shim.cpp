#include "tavlo/plugins/console/shim.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <curl/curl.h>

#include "base/http_client.h"
#include "base/json.h"
#include "base/peer_proof.h"
#include "base/text.h"
#include "tavlo/internal/appcfg/config.h"
#include "tavlo/plugins/console/server.h"

namespace tavlo::console {

namespace {

constexpr size_t kFirstBuffer = size_t(64) << 10;
constexpr int kInitializeRetries = 10;

// Reads standard input in lines of at most kMaxMessageBytes; false at the end of input, on a read
// failure or an over-long line.
class LineReader {
 public:
  bool Next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxMessageBytes) return false;
      if (eof_) {
        if (buf_.empty()) return false;
        line.swap(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      size_t old = buf_.size();
      buf_.resize(old + kFirstBuffer);
      ssize_t n = read(STDIN_FILENO, buf_.data() + old, kFirstBuffer);
      while (n < 0 && errno == EINTR) n = read(STDIN_FILENO, buf_.data() + old, kFirstBuffer);
      buf_.resize(old + size_t(std::max<ssize_t>(n, 0)));
      if (n <= 0) eof_ = true;
    }
  }

 private:
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// Where a request goes and with what.
struct ShimTarget {
  std::string endpoint;
  std::string token;
  std::string confined_token;  // empty for a token given by hand
};

// The token given on the command line or in TAVLO_CONSOLE_TOKEN (by hand), sent to the endpoint
// given; else the tokens of the desktop's run with the port it serves them on, read together and
// anew for each request: the desktop makes the tokens afresh whenever it starts, and may have had to
// move to another port, where the endpoint given no longer leads.
ShimTarget TargetNow(const std::vector<std::string>& args) {
  const std::string& endpoint = args[1];
  if (args.size() > 2 && !args[2].empty()) return {endpoint, args[2], ""};
  if (const char* env = std::getenv("TAVLO_CONSOLE_TOKEN"); env != nullptr && *env != '\0') return {endpoint, env, ""};
  // Read only: a shim creates no configuration folder.
  auto dir = appcfg::DefaultDirPath();
  if (!dir) return {endpoint, "", ""};
  Config c = LoadConfig(*dir);
  return {Endpoint(c.port), c.token, c.confined_token};
}

// The desktop is starting (its tokens not written yet, nothing listens yet) or a connection was
// cut before the answer.
bool Retryable(const base::Error& e) {
  if (e.Is(base::ErrorKind::kNotFound)) return true;
  const auto* t = e.As<base::http::TransportError>();
  if (t == nullptr || t->timeout) return false;
  return t->curl_code == CURLE_COULDNT_CONNECT || t->curl_code == CURLE_GOT_NOTHING ||
         t->curl_code == CURLE_SEND_ERROR || t->curl_code == CURLE_RECV_ERROR;
}

bool IsInitialize(std::string_view line) {
  auto v = base::ParseJson(line);
  if (!v || !v->is_object()) return false;
  auto m = v->find("method");
  return m != v->end() && m->is_string() && *m == "initialize";
}

// A tools/call that the harness marked as coming from a confined conversation.
bool IsConfinedCall(std::string_view line) {
  auto v = base::ParseJson(line);
  if (!v || !v->is_object() || v->value("method", base::Json()) != "tools/call") return false;
  auto params = v->find("params");
  if (params == v->end() || !params->is_object()) return false;
  auto meta = params->find("_meta");
  return meta != params->end() && MarkedConfined(*meta);
}

base::Result<std::string> Post(const base::http::Client& client, const std::string& endpoint,
                               const std::string& token, std::string_view line) {
  base::http::Request req{.method = "POST", .url = endpoint, .headers = {}, .body = std::string(line)};
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  // Only a 200 answer's body is read.
  auto res = client.DoCapped(base::Context::Background(), req, kMaxMessageBytes,
                             [](int status, const base::http::Headers&) { return status == 200; });
  if (!res) return base::Err(res.error());
  if (res->status != 200) return base::Errf("HTTP {}", res->status);
  return base::TrimSpace(res->body);
}

// One request line through the desktop: the desktop proves that it holds the token, at the address
// dialed, before any token goes out, so whatever else listens on its port (and passes the question
// on to the desktop elsewhere) gets nothing; a call the harness marked confined goes with the
// confined token, which the desktop refuses what confined calls may not do.
base::Result<std::string> Relay(const base::http::Client& client, const std::vector<std::string>& args,
                                std::string_view line) {
  ShimTarget target = TargetNow(args);
  if (target.token.empty()) return base::Err(base::Error::NotFound("桌面端未运行(没有令牌)"));
  if (auto proven = base::ProvePeer(client, base::Context::Background(), ProofUrl(target.endpoint), target.token);
      !proven) {
    if (proven.error().As<base::UnprovenPeer>() == nullptr) return base::Err(proven.error());
    return base::Errf("{} 上的程序未能证明自己持有令牌(它不是桌面端,或令牌不对),令牌没有发给它", target.endpoint);
  }
  bool confined = !target.confined_token.empty() && IsConfinedCall(line);
  return Post(client, target.endpoint, confined ? target.confined_token : target.token, line);
}

// The request's own top-level id, written back as JSON; for a line that does not parse, the text
// after the first "id": when it reads as a number or a string; else 0.
std::string FailureId(std::string_view line) {
  auto v = base::ParseJson(line);
  if (v) {
    if (v->is_object()) {
      auto id = v->find("id");
      if (id != v->end() && !id->is_null()) return base::WriteJson(*id);
    }
    return "0";
  }
  size_t key = line.find("\"id\"");
  while (key != std::string_view::npos) {
    size_t after = key + 4;
    while (after < line.size() && (line[after] == ' ' || line[after] == '\t')) after++;
    if (after < line.size() && line[after] == ':') {
      std::string_view rest = line.substr(after + 1);
      size_t end = rest.find_first_of(",}");
      if (end == std::string_view::npos) return "0";
      auto idv = base::ParseJson(rest.substr(0, end));
      if (idv && (idv->is_number() || idv->is_string())) return base::WriteJson(*idv);
      return "0";
    }
    key = line.find("\"id\"", key + 1);
  }
  return "0";
}

void WriteOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string ShimFailureLine(std::string_view line, std::string_view error_text) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + FailureId(line) + ",\"error\":{\"code\":-32000,\"message\":" +
         base::JsonQuote("tavlo-console 桌面端不可达: " + std::string(error_text), false) + "}}";
}

int RunShim(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "console-shim") {
    std::fputs("用法: tavlo console-shim <mcp-endpoint> [token]\n", stderr);
    return 2;
  }
  // Loopback only: never through a proxy of the environment.
  base::http::ClientOptions options;
  options.overall_timeout = std::chrono::seconds(120);
  options.proxy_from_env = false;
  base::http::Client client(options);
  static char out_buf[4096];
  std::setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);

  LineReader reader;
  std::string raw;
  while (reader.Next(raw)) {
    std::string line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto answer = Relay(client, args, line);
    if (!answer && Retryable(answer.error()) && IsInitialize(line)) {
      for (int i = 0; i < kInitializeRetries && !answer && Retryable(answer.error()); i++) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        answer = Relay(client, args, line);
      }
    }
    if (!answer) {
      WriteOut(ShimFailureLine(line, answer.error().Message()) + "\n");
    } else if (!answer->empty()) {
      WriteOut(*answer + "\n");
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace tavlo::console
