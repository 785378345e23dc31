// Model client benchmark: per-request overhead on loopback and event-stream parsing rate.
//
//   parse   a recorded 100,000-delta event stream fed to the stream reader in 16 KiB pieces
//           (with and without a content callback, which adds the display filter)
//   stream  the same stream served by an in-process HTTP server on 127.0.0.1 and read by
//           Client::ChatStream (HTTP, chunked transfer and parsing together)
//   request small streamed replies from the in-process server, one after another: the time per
//           request bounds the client's own overhead from above (the server's time is included)
//   fake    the same against testing/fakes/fake_provider.py, for reference (Python dominates)
//   filter  the display filter alone: a 100 KB answer passed as 25,000 growing texts, plain, with
//           "<" in its prose, and ending in a tool call written as markup
//
// Usage: llm_bench [deltas] [requests]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/http_server.h"
#include "base/process.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/llm/recovery.h"
#include "vyx-harness/llm/stream_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
using vyx::llm::Message;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A provider-like stream: one chunk per delta, with the fields real providers send.
std::string MakeStream(int deltas) {
  std::string out;
  out.reserve(static_cast<size_t>(deltas) * 150);
  // Two of the eight words are multi-byte UTF-8, so a cut at a fixed byte count can fall inside a
  // character.
  static const char* kWords[] = {"the ", "model ", "streams ", "tokens ", "quickly, ", "一些", "文字 ", "and "};
  for (int i = 0; i < deltas; ++i) {
    out += R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
           R"("model":"bench-model","choices":[{"index":0,"delta":{"content":")";
    out += kWords[i % 8];
    out += R"("},"finish_reason":null}]})";
    out += "\n\n";
  }
  // The tail is the same for any number of deltas: a chunk with the finish reason, one with fixed
  // usage counts and no choices, then the [DONE] line.
  out += R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
         R"("model":"bench-model","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
         "\n\n";
  out += R"(data: {"id":"chatcmpl-bench","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20}})"
         "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

// Feeds the whole stream to a new reader in each of five rounds and reports the fastest, which is
// the one least disturbed by other work on the machine. Needs at least one delta, since a message
// without content counts as a failed parse.
void BenchParse(const std::string& stream, int deltas, bool with_callback) {
  vyx::llm::StreamCallbacks cb;
  size_t shown = 0;
  if (with_callback) cb.on_content = [&shown](const std::string& s) { shown += s.size(); };
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    vyx::llm::StreamReader reader(cb, start);
    constexpr size_t kPiece = 16 << 10;
    for (size_t i = 0; i < stream.size(); i += kPiece) {
      // substr shortens the last piece to what is left. Finish and TakeMessage come before the
      // clock is read, so their cost is part of the round.
      if (!reader.Feed(std::string_view(stream).substr(i, kPiece))) break;
    }
    auto st = reader.Finish();
    Message m = reader.TakeMessage();
    double secs = Seconds(Clock::now() - start);
    if (!st || m.content.empty()) {
      std::fprintf(stderr, "parse failed\n");
      std::exit(1);
    }
    best = std::min(best, secs);
  }
  std::printf("parse %-18s %8d deltas %7.2f MB  %7.1f ms  %10.0f events/s  %7.1f MB/s\n",
              with_callback ? "(content callback)" : "(no callbacks)", deltas, stream.size() / 1e6, best * 1e3,
              deltas / best, stream.size() / 1e6 / best);
}

// Serves two canned replies. `big` is borrowed and must outlive the server; `small` is owned here.
// The handler captures `this` and the streams read the strings through pointers, so the object has
// to stay where it was built.
struct LocalServer {
  base::http::Server server;
  int port = 0;
  const std::string* big = nullptr;
  std::string small;

  LocalServer(const std::string* big_stream) : big(big_stream), small(MakeStream(3)) {
    server.Handle("POST", "/v1/chat/completions",
                  [this](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
                    // The quotes are part of the search, so a message whose whole text is big
                    // selects the long stream; the "warm" and "small" requests get the three-delta
                    // one.
                    const std::string* body = req.body.find("\"big\"") != std::string::npos ? big : &small;
                    res.event_stream = [body](base::http::EventStream& events) {
                      constexpr size_t kPiece = 16 << 10;
                      for (size_t offset = 0; offset < body->size(); offset += kPiece) {
                        // A failed write ends the reply early, so a client that has gone does not
                        // cost the rest of a long stream.
                        if (!events.Write(std::string_view(*body).substr(offset, kPiece))) return;
                      }
                    };
                  });
    auto bound = server.Start("127.0.0.1", 0);
    if (!bound) {
      std::fprintf(stderr, "server: %s\n", bound.error().Message().c_str());
      std::exit(1);
    }
    port = *bound;
  }
};

// For LocalServer the text is what selects the reply, not a real question.
std::vector<Message> Ask(const std::string& text) {
  Message m;
  m.role = "user";
  m.content = text;
  return {m};
}

// The server sends its own `big` text; `stream` and `deltas` are used here for the printed size
// and rates alone, so they must describe that same text.
void BenchStream(vyx::llm::Client& client, const std::string& stream, int deltas) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    size_t shown = 0;
    vyx::llm::StreamCallbacks cb;
    cb.on_content = [&shown](const std::string& s) { shown += s.size(); };
    auto start = Clock::now();
    auto reply = client.ChatStream(base::Context::Background(), Ask("big"), {}, cb);
    double secs = Seconds(Clock::now() - start);
    if (!reply) {
      std::fprintf(stderr, "stream failed: %s\n", reply.error().Message().c_str());
      std::exit(1);
    }
    best = std::min(best, secs);
  }
  std::printf("stream over loopback    %8d deltas %7.2f MB  %7.1f ms  %10.0f events/s  %7.1f MB/s\n", deltas,
              stream.size() / 1e6, best * 1e3, deltas / best, stream.size() / 1e6 / best);
}

// Twenty untimed requests come first, so one-time setup stays out of the figure; their results are
// dropped, since a lasting failure shows up in the timed loop. The result is a mean, not a best:
// 250 ms for 1000 requests prints as 0.250 ms/request. `n` is the divisor and must be positive.
void BenchRequests(vyx::llm::Client& client, int n, const char* label) {
  for (int i = 0; i < 20; ++i) (void)client.ChatStream(base::Context::Background(), Ask("warm"), {}, {});
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto reply = client.ChatStream(base::Context::Background(), Ask("small"), {}, {});
    if (!reply) {
      std::fprintf(stderr, "request failed: %s\n", reply.error().Message().c_str());
      std::exit(1);
    }
  }
  double secs = Seconds(Clock::now() - start);
  std::printf("requests %-14s %8d requests          %7.1f ms  %10.3f ms/request\n", label, n, secs * 1e3,
              secs * 1e3 / n);
}

// Starts the Python fake provider and returns its port (0 when it could not start).
int StartFake(std::unique_ptr<base::Process>& proc) {
  base::ProcessOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(VYX_SOURCE_DIR) + "/testing/fakes/fake_provider.py", "--port", "0"};
  opts.stderr_mode = base::ProcessOptions::Output::kNull;
  auto p = base::Process::Start(opts);
  if (!p) return 0;
  // The caller owns the process from here on, even when the port line turns out unusable and 0 is
  // returned.
  proc = std::move(*p);
  std::string line;
  char c;
  while (::read(proc->StdoutFd(), &c, 1) == 1 && c != '\n') line += c;
  // The line must begin with "PORT "; the number starts at offset 5, so "PORT 8123" gives 8123. An
  // early end of output leaves a line that fails this test.
  if (line.rfind("PORT ", 0) != 0) return 0;
  return std::atoi(line.c_str() + 5);
}

// One answer passed to a display filter in `deltas` growing texts, as the stream reader does, and
// flushed at its end; the best of five runs.
void BenchFilter(const char* label, const std::string& answer, int deltas = 25000) {
  // Rounded up, so at most `deltas` texts cover the answer: 100,000 bytes in 25,000 deltas is 4
  // bytes a step, while the 67-byte call added makes it 5 bytes and 20,014 steps.
  size_t step = (answer.size() + deltas - 1) / deltas;
  double best = 1e9;
  size_t shown = 0;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    // The filter carries state from one delta to the next, so each round needs a new one; `shown`
    // restarts as well, to report one round and not the sum of five.
    vyx::llm::DisplayFilter filter;
    shown = 0;
    // The bound reaches one step past the end so that the last pass, clipped by min, hands over
    // the complete answer even when its size is no multiple of step.
    for (size_t end = step; end < answer.size() + step; end += step) {
      shown += filter.Delta(std::string_view(answer).substr(0, std::min(end, answer.size()))).size();
    }
    shown += filter.Flush(answer).size();
    best = std::min(best, Seconds(Clock::now() - start));
  }
  std::printf("filter %-26s %8zu bytes %7d deltas  %7.1f ms  (%zu bytes shown)\n", label, answer.size(), deltas,
              best * 1e3, shown);
}

std::string Prose(size_t size) {
  std::string prose;
  while (prose.size() < size) prose += "the model streams tokens quickly, 一些文字 and more words; ";
  // Cuts to the exact byte count, possibly in the middle of a word or a multi-byte character.
  prose.resize(size);
  return prose;
}

// Takes the text by value, so the caller's prose stays unchanged for the next case. `at` may equal
// the size but not exceed it, or insert throws.
std::string WithMarkup(std::string text, size_t at, std::string_view markup) {
  text.insert(at, markup);
  return text;
}

void BenchFilters() {
  const std::string prose = Prose(100000);
  BenchFilter("(plain)", prose);
  std::string one_angle = prose;
  // Five bytes replace five, so the size, and with it the step, matches the plain case and the
  // times can be compared.
  one_angle.replace(100, 5, "a < b");
  BenchFilter("(one \"<\")", one_angle);
  std::string angles = prose;
  // Hits offsets 100, 300 and so on up to 99,900: 500 places.
  for (size_t at = 100; at + 5 < angles.size(); at += 200) angles.replace(at, 5, "a < b");
  BenchFilter("(\"<\" every 200 B)", angles);
  const std::string call = "<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a.txt\"}}</tool_call>";
  const std::string invoke =
      "<｜｜DSML｜｜invoke name=\"read\"><｜｜DSML｜｜parameter name=\"path\" string=\"true\">a.txt"
      "</｜｜DSML｜｜parameter></｜｜DSML｜｜invoke>";
  BenchFilter("(tool call at end)", WithMarkup(prose, prose.size() - 1000, call));
  BenchFilter("(tool call at 1 KB)", WithMarkup(prose, 1000, call));
  BenchFilter("(mention at 1 KB)", WithMarkup(prose, 1000, "<tool_call>"));
  BenchFilter("(DSML invoke at 1 KB)", WithMarkup(prose, 1000, invoke));

  // 2 MB answers in 100,000 deltas of about 20 bytes.
  constexpr int kBig = 100000;
  // The step is 21 bytes here. The growing texts average 1 MB, so work that rescans the whole text
  // on each delta would touch about 100 GB; these cases make such growth visible.
  const std::string big = Prose(size_t(2) << 20);
  BenchFilter("2MB (plain)", big, kBig);
  BenchFilter("2MB (call at start)", WithMarkup(big, 0, call), kBig);
  BenchFilter("2MB (call in middle)", WithMarkup(big, big.size() / 2, call), kBig);
  BenchFilter("2MB (DSML at start)", WithMarkup(big, 0, invoke), kBig);
  BenchFilter("2MB (unclosed at start)", WithMarkup(big, 0, "<tool_call>"), kBig);
  BenchFilter("2MB (unclosed in middle)", WithMarkup(big, big.size() / 2, "<tool_call>{\"name\":"), kBig);
  BenchFilter("2MB (DSML opener, no call)", WithMarkup(big, 10, "<｜｜DSML｜｜tool_calls>"), kBig);
  std::string code = big;  // an open call followed by markup-like text: "<", ">", "</", braces
  // The replacement is 12 bytes long too, so the size stays the same.
  for (size_t at = 0; at + 12 < code.size(); at += 60) code.replace(at, 12, "</div>{a}<p>");
  // Offset 10 lies just after the "<" of the first "<p>", so the opener itself follows a stray
  // "<".
  BenchFilter("2MB (unclosed, then tags)", WithMarkup(code, 10, "<tool_call>"), kBig);
  std::string many;
  for (int i = 0; many.size() < (size_t(2) << 20); ++i) {
    // The path differs in each call, so no two are alike; 2 MB holds over 24,000 of them.
    many += "<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"f" + std::to_string(i) + "\"}}</tool_call>";
    many += " step " + std::to_string(i) + " done.\n";
  }
  BenchFilter("2MB (closed calls)", many, kBig);
}

}  // namespace

int main(int argc, char** argv) {
  int deltas = argc > 1 ? std::atoi(argv[1]) : 100000;
  int requests = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::string stream = MakeStream(deltas);

  BenchParse(stream, deltas, false);
  BenchParse(stream, deltas, true);
  BenchFilters();

  // The server keeps a pointer to `stream`, which is declared earlier and so is destroyed after
  // it.
  LocalServer server(&stream);
  vyx::llm::Client local(vyx::llm::Config{"", fmt::format("http://127.0.0.1:{}/v1", server.port), "sk-bench", "m"});
  BenchStream(local, stream, deltas);
  BenchRequests(local, requests, "(in-process)");

  std::unique_ptr<base::Process> fake;
  if (int port = StartFake(fake); port > 0) {
    vyx::llm::Client remote(vyx::llm::Config{"", fmt::format("http://127.0.0.1:{}/v1", port), "sk-bench", "m"});
    // Capped at 300, so the default 1000 requests become 300 here; the printed mean is per request
    // and stays comparable.
    BenchRequests(remote, std::min(requests, 300), "(python fake)");
    fake->Signal(SIGTERM);
    (void)fake->Wait();
  } else {
    // A missing fake provider is not a failure: the run still exits with 0, whereas a failed
    // parse, stream or request has already ended the process with 1.
    std::printf("requests (python fake): skipped, the fake provider did not start\n");
  }
  return 0;
}
