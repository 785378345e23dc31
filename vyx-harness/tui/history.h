// LineHistory is the chat's input history: the submitted lines, walked with the arrow keys, and
// kept in a plain text file across runs. The file is "history" in $VYX_HOME when that is set and
// not empty, else directly in the home folder; there is none when the home folder is unknown. It
// holds one line per entry, is only ever appended to (never rewritten or shortened), and is created
// with mode 0600 (it may hold pasted secrets). File errors are ignored: the history of the run
// still works in memory.
//
// Not thread-safe: it belongs to the chat's event-loop task.
#pragma once

#include <string>
#include <vector>

namespace vyx::tui {

class LineHistory {
 public:
  static constexpr size_t kMax = 500;

  // The last kMax non-empty lines of the history file (an unreadable or missing file gives none),
  // positioned after the newest.
  static LineHistory Load();
  // The file's path, or "" when there is none.
  static std::string Path();

  // Records a submitted line: nothing for an empty line; a repeat of the newest entry is not stored
  // again; otherwise appended in memory (the oldest dropped beyond kMax) and to the file. Then
  // Start().
  void Add(const std::string& line);
  // One step older: the text for the input line. Leaving the newest position keeps `current` to
  // come back to; at the oldest entry `current` comes back unchanged.
  std::string Up(const std::string& current);
  // One step newer; past the newest entry, the text kept by Up.
  std::string Down(const std::string& current);
  // Back to the position after the newest entry, forgetting the kept text.
  void Start();

  const std::vector<std::string>& Items() const { return items_; }

 private:
  std::vector<std::string> items_;  // oldest first
  size_t idx_ = 0;                  // items_.size() = after the newest
  std::string saved_;
};

}  // namespace vyx::tui
