/*
 * Plays a scripted chat model over a local HTTP server. Each request is numbered on arrival, and
 * that number against the task's rounds picks a tool call or the final answer, sent as server-sent
 * events. StartTask must come before each task to restart the numbering, while the time spent
 * keeps adding up until TakeSpentMs collects it.
 */
#include "bench/cli/provider_stand_in.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// One chunk of a streamed chat completion with this delta and finish reason.
std::string Chunk(std::string_view delta, std::string_view finish) {
  // Both arguments go in as raw JSON, so a finish reason brings its own quotes or is null. Doubled
  // braces are fmt's escape for single ones, and the blank line ends the event.
  return fmt::format(
      R"(data: {{"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})"
      "\n\n",
      delta, finish);
}

std::string ToolCall(int n) {
  std::string out = Chunk(
      fmt::format(R"({{"role":"assistant","content":null,"tool_calls":[{{"index":0,"id":"call_{}","type":"function","function":{{"name":"read","arguments":"{{\"file_path\":\"a.txt\"}}"}}}}]}})",
                  n),
      "null");
  out += Chunk("{}", R"("tool_calls")");
  out += "data: [DONE]\n\n";
  return out;
}

std::string Answer() {
  std::string out;
  for (const char* piece : {"The file ", "says ", "hello", "."}) {
    out += Chunk(fmt::format(R"({{"content":"{}"}})", piece), "null");
  }
  out += Chunk("{}", R"("stop")");
  out += "data: [DONE]\n\n";
  return out;
}

}  // namespace

ProviderStandIn::ProviderStandIn() {
  server_.Handle("POST", "/v1/chat/completions",
                 [this](const base::http::ServerRequest&, base::http::ServerResponse& res) {
                   auto arrived = Clock::now();
                   int n = 0;
                   bool call = false;
                   {
                     // Counting and choosing under one lock gives each request its own number:
                     // with rounds_ at 2, requests 1 and 2 get tool calls and request 3 the
                     // answer.
                     base::MutexLock lock(mu_);
                     n = ++requests_;
                     call = n <= rounds_;
                   }
                   res.event_stream = [this, n, call, arrived](base::http::EventStream& events) {
                     static const std::string kAnswer = Answer();
                     (void)events.Write(call ? ToolCall(n) : kAnswer);
                     auto took = std::chrono::duration<double, std::milli>(Clock::now() - arrived).count();
                     // Taken only after the write, so a slow reader does not hold up other users
                     // of the lock.
                     base::MutexLock lock(mu_);
                     spent_ms_ += took;
                   };
                 });
  // Port 0 lets the system pick a free port; if the start fails, base_ stays empty and Ok() is
  // false.
  auto port = server_.Start("127.0.0.1", 0);
  if (port) base_ = "http://127.0.0.1:" + std::to_string(*port);
}

void ProviderStandIn::StartTask(int rounds) {
  base::MutexLock lock(mu_);
  rounds_ = rounds;
  requests_ = 0;
}

double ProviderStandIn::TakeSpentMs() {
  base::MutexLock lock(mu_);
  return std::exchange(spent_ms_, 0.0);
}

}  // namespace bench
