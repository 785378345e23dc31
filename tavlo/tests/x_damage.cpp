#include "tavlo/tests/x_damage.h"

#include <poll.h>

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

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
  return int(Boxes(period).size());
}

std::vector<Drawings::Box> Drawings::Boxes(std::chrono::milliseconds period) {
  return BoxesUntil([](const std::vector<Box>&) { return false; }, period);
}

std::vector<Drawings::Box> Drawings::BoxesUntil(const std::function<bool(const std::vector<Box>&)>& enough,
                                                std::chrono::milliseconds limit) {
  std::vector<Box> boxes;
  if (!Ok()) return boxes;
  Take();
  Drain(boxes);
  boxes.clear();
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Drain(boxes);
    if (enough(boxes)) return boxes;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return boxes;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&p, 1, int(std::min<long>(left.count(), 50)));
  }
}

// Empties the window's damage, so that its next drawing is reported again.
void Drawings::Take() {
  XDamageSubtract(display_, damage_, 0, 0);
  XSync(display_, False);
}

// The damage reports waiting now, each with the box around what was drawn until it was read.
void Drawings::Drain(std::vector<Box>& into) {
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    if (e.type != event_base_ + XDamageNotify) continue;
    XserverRegion parts = XFixesCreateRegion(display_, nullptr, 0);
    XDamageSubtract(display_, damage_, 0, parts);
    XRectangle bounds{};
    int n = 0;
    if (XRectangle* rects = XFixesFetchRegionAndBounds(display_, parts, &n, &bounds)) XFree(rects);
    XFixesDestroyRegion(display_, parts);
    into.push_back({bounds.x, bounds.y, bounds.width, bounds.height});
  }
}

}  // namespace tavlo::testing
