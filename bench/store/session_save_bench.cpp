// The cost of one session save as the work goes: a history of N messages shaped like a long agent
// run (each step an assistant reply with 600 bytes of reasoning, 200 of text and one tool call,
// then the tool's result of R bytes), saved after every step. Every save has one step more than
// the last, so none is skipped as unchanged. Prints the file size and the milliseconds (median and
// worst of the runs) of the encoding alone, of a whole save (Store::SaveSession: the whole history
// encoded, written beside the file, synced and renamed over it) and of a step's save
// (Store::SaveStep: the step's messages encoded, the rest copied from the file, swapped in without
// a disk flush), beside what every step costs already: writing the same history into the model
// request's body.
//
//   session_save_bench [messages=5000] [saves=20] [result_bytes=2500] [folder=$TMPDIR]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vyx-harness/llm/client.h"
#include "vyx-harness/store/session_file.h"
#include "vyx-harness/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using vyx::llm::Message;

std::string Filler(size_t bytes, int seed) {
  static const std::string kWords = "the quick brown fox reads a.txt 汉字 and writes \"quoted\" <tags> 42\n";
  std::string out;
  while (out.size() < bytes) out += kWords.substr(size_t(seed++) % 7);
  out.resize(bytes);
  return out;
}

// Step i: the assistant's call and the tool's result.
void AddStep(std::vector<Message>& history, int i, size_t result_bytes) {
  Message reply;
  reply.role = "assistant";
  reply.content = Filler(200, i);
  reply.reasoning = Filler(600, i + 1);
  vyx::llm::ToolCall call;
  call.id = "call_" + std::to_string(i);
  call.type = "function";
  call.function.name = "read";
  call.function.arguments = R"({"file_path":"src/file_)" + std::to_string(i) + R"(.cpp","offset":1,"limit":200})";
  reply.tool_calls.push_back(std::move(call));
  history.push_back(std::move(reply));
  Message result;
  result.role = "tool";
  result.tool_call_id = "call_" + std::to_string(i);
  result.content = Filler(result_bytes, i + 2);
  history.push_back(std::move(result));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-22s median %7.1f ms   worst %7.1f ms\n", what, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 5000;
  int saves = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  size_t result_bytes = argc > 3 ? size_t(std::atol(argv[3])) : 2500;
  const char* tmp = getenv("TMPDIR");
  std::string base = argc > 4 ? argv[4] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  std::string folder = base + "/session-save-bench-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  std::vector<Message> history;
  Message system;
  system.role = "system";
  system.content = Filler(4000, 0);
  history.push_back(system);
  Message task;
  task.role = "user";
  task.content = "go through the sources and fix what is broken";
  history.push_back(task);
  int step = 0;
  while (int(history.size()) < messages) AddStep(history, step++, result_bytes);

  vyx::store::Store store(folder);
  vyx::store::Store stepper(folder + "/steps");
  auto lend = [&](const vyx::store::Store::HistoryUse& use) { use(history, 1); };  // a history that only grows
  if (auto first = stepper.SaveStep(lend); !first) {
    std::fprintf(stderr, "save: %s\n", first.error().Message().c_str());
    return 1;
  }
  std::vector<double> request_ms, encode_ms, save_ms, step_ms;
  size_t bytes = 0;
  for (int i = 0; i < saves; ++i) {
    AddStep(history, step++, result_bytes);
    std::vector<const Message*> all;
    for (const Message& m : history) all.push_back(&m);
    std::string body;
    auto tr = Clock::now();
    vyx::llm::AppendMessages(body, all, 0);
    request_ms.push_back(Ms(Clock::now() - tr));
    auto t0 = Clock::now();
    bytes = vyx::store::EncodeSession(history, "key").size();
    encode_ms.push_back(Ms(Clock::now() - t0));
    auto t1 = Clock::now();
    auto saved = store.SaveSession(history);
    save_ms.push_back(Ms(Clock::now() - t1));
    auto t2 = Clock::now();
    auto stepped = stepper.SaveStep(lend);
    step_ms.push_back(Ms(Clock::now() - t2));
    if (!saved || !stepped) {
      std::fprintf(stderr, "save: %s\n", (saved ? stepped : saved).error().Message().c_str());
      return 1;
    }
  }
  std::printf("%zu messages, %.1f MB a file, %d saves in %s\n", history.size(), double(bytes) / 1e6, saves,
              base.c_str());
  Report("request body (as now)", request_ms);
  Report("encode only", encode_ms);
  Report("whole save", save_ms);
  Report("step's save", step_ms);
  std::filesystem::remove_all(folder);
  return 0;
}
