#include "tavlo/tests/x_damage.h"

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace tavlo::testing {

Drawings::Drawings(unsigned long window) : display_(XOpenDisplay(nullptr)) {
  int error_base = 0;
  if (display_ == nullptr || !XDamageQueryExtension(display_, &event_base_, &error_base)) return;
  damage_ = XDamageCreate(display_, window, XDamageReportNonEmpty);
  XSync(display_, False);
}

// Closing the connection frees the damage object (which is gone already when the window is).
Drawings::~Drawings() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

int Drawings::Count(std::chrono::milliseconds period) {
  if (!Ok()) return -1;
  Take();
  (void)Drain();
  int count = 0;
  const auto end = std::chrono::steady_clock::now() + period;
  for (;;) {
    count += Drain();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return count;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&p, 1, int(left.count()));
  }
}

// Empties the window's damage, so that its next drawing is reported again.
void Drawings::Take() {
  XDamageSubtract(display_, damage_, 0, 0);
  XSync(display_, False);
}

// The damage reports waiting now.
int Drawings::Drain() {
  int n = 0;
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    if (e.type == event_base_ + XDamageNotify) {
      n++;
      Take();
    }
  }
  return n;
}

}  // namespace tavlo::testing
