// What the desktop hands the tool server: the browser panel, the desktop terminals and the
// interface-event function. Implementations are called from the server's request tasks, several at
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavlo::console {

// One terminal as listed.
struct TermInfo {
  std::string id;
  std::string cwd;  // the working folder it started in
  bool alive = false;
};

// A read window of a terminal's output: the raw bytes between two byte cursors; `to` is the
// cursor to pass as the next `from`.
struct TermRead {
  int64_t from = 0;
  int64_t to = 0;
  std::string data;
};

class TerminalAPI {
 public:
  virtual ~TerminalAPI() = default;
  virtual base::Status KillTerm(const std::string& id) = 0;
  virtual std::vector<TermInfo> ListTerms() = 0;
  // Starts a terminal in the folder (empty: the terminal's default); its id.
  virtual base::Result<std::string> NewTerm(const std::string& cwd) = 0;
  virtual base::Result<TermRead> ReadTerm(const std::string& id, int64_t from) = 0;
  virtual base::Status WriteTerm(const std::string& id, const std::string& text) = 0;
};

// The browser panel as the browser tools use it.
class BrowserAPI {
 public:
  virtual ~BrowserAPI() = default;
  // Runs a script expression in the panel page; the JSON evaluation envelope {ok, value, error}.
  virtual base::Result<std::string> Eval(const std::string& expression) = 0;
  virtual void Reload() = 0;
  virtual base::Result<std::string> SnapshotPNG() = 0;  // the PNG bytes
};

// Sends one interface action (a name and a parameter object) to the web interface; never waits.
using EmitUIFunc = std::function<void(const std::string& action, const base::Json& params)>;

struct Deps {
  std::shared_ptr<BrowserAPI> browser;
  std::shared_ptr<TerminalAPI> terminal;
  EmitUIFunc emit_ui;  // may be empty
  std::string version;  // reported by "initialize"
  // Completes a waiting page evaluation reported over HTTP (a cookie and the completion text);
  // may be empty. The browser view's waiter table.
  std::function<void(uint64_t cookie, const std::string& text)> complete_eval;
  // The clock by which browser tools fix and check their deadlines; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

}  // namespace tavlo::console
