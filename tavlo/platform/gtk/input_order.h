// Input for a web view in the order it came. WebKit queues keys and pointer buttons apart and
// hands the web process the next event of each kind only once it took the last one, so while the
// page is busy a click overtakes the keys typed before it and keys overtake a click: text lands in
// another field or before the caret a click placed, and a Return sends something else than what
// was typed before it. InputOrder hands the view one key or button event at a time: after each,
// the events that follow wait until the page has seen it (a script of its own in the page counts
// the key and button events the page receives; it is asked until the count has grown by what was
// handed on, or has stopped growing for many answers: an event WebKit keeps from the page). Pointer
// motion goes on at once while nothing waits. GTK's own double and triple presses never reach the
// view: WebKit counts the clicks of the presses it gets. On the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>

namespace tavlo::platform::gtk {

class InputOrder : public std::enable_shared_from_this<InputOrder> {
 public:
  // Orders view's input from now on (its handlers run before any connected later); the view may be
  // destroyed first, then nothing more is handed on.
  static std::shared_ptr<InputOrder> Attach(WebKitWebView* view);
  ~InputOrder();
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;

 private:
  explicit InputOrder(WebKitWebView* view) : view_(view) {}

  static gboolean OnInput(GtkWidget*, GdkEvent* event, gpointer self);
  static void OnInputDone(GtkWidget*, GdkEvent* event, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static void OnCount(GObject* view, GAsyncResult* result, gpointer weak_self);

  bool Input(GdkEvent* event);
  void Hold(GdkEvent* event);
  void AskCount();  // how many key and button events the page has seen
  void Counted(int seen);
  void Taken();
  void HandOnHeld();
  bool SecondPass(const GdkEvent* event);  // forgets the press it is the second pass of

  WebKitWebView* view_;           // null once destroyed
  std::deque<GdkEvent*> held_;    // owned copies, oldest first
  bool waiting_ = false;          // the page has not seen the last event handed on yet
  bool await_after_ = false;      // the key or button handed on now needs a wait once WebKit took it
  GdkEvent* replaying_ = nullptr;  // the held event being handed on
  // Copies of the last key presses handed on, oldest first: WebKit passes a press the page left
  // unhandled (a modifier, for one) through the widgets once more, after the page's answer and so
  // maybe after later keys were handed on, and that pass must go straight through. Held, it left
  // WebKit waiting for it: the next press WebKit got was passed on in its place and never reached
  // the page (the press that starts a composition, then a digit of it).
  std::deque<GdkEvent*> passed_;
  int expected_ = 0;  // the page's count once it has seen everything handed on
  int seen_ = 0;      // its count at its last answer
  int unchanged_ = 0;  // answers since the count last grew
};

}  // namespace tavlo::platform::gtk
