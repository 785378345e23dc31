// Keys of the test display for characters its keyboard has none for (Chinese, emoji), bound
// before anything is typed. xdotool binds such a character to a spare key only for the moment it
// types it and then binds the next one there: a window that reads a key press after that reads
// another character, so what arrives depends on the machine's load. With the keys bound first,
// xdotool types them as any other key. For the window tests; one thread. (X11's headers stay in
// the .cpp.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;

namespace tavlo::testing {

class BoundKeys {
 public:
  // Binds every character of text outside ASCII, and every named keysym of names ("dead_acute"),
  // to a key of its own that has no symbol yet.
  explicit BoundKeys(std::string_view text, const std::vector<std::string>& names = {});
  // Takes the bindings away again.
  ~BoundKeys();
  BoundKeys(const BoundKeys&) = delete;
  BoundKeys& operator=(const BoundKeys&) = delete;

  // Every character has its key.
  bool Ok() const { return ok_; }

 private:
  _XDisplay* display_;
  std::vector<int> bound_;  // the keycodes given a symbol
  bool ok_ = false;
};

}  // namespace tavlo::testing
