/*
 * Renders an agent's stream as console text by means of a small state machine under one lock.
 * Reasoning opens a thinking phase; answer text, an event or the end of the answer folds that
 * phase into a summary before printing. Two more pieces of state carry over between calls: whether
 * an answer body is open and how many line ends are held back. Attach connects the agent's
 * callbacks to these operations.
 */
#include "vyx-harness/app/printer.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/utf8.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/app/console.h"

namespace vyx::app {

namespace {
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
// Returns to column one and erases the whole line, so the next text replaces the thinking line in
// place.
constexpr std::string_view kClearLine = "\r\x1b[2K";
}  // namespace

std::string_view EventTag(std::string_view kind) {
  if (kind == "goal") return "[goal]";
  if (kind == "tool") return "[tool]";
  if (kind == "phase") return "[flow]";
  if (kind == "todos") return "[todo]";
  if (kind == "notice") return "[info]";
  // Padded with two spaces to the width of the other tags, so the event texts line up.
  if (kind == "result") return "[->]  ";
  return "";
}

StdoutUI::StdoutUI(bool tty, Writer out, Writer err, std::function<Clock::time_point()> now)
    : tty_(tty),
      out_(std::move(out)),
      err_(std::move(err)),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void StdoutUI::SetOnDone(std::function<void()> on_done) {
  base::MutexLock lock(mu_);
  on_done_ = std::move(on_done);
}

int StdoutUI::ElapsedLocked() const {
  // The cast truncates: 2.9 seconds counts as 2.
  return int(std::chrono::duration_cast<std::chrono::seconds>(now_() - start_).count());
}

void StdoutUI::Reasoning(std::string_view text) {
  base::MutexLock lock(mu_);
  // The first piece after a fold starts a new phase, with its own clock, character count and
  // heartbeat marks.
  if (!active_) {
    active_ = true;
    start_ = now_();
    chars_ = 0;
    beats_ = 0;
  }
  chars_ += int64_t(base::utf8::RuneCount(text));
  int secs = ElapsedLocked();
  if (tty_) {
    out_(fmt::format("{}{}💭 思考中… {}s · {} 字{}", kClearLine, kDim, secs, chars_, kReset));
    return;
  }
  // Integer division gives the number of full 30-second marks: 31 s gives 1, which exceeds 0 and
  // prints; another piece at 31 s does not. A jump straight to 95 s gives 3 and prints one line,
  // not three.
  if (secs / 30 > beats_) {
    beats_ = secs / 30;
    err_(fmt::format("💭 思考中… {}s · {} 字\n", secs, chars_));
  }
}

void StdoutUI::FoldLocked() {
  if (!active_) return;
  active_ = false;
  std::string summary = fmt::format("💭 已深度思考 {}s，{} 字", ElapsedLocked(), chars_);
  if (tty_) {
    out_(fmt::format("{}{}{}{}\n", kClearLine, kDim, summary, kReset));
  } else {
    out_(summary + "\n");
  }
}

void StdoutUI::Content(std::string_view text) {
  base::MutexLock lock(mu_);
  FoldLocked();
  body_open_ = true;
  // Splits off the trailing line ends. For "a\r\n" the text is "a" and one line feed is counted;
  // the carriage return is dropped.
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  int removed = 0;
  for (size_t i = end; i < text.size(); ++i) {
    if (text[i] == '\n') ++removed;
  }
  std::string_view t = text.substr(0, end);
  if (!t.empty()) {
    // Line ends held from earlier calls go out in front of the new text. "a\n\n", then "\n", then
    // "b" prints "a", three line feeds and "b".
    std::string piece(size_t(pending_), '\n');
    pending_ = 0;
    piece += Neutralize(t);
    out_(piece);
  }
  pending_ += removed;
}

void StdoutUI::PrintEvent(std::string_view kind, std::string_view text) {
  base::MutexLock lock(mu_);
  FoldLocked();
  // Held line ends are discarded here; an open body gets exactly one line feed before the event,
  // however many the model sent.
  pending_ = 0;
  std::string line;
  if (body_open_) {
    line += '\n';
    body_open_ = false;
  }
  std::string body = fmt::format("{} {}", EventTag(kind), Neutralize(text));
  if (tty_) {
    line += fmt::format("{}{}{}\n", kDim, body, kReset);
  } else {
    line += body + "\n";
  }
  out_(line);
}

void StdoutUI::Done() {
  std::function<void()> on_done;
  {
    base::MutexLock lock(mu_);
    FoldLocked();
    pending_ = 0;
    if (body_open_) {
      out_("\n");
      body_open_ = false;
    }
    // Copied under the lock, so a concurrent SetOnDone cannot change the function while it is
    // being called.
    on_done = on_done_;
  }
  // Outside the lock: the callback saves the session and may print.
  if (on_done) on_done();
}

bool StdoutUI::BodyOpen() const {
  base::MutexLock lock(mu_);
  return body_open_;
}

void StdoutUI::Attach(const std::shared_ptr<StdoutUI>& ui, agent::Agent& agent) {
  // The lambdas hold the shared_ptr by value, which keeps the printer alive as long as the agent
  // keeps the hooks.
  agent.SetStreamHooks([ui](const std::string& text) { ui->Content(text); },
                       [ui](const std::string& text) { ui->Reasoning(text); });
  agent.SetOnEvent([ui](const std::string& kind, const std::string& text) {
    if (kind == "done") {
      ui->Done();
    } else if (!EventTag(kind).empty()) {
      ui->PrintEvent(kind, text);
    }
  });
}

}  // namespace vyx::app
