// Drawings of an X window as the X server reports them (the DAMAGE extension): each time anything
// draws into the window after the last count took its damage away. A window that nothing wakes up
// to redraw (no blinking caret or cursor, no running animation) reports none. For the window tests;
// one thread. (X11's headers stay in the .cpp: their macros would break the project's headers.)
#pragma once

#include <chrono>
#include <functional>
#include <vector>

struct _XDisplay;

namespace tavlo::testing {

class Drawings {
 public:
  // Where a drawing went: the box around what it changed, in the window's pixels.
  struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    long Area() const { return long(w) * h; }
  };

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

  // The drawings reported from now until period has passed, each by its box; empty when not Ok.
  std::vector<Box> Boxes(std::chrono::milliseconds period);

  // The drawings reported from now until enough(those so far) holds or limit has passed, each by
  // its box; enough is asked after each report and at least every 50 ms. Empty when not Ok.
  std::vector<Box> BoxesUntil(const std::function<bool(const std::vector<Box>&)>& enough, std::chrono::milliseconds limit);

 private:
  void Take();
  void Drain(std::vector<Box>& into);

  _XDisplay* display_;
  int event_base_ = 0;
  unsigned long damage_ = 0;
};

}  // namespace tavlo::testing
