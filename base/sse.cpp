// Line splitting and server-sent event parsing for streamed HTTP bodies.
#include "base/sse.h"

#include <string>
#include <string_view>

namespace base::http {

namespace {

std::string_view DropCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Status LineReader::Feed(std::string_view bytes,
                        const std::function<void(std::string_view line)>& on_line) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // A trailing "\r" may still belong to a "\r\n" split across two feeds.
      size_t limit = max_line_ + (bytes.back() == '\r' ? 1 : 0);
      if (pending_.size() + bytes.size() > limit) {
        pending_.clear();
        return Errf("line longer than {} bytes", max_line_);
      }
      pending_.append(bytes);
      return Ok();
    }
    std::string_view line;
    if (pending_.empty()) {
      line = DropCr(bytes.substr(0, nl));
    } else {
      pending_.append(bytes.substr(0, nl));
      line = DropCr(pending_);
    }
    if (line.size() > max_line_) {
      pending_.clear();
      return Errf("line longer than {} bytes", max_line_);
    }
    on_line(line);
    pending_.clear();
    bytes.remove_prefix(nl + 1);
  }
  return Ok();
}

void LineReader::Finish(const std::function<void(std::string_view line)>& on_line) {
  if (pending_.empty()) return;
  std::string last = std::move(pending_);
  pending_.clear();
  on_line(DropCr(last));
}

Status SseParser::Feed(std::string_view bytes,
                       const std::function<void(const SseEvent&)>& on_event) {
  Status fed = too_long_ ? Ok() : lines_.Feed(bytes, [&](std::string_view line) { OnLine(line, on_event); });
  // The event came before any later line that was too long, however the bytes were cut.
  if (too_long_) return Errf("event longer than {} bytes", max_event_);
  return fed;
}

void SseParser::Finish(const std::function<void(const SseEvent&)>& on_event) {
  if (too_long_) return;
  lines_.Finish([&](std::string_view line) { OnLine(line, on_event); });
  OnLine("", on_event);
}

void SseParser::OnLine(std::string_view line,
                       const std::function<void(const SseEvent&)>& on_event) {
  if (too_long_) return;
  if (line.empty()) {
    // An event without any data line is dropped, as browsers do.
    if (has_data_) on_event(current_);
    current_ = SseEvent{};
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;  // comment
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (current_.data.size() + (has_data_ ? 1 : 0) + value.size() > max_event_) {
      too_long_ = true;
      current_ = SseEvent{};
      return;
    }
    if (has_data_) current_.data.push_back('\n');
    current_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    current_.event.assign(value);
  } else if (field == "id") {
    current_.id.assign(value);
  }
  // "retry" and unknown fields are ignored.
}

}  // namespace base::http
