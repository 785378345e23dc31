/*
 * Lends spare keycodes of the X display to characters and named keysyms for as long as an object
 * lives. The constructor gathers the keysyms in a set, so a repeated character takes one key, then
 * walks the keycodes and binds those without a symbol. The destructor clears the keycodes recorded
 * on the way.
 */
#include "tavlo/tests/x_keys.h"

#include <set>

#include <X11/Xlib.h>

#include "base/utf8.h"

namespace tavlo::testing {
namespace {

// The keysym of a Unicode character (X11's convention for characters without a name of their own).
KeySym UnicodeKeysym(char32_t rune) { return KeySym(0x1000000 + rune); }

}  // namespace

BoundKeys::BoundKeys(std::string_view text, const std::vector<std::string>& names) : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) return;
  std::set<KeySym> wanted;
  for (std::string_view rest = text; !rest.empty();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(rest);
    rest.remove_prefix(size_t(d.size));
    if (d.rune >= 0x80) wanted.insert(UnicodeKeysym(d.rune));
  }
  for (const std::string& name : names) {
    const KeySym sym = XStringToKeysym(name.c_str());
    if (sym == NoSymbol) return;
    wanted.insert(sym);
  }
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(display_, &low, &high);
  KeySym* map = XGetKeyboardMapping(display_, KeyCode(low), high - low + 1, &per);
  if (map == nullptr) return;
  auto it = wanted.begin();
  for (int code = low; code <= high && it != wanted.end(); code++) {
    bool spare = true;
    // The map is one flat array with per entries to a keycode: with low 8 and per 7, keycode 10
    // owns entries 14 to 20, and a symbol in one of them rules the key out.
    for (int i = 0; i < per; i++) spare = spare && map[(code - low) * per + i] == NoSymbol;
    if (!spare) continue;
    KeySym sym = *it++;
    XChangeKeyboardMapping(display_, code, 1, &sym, 1);
    bound_.push_back(code);
  }
  XFree(map);
  XSync(display_, False);
  // Too few spare keys leave this false; the keys bound so far are still recorded for the
  // destructor.
  ok_ = it == wanted.end();
}

BoundKeys::~BoundKeys() {
  if (display_ == nullptr) return;
  KeySym none = NoSymbol;
  for (int code : bound_) XChangeKeyboardMapping(display_, code, 1, &none, 1);
  XCloseDisplay(display_);
}

}  // namespace tavlo::testing
