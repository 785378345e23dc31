// The input half of the terminal layer: a task that reads the raw bytes of a terminal in raw mode
// (standard input in practice), decodes them into key, mouse and paste events, and hands them to
// the front end through a queue of 64 events. Decoding is purely byte-driven: no time-outs, no
// terminal database, no modifier decoding. A key is a named value (Key::kUp, Key::kCtrlC, Key::kEnter,
// Key::kEsc, Key::kSpace, Key::kShiftTab, Key::kPgDn), so a misspelt key does not compile; a
// character is Key::kRune with its code point.
//
// Threads: the input task is the only writer of the queue; the front end's event-loop task is its
// only reader. Close() may be called from any thread, any number of times.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/chan.h"

namespace vyx::term {

// The keys the decoder tells apart. Control bytes are kCtrl keys, except tab (ctrl+i), enter
// (ctrl+m), esc (ctrl+[) and backspace (DEL); kAltEnter is ESC CR; modifiers are read from nothing
// else (ctrl+up comes as kUp).
enum class Key : uint8_t {
  kRune,  // a character: KeyEv::rune
  kUp, kDown, kLeft, kRight, kHome, kEnd, kInsert, kDelete, kPgUp, kPgDn,
  kF1, kF2, kF3, kF4,
  kEsc, kSpace, kTab, kShiftTab, kEnter, kAltEnter, kBackspace,
  kCtrlAt, kCtrlA, kCtrlB, kCtrlC, kCtrlD, kCtrlE, kCtrlF, kCtrlG, kCtrlH, kCtrlJ, kCtrlK, kCtrlL,
  kCtrlN, kCtrlO, kCtrlP, kCtrlQ, kCtrlR, kCtrlS, kCtrlT, kCtrlU, kCtrlV, kCtrlW, kCtrlX, kCtrlY,
  kCtrlZ, kCtrlBackslash, kCtrlRightBracket, kCtrlCaret, kCtrlUnderscore,
};

// A key press. Rune is the character's code point: set for kRune and kSpace (32), 0 otherwise.
struct KeyEv {
  Key key = Key::kRune;
  char32_t rune = 0;
  bool operator==(const KeyEv&) const = default;
};

// A mouse report (SGR encoding only). type: "press", "release", "motion" or "wheel"; for "wheel"
// button is 0 (up) or 1 (down); modifier bits (4, 8, 16) stay in button. x and y count from 0.
struct MouseEv {
  std::string type;
  int button = 0;
  int x = 0;
  int y = 0;
  bool operator==(const MouseEv&) const = default;
};

// A bracketed paste: the pasted bytes with CR LF and then lone CR turned into LF. Nothing else is
// changed (escape bytes and invalid UTF-8 stay): whoever inserts or shows it cleans it.
struct PasteEv {
  std::string text;
  bool operator==(const PasteEv&) const = default;
};

using Event = std::variant<KeyEv, MouseEv, PasteEv>;

// A paste whose end marker has not come within this many bytes is delivered cut to this length;
// the rest up to its marker is dropped, never decoded as keys.
inline constexpr size_t kMaxPaste = size_t(16) << 20;
// A control sequence ESC "[" without a final byte within this many bytes is taken as a lone "esc".
inline constexpr size_t kMaxCSI = 256;

// One decoding step over the pending bytes (at least one).
struct Parsed {
  std::optional<Event> event;
  // 0: the bytes are an unfinished sequence and wait for more; > 0 with no event: dropped.
  size_t consumed = 0;
  // The event is a paste cut at kMaxPaste: the bytes up to the next end marker are to be dropped.
  bool paste_cut = false;
};

// searched: how many leading bytes of buf an earlier step already searched for a paste's end
// marker without finding it (so a long paste is not searched again from its start on every read).
Parsed ParseEvent(std::string_view buf, size_t searched = 0);
// The decoding state between reads: the bytes of an unfinished sequence (a control sequence, a
// paste, a character cut by the read) and a cut paste whose rest is being dropped. A read that ends
// right after an ESC byte gives "esc" at once (no time-out); any other cut gives the same events as
// the bytes read in one piece.
class Decoder {
 public:
  // Decodes the bytes after those of earlier calls and hands each complete event to emit, in
  // order. When emit returns false the decoder stops there, drops what is pending and returns false.
  bool Feed(std::string_view bytes, const std::function<bool(Event)>& emit);

 private:
  std::string pending_;
  bool skipping_paste_ = false;  // after a cut paste: bytes up to the next end marker are dropped
  size_t searched_ = 0;          // bytes of the pending paste already searched for its end marker
};

// The key of a control byte (kCtrlA, kTab, kEnter, kBackspace, ...); nullopt for ESC and every
// byte that is no control byte.
std::optional<Key> CtrlKey(unsigned char b);
// An SGR mouse report: params are the bytes between "<" and the final 'M' or 'm'.
std::optional<Event> ParseSGRMouse(std::string_view params, char final);

class Reader {
 public:
  // Called by the input task after each event it queues and once when the queue closes: lets a
  // front end that waits on several sources wake up (keep it short and non-blocking).
  using Notify = std::function<void()>;

  // Starts the input task over fd (not owned, must stay open while the task runs) and returns at
  // once. The task ends on the end of input, a read error, or Close(), and then closes the queue.
  static std::unique_ptr<Reader> ReadInput(int fd, Notify notify = {});
  // Close().
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The event queue (capacity 64). When it is full the input task waits and reads nothing more.
  // A receive on the closed, drained queue fails with a kClosed error: the input has ended.
  base::Chan<Event>& Events();
  // The next event without waiting; with none queued, *ended tells whether input has ended.
  std::optional<Event> TryNext(bool* ended);

  // Ends the input task at once, also while it waits for input, so it takes no later keystroke.
  // Events already queued stay receivable.
  void Close();

 private:
  struct State;  // shared with the input task, which may outlive the Reader
  explicit Reader(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vyx::term
