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
// A line longer than max_bytes is an error, and so is an event whose data lines together pass it:
// a peer that never ends its event cannot make the reader hold more than that.
class SseParser {
 public:
  explicit SseParser(size_t max_bytes = size_t(64) << 20) : lines_(max_bytes), max_event_(max_bytes) {}
  // Delivers the events the bytes complete. After an error nothing more is delivered and every
  // later call fails the same way.
  Status Feed(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event);
  // Delivers an event that the stream ended without a blank line after (none after an error).
  void Finish(const std::function<void(const SseEvent&)>& on_event);

 private:
  void OnLine(std::string_view line, const std::function<void(const SseEvent&)>& on_event);
  LineReader lines_;
  size_t max_event_;
  SseEvent current_;
  bool has_data_ = false;
  bool too_long_ = false;  // an event passed max_event_: the stream is spoilt
};

}  // namespace base::http
