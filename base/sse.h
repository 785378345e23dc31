// Reading of event streams: bytes split into lines (LineReader), lines into server-sent events
// (SseParser). Each object belongs to one reader at a time; there is no shared state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::http {

// Splits a byte stream into lines ("\n", with a preceding "\r" removed). A line longer than
// max_line bytes is an error. Feed() reports complete lines; Finish() the last unterminated one.
class LineReader {
 public:
  explicit LineReader(size_t max_line = size_t(64) << 20) : max_line_(max_line) {}
  Status Feed(std::string_view bytes, const std::function<void(std::string_view line)>& on_line);
  void Finish(const std::function<void(std::string_view line)>& on_line);

 private:
  size_t max_line_;
  std::string pending_;
};

// One server-sent event: the event name ("" when none), the data lines joined by "\n", the id.
struct SseEvent {
  std::string event;
  std::string data;
  std::string id;
};

// Parses server-sent events from lines; an event ends at an empty line. Comments (":") skipped.
class SseParser {
 public:
  explicit SseParser(size_t max_line = size_t(64) << 20) : lines_(max_line) {}
  Status Feed(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event);
  // Delivers an event that the stream ended without a blank line after.
  void Finish(const std::function<void(const SseEvent&)>& on_event);

 private:
  void OnLine(std::string_view line, const std::function<void(const SseEvent&)>& on_event);
  LineReader lines_;
  SseEvent current_;
  bool has_data_ = false;
};

}  // namespace base::http
