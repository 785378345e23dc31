// What the desktop hands the tool server: the desktop terminals as the terminal tools use them.
// Implementations are called from the server's request tasks, several at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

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

}  // namespace tavlo::console
