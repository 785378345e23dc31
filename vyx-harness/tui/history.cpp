#include "vyx-harness/tui/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"

namespace vyx::tui {

std::string LineHistory::Path() {
  std::string home = base::HomeDir();
  if (home.empty()) return "";
  const char* vyx_home = std::getenv("VYX_HOME");
  std::string dir = vyx_home != nullptr && *vyx_home != '\0' ? vyx_home : home;
  return base::JoinPath(dir, "history");
}

LineHistory LineHistory::Load() {
  LineHistory h;
  if (std::string path = Path(); !path.empty()) {
    if (auto content = base::ReadFile(path)) {
      for (std::string& line : base::Split(*content, "\n")) {
        if (!line.empty()) h.items_.push_back(std::move(line));
      }
      if (h.items_.size() > kMax) h.items_.erase(h.items_.begin(), h.items_.end() - kMax);
    }
  }
  h.Start();
  return h;
}

void LineHistory::Add(const std::string& line) {
  if (line.empty()) return;
  if (items_.empty() || items_.back() != line) {
    items_.push_back(line);
    if (items_.size() > kMax) items_.erase(items_.begin());
    // The file holds one entry a line: an entry of several lines (a pasted block) stays in this
    // run's history only, instead of coming back as many entries.
    if (std::string path = Path(); !path.empty() && line.find('\n') == std::string::npos) {
      // Failures are ignored: the line stays in this run's history.
      if (base::MkdirAll(base::DirName(path), 0755)) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
          std::string entry = line + "\n";
          (void)!::write(fd, entry.data(), entry.size());
          ::close(fd);
        }
      }
    }
  }
  Start();
}

std::string LineHistory::Up(const std::string& current) {
  if (idx_ == 0) return current;
  if (idx_ == items_.size()) saved_ = current;
  --idx_;
  return items_[idx_];
}

std::string LineHistory::Down(const std::string& current) {
  if (idx_ >= items_.size()) return current;
  ++idx_;
  return idx_ == items_.size() ? saved_ : items_[idx_];
}

void LineHistory::Start() {
  idx_ = items_.size();
  saved_.clear();
}

}  // namespace vyx::tui
