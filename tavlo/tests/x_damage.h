// Drawings of an X window as the X server reports them (the DAMAGE extension): each time anything
// draws into the window after the last count took its damage away. A window that nothing wakes up
// to redraw (no blinking caret or cursor, no running animation) reports none. For the window tests;
// one thread. (X11's headers stay in the .cpp: their macros would break the project's headers.)
#pragma once

#include <chrono>

struct _XDisplay;

namespace tavlo::testing {

class Drawings {
 public:
  // Watches window (an X window id) on a connection of its own to the display.
  explicit Drawings(unsigned long window);
  ~Drawings();
  Drawings(const Drawings&) = delete;
  Drawings& operator=(const Drawings&) = delete;

  // The display has the extension and the window was found.
  bool Ok() const { return damage_ != 0; }

  // The drawings reported from now until period has passed (what was drawn before is dropped);
  // -1 when not Ok.
  int Count(std::chrono::milliseconds period);

 private:
  void Take();
  int Drain();

  _XDisplay* display_;
  int event_base_ = 0;
  unsigned long damage_ = 0;
};

}  // namespace tavlo::testing
