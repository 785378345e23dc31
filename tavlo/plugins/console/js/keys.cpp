/*
 * Turns a key combination such as "Ctrl+Enter" into a JavaScript expression that sends keydown,
 * keypress and keyup to the focused element, or to the body when there is none. SplitCombo
 * normalises and cuts the text, PressKeyExpr reads every piece but the last as a modifier, and
 * Resolve turns the last into the key, code and number that the events carry. An unknown modifier
 * or key gives an error and no script.
 */
#include <array>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "tavlo/plugins/console/js/page_scripts.h"

namespace tavlo::console {

namespace {

struct Key {
  std::string_view name, key, code;
  int key_code;
};

// Names must be lower case, since SplitCombo lowers the text before the lookup. Aliases such as
// "esc" and "escape" are separate rows with equal values.
constexpr std::array<Key, 20> kKeys = {{
    {"enter", "Enter", "Enter", 13},
    {"return", "Enter", "Enter", 13},
    {"tab", "Tab", "Tab", 9},
    {"escape", "Escape", "Escape", 27},
    {"esc", "Escape", "Escape", 27},
    {"backspace", "Backspace", "Backspace", 8},
    {"delete", "Delete", "Delete", 46},
    {"space", " ", "Space", 32},
    {"arrowup", "ArrowUp", "ArrowUp", 38},
    {"arrowdown", "ArrowDown", "ArrowDown", 40},
    {"arrowleft", "ArrowLeft", "ArrowLeft", 37},
    {"arrowright", "ArrowRight", "ArrowRight", 39},
    {"up", "ArrowUp", "ArrowUp", 38},
    {"down", "ArrowDown", "ArrowDown", 40},
    {"left", "ArrowLeft", "ArrowLeft", 37},
    {"right", "ArrowRight", "ArrowRight", 39},
    {"pageup", "PageUp", "PageUp", 33},
    {"pagedown", "PageDown", "PageDown", 34},
    {"home", "Home", "Home", 36},
    {"end", "End", "End", 35},
}};

struct Resolved {
  std::string key, code;
  int key_code = 0;
};

// A name of the key table, or one character: a letter, a digit, anything else (Unidentified, with
// the code point of its upper-case form).
std::optional<Resolved> Resolve(const std::string& piece) {
  for (const Key& k : kKeys) {
    if (k.name == piece) return Resolved{std::string(k.key), std::string(k.code), k.key_code};
  }
  if (piece.empty()) return std::nullopt;
  base::utf8::Decoded d = base::utf8::DecodeRune(piece);
  // Decoding "f5" uses one of its two bytes, so an unknown longer name is refused here instead of
  // being sent as its first letter.
  if (static_cast<size_t>(d.size) != piece.size()) return std::nullopt;
  char32_t c = d.rune;
  if (c >= U'a' && c <= U'z') {
    char upper = static_cast<char>(c - U'a' + 'A');
    // For "a" this gives key "a", code "KeyA" and number 65, the code of the upper-case letter.
    return Resolved{piece, std::string("Key") + upper, upper};
  }
  if (c >= U'0' && c <= U'9') return Resolved{piece, "Digit" + piece, static_cast<int>(c)};
  return Resolved{piece, "Unidentified", static_cast<int>(base::ToUpperRune(c))};
}

}  // namespace

std::vector<std::string> SplitCombo(std::string_view text) {
  std::vector<std::string> pieces;
  for (std::string& p : base::Split(base::ToLowerUnicode(base::TrimSpace(text)), "+")) {
    // Empty pieces are dropped, so "ctrl++a" equals "ctrl+a", and "+" alone yields no pieces,
    // which PressKeyExpr reports as an empty key.
    if (!p.empty()) pieces.push_back(std::move(p));
  }
  return pieces;
}

base::Result<std::string> PressKeyExpr(std::string_view text) {
  std::vector<std::string> pieces = SplitCombo(text);
  if (pieces.empty()) return base::Errf("按键为空");
  bool ctrl = false, alt = false, shift = false, meta = false;
  // Stops before the last piece: "ctrl+shift+k" sets two flags and leaves "k" to Resolve, and a
  // lone "k" skips the loop.
  for (size_t i = 0; i + 1 < pieces.size(); i++) {
    const std::string& m = pieces[i];
    if (m == "ctrl" || m == "control") {
      ctrl = true;
    } else if (m == "alt" || m == "option") {
      alt = true;
    } else if (m == "shift") {
      shift = true;
    } else if (m == "cmd" || m == "meta" || m == "command") {
      meta = true;
    } else {
      return base::Errf("未知修饰键 {}(可用 ctrl/alt/shift/cmd)", base::Quote(m));
    }
  }
  std::optional<Resolved> k = Resolve(pieces.back());
  if (!k) return base::Errf("未知按键 {}(可用 enter/esc/tab/arrowdown 等或单字符)", base::Quote(pieces.back()));
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // The number goes into the script bare, while key and code are quoted as JSON because the
  // character may itself be a quote or a backslash.
  const std::string n = std::to_string(k->key_code);
  // Engines may ignore keyCode and which in the event's options: set on the event where so.
  return "(() => {\n"
         "  const t = document.activeElement || document.body;\n"
         "  const o = {key: " + base::JsonQuote(k->key) + ", code: " + base::JsonQuote(k->code) +
         ", keyCode: " + n + ", which: " + n + ", bubbles: true, cancelable: true, ctrlKey: " + flag(ctrl) +
         ", altKey: " + flag(alt) + ", shiftKey: " + flag(shift) + ", metaKey: " + flag(meta) + "};\n"
         "  for (const type of ['keydown', 'keypress', 'keyup']) {\n"
         "    const e = new KeyboardEvent(type, o);\n"
         "    for (const p of ['keyCode', 'which']) {\n"
         "      if (e[p] !== o[p]) Object.defineProperty(e, p, {value: o[p]});\n"
         "    }\n"
         "    if (t) t.dispatchEvent(e);\n"
         "  }\n"
         "  return {ok: true, target: t && t.tagName ? t.tagName.toLowerCase() : 'body'};\n"
         "})()";
}

}  // namespace tavlo::console
