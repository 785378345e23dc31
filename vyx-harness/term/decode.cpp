// Decoding of terminal input bytes into events: one step at a time over the pending bytes.
#include <array>

#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/term/input.h"

namespace vyx::term {
namespace {

constexpr char kEsc = 0x1b;
constexpr std::string_view kPasteEnd = "\x1b[201~";

Parsed Named(Key key, size_t consumed) { return Parsed{Event{KeyEv{key, 0}}, consumed}; }
Parsed Rune(char32_t rune, size_t consumed) { return Parsed{Event{KeyEv{Key::kRune, rune}}, consumed}; }

Parsed Dropped(size_t consumed) { return Parsed{std::nullopt, consumed}; }

// The value of the leading decimal digits (no sign); 0 without digits. Saturates instead of
// overflowing on absurdly long digit runs.
int Atoi(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > 1'000'000'000) n = 1'000'000'000;
  }
  return static_cast<int>(n);
}

// CR LF, then any lone CR, as LF.
std::string PasteText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

Parsed ParsePaste(std::string_view buf, size_t start, size_t searched) {
  size_t from = searched > start + kPasteEnd.size() ? searched - kPasteEnd.size() : start;
  size_t k = buf.find(kPasteEnd, from);
  if (k == std::string_view::npos || k - start > kMaxPaste) {
    if (buf.size() - start < kMaxPaste) return Dropped(0);  // wait for the end marker
    Parsed cut{Event{PasteEv{PasteText(buf.substr(start, kMaxPaste))}}, start + kMaxPaste};
    cut.paste_cut = true;
    return cut;
  }
  return Parsed{Event{PasteEv{PasteText(buf.substr(start, k - start))}}, k + kPasteEnd.size()};
}

bool IsCSIFinal(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~'; }

Parsed ParseCSI(std::string_view buf, size_t searched) {
  size_t fin = 2;
  while (fin < buf.size() && fin < kMaxCSI && !IsCSIFinal(buf[fin])) ++fin;
  if (fin >= kMaxCSI) return Named(Key::kEsc, 1);  // no final byte within reach: a lone ESC
  if (fin >= buf.size()) return Dropped(0);
  size_t n = fin + 1;
  std::string_view params = buf.substr(2, fin - 2);
  switch (buf[fin]) {
    case 'A': return Named(Key::kUp, n);
    case 'B': return Named(Key::kDown, n);
    case 'C': return Named(Key::kRight, n);
    case 'D': return Named(Key::kLeft, n);
    case 'F': return Named(Key::kEnd, n);
    case 'H': return Named(Key::kHome, n);
    case 'Z': return Named(Key::kShiftTab, n);
    case '~': {
      std::string_view field = params.substr(0, params.find(';'));
      if (field == "1" || field == "7") return Named(Key::kHome, n);
      if (field == "2") return Named(Key::kInsert, n);
      if (field == "3") return Named(Key::kDelete, n);
      if (field == "4" || field == "8") return Named(Key::kEnd, n);
      if (field == "5") return Named(Key::kPgUp, n);
      if (field == "6") return Named(Key::kPgDn, n);
      if (field == "200") return ParsePaste(buf, n, searched);
      return Dropped(n);
    }
    case 'M':
    case 'm':
      if (!params.empty() && params[0] == '<') return Parsed{ParseSGRMouse(params.substr(1), buf[fin]), n};
      return Dropped(n);
    default:
      return Dropped(n);  // cursor-position and other reports
  }
}

Parsed ParseSS3(std::string_view buf) {
  if (buf.size() < 3) return Dropped(0);
  switch (buf[2]) {
    case 'A': return Named(Key::kUp, 3);
    case 'B': return Named(Key::kDown, 3);
    case 'C': return Named(Key::kRight, 3);
    case 'D': return Named(Key::kLeft, 3);
    case 'F': return Named(Key::kEnd, 3);
    case 'H': return Named(Key::kHome, 3);
    case 'P': return Named(Key::kF1, 3);
    case 'Q': return Named(Key::kF2, 3);
    case 'R': return Named(Key::kF3, 3);
    case 'S': return Named(Key::kF4, 3);
    default: return Named(Key::kEsc, 1);
  }
}

}  // namespace

std::optional<Key> CtrlKey(unsigned char b) {
  static constexpr Key kLow[] = {
      Key::kCtrlAt, Key::kCtrlA, Key::kCtrlB, Key::kCtrlC, Key::kCtrlD, Key::kCtrlE, Key::kCtrlF,
      Key::kCtrlG,  Key::kCtrlH, Key::kTab,   Key::kCtrlJ, Key::kCtrlK, Key::kCtrlL, Key::kEnter,
      Key::kCtrlN,  Key::kCtrlO, Key::kCtrlP, Key::kCtrlQ, Key::kCtrlR, Key::kCtrlS, Key::kCtrlT,
      Key::kCtrlU,  Key::kCtrlV, Key::kCtrlW, Key::kCtrlX, Key::kCtrlY, Key::kCtrlZ,
  };
  switch (b) {
    case 28: return Key::kCtrlBackslash;
    case 29: return Key::kCtrlRightBracket;
    case 30: return Key::kCtrlCaret;
    case 31: return Key::kCtrlUnderscore;
    case 127: return Key::kBackspace;
    default:
      if (b < std::size(kLow)) return kLow[b];
      return std::nullopt;
  }
}

std::optional<Event> ParseSGRMouse(std::string_view params, char final) {
  std::vector<std::string> fields = base::Split(params, ";");
  if (fields.size() < 3) return std::nullopt;
  int b = Atoi(fields[0]);
  MouseEv ev;
  ev.x = Atoi(fields[1]) - 1;
  ev.y = Atoi(fields[2]) - 1;
  if (b >= 64) {
    ev.type = "wheel";
    ev.button = b == 64 ? 0 : 1;
  } else if (final == 'm') {
    ev.type = "release";
    ev.button = b;
  } else if (b >= 32) {
    ev.type = "motion";
    ev.button = b & ~32;
  } else {
    ev.type = "press";
    ev.button = b;
  }
  return Event{ev};
}

bool Decoder::Feed(std::string_view bytes, const std::function<bool(Event)>& emit) {
  pending_.append(bytes);
  size_t at = 0;
  while (at < pending_.size()) {
    std::string_view rest = std::string_view(pending_).substr(at);
    if (skipping_paste_) {
      size_t end = rest.find(kPasteEnd);
      if (end == std::string_view::npos) {
        // Keep only a tail that may be the start of the marker.
        at = pending_.size() - std::min(rest.size(), kPasteEnd.size() - 1);
        break;
      }
      at += end + kPasteEnd.size();
      skipping_paste_ = false;
      continue;
    }
    Parsed p = ParseEvent(rest, searched_);
    if (p.consumed == 0) {
      searched_ = rest.size();
      break;
    }
    searched_ = 0;
    if (p.event && !emit(std::move(*p.event))) {
      pending_.clear();
      return false;
    }
    skipping_paste_ = p.paste_cut;
    at += p.consumed;
  }
  pending_.erase(0, at);
  return true;
}

Parsed ParseEvent(std::string_view buf, size_t searched) {
  if (buf.empty()) return Dropped(0);
  auto b = static_cast<unsigned char>(buf[0]);
  if (b == kEsc) {
    if (buf.size() == 1) return Named(Key::kEsc, 1);
    if (buf[1] == '[') return ParseCSI(buf, searched);
    if (buf[1] == 'O') return ParseSS3(buf);
    // ESC CR is Alt+Enter, which inserts a line break where Enter would send.
    if (buf[1] == '\r') return Named(Key::kAltEnter, 2);
    // ESC ESC is an esc key and then whatever the second ESC starts (there is no Alt+Esc): the
    // second is never read as Alt, so no esc is lost, however the bytes are cut into reads.
    if (buf[1] == kEsc) return Named(Key::kEsc, 1);
    // ESC and a character (Alt plus that character) is the plain character.
    Parsed behind = ParseEvent(buf.substr(1));
    if (behind.consumed == 0 && base::utf8::CutShort(buf.substr(1))) return Dropped(0);  // Alt + a cut character
    if (behind.consumed > 0 && behind.event) {
      if (const auto* key = std::get_if<KeyEv>(&*behind.event); key != nullptr && key->rune != 0) {
        return Parsed{behind.event, behind.consumed + 1};
      }
    }
    return Named(Key::kEsc, 1);
  }
  if (b == ' ') return Parsed{Event{KeyEv{Key::kSpace, U' '}}, 1};
  if (auto key = CtrlKey(b)) return Named(*key, 1);
  if (b < 127) return Rune(char32_t(b), 1);
  // A character cut by the read waits for its last bytes; a byte that cannot start or continue one
  // is dropped.
  if (base::utf8::CutShort(buf)) return Dropped(0);
  base::utf8::Decoded d = base::utf8::DecodeRune(buf);
  if (d.rune == base::utf8::kReplacement && d.size == 1) return Dropped(1);
  return Rune(d.rune, size_t(d.size));
}

}  // namespace vyx::term
